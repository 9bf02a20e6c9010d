#!/usr/bin/env bash
# Builds one libFuzzer target with clang (apart from the main build) and runs it for a number
# of seconds over a copy of its seed corpus (tests/fuzz/corpus/<target>/).
#   tests/fuzz/run.sh <target> [seconds] [build folder]
#   tests/fuzz/run.sh [seconds] [build folder]          (the mission target)
# Targets share one build folder: each module is compiled once into an archive that every
# target links, through a generated Ninja file (incremental, header dependencies tracked).
# Builds in the same folder take turns under a lock, so the targets' tests may run together.
# Seconds 0 builds only; the target "all" builds every target (ctest's fuzz.build, so that
# the run tests' time-outs count only their runs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
target=mission_fuzz
if [[ $# -gt 0 && ! "$1" =~ ^[0-9]+$ ]]; then target="$1"; shift; fi
seconds="${1:-60}"
out="${2:-$root/build-fuzz}"
mkdir -p "$out" && out="$(cd "$out" && pwd)"  # ninja runs inside it: paths must be absolute
blake3="${KIBO_BLAKE3_DIR:-/usr/share/cargo/registry/blake3-1.3.1/c}"
cxx="${CXX_FUZZ:-clang++}"
cc="${CC_FUZZ:-clang}"
jobs="${KIBO_FUZZ_JOBS:-2}"
# The shared compiler cache, as the main build uses it: a fresh clone's fuzz build then costs
# only its links.
launcher=""
if command -v ccache >/dev/null; then
  launcher="env CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 ccache "
fi

# The module archives: whole folders (their files move) or named files.
declare -A modules=(
  [base]="$(cd "$root" && ls base/*.cpp) $out/generated/base/version.cpp"
  [platform]="$(cd "$root" && ls platform/*.cpp)"
  [core_providers]="$(cd "$root" && ls core/providers/*.cpp)"
  [core_mission]="$(cd "$root" && ls core/mission/*.cpp)"
  [crypto]="$(cd "$root" && ls crypto/*.cpp)"
  [link]="$(cd "$root" && ls link/*.cpp)"
  [core_repo_tools]="$(cd "$root" && ls core/repo_tools/*.cpp)"
  [core_repository_authority]="$(cd "$root" && ls core/repository_authority/*.cpp)
                               core/provider_capsules/pair_key_material.cpp"
  [owner_ipc]="runner/authority/owner_ipc.cpp owner_ipc/owner_ipc.cpp"
  [engine_records]="core/engine/change_set.cpp core/engine/plan.cpp core/engine/evidence.cpp
                    core/engine/sources.cpp core/engine/process_output.cpp
                    core/engine/outcome_record.cpp"
)
# Each target: its source file and the archives it links.
declare -A target_modules=(
  [mission_fuzz]="core_mission core_providers platform crypto blake3 base"
  [engine_records_fuzz]="engine_records core_repo_tools core_mission core_providers platform crypto blake3 base"
  [repo_path_fuzz]="core_repo_tools crypto blake3 base"
  [redaction_fuzz]="core_repo_tools crypto blake3 base"
  [repo_arguments_fuzz]="core_repo_tools crypto blake3 base"
  [test_plan_fuzz]="core_repo_tools crypto blake3 base"
  [authority_records_fuzz]="core_repository_authority core_repo_tools crypto blake3 base"
  [link_records_fuzz]="link crypto blake3 base"
  [approval_envelope_fuzz]="link core_repository_authority core_repo_tools platform crypto blake3 base"
  [owner_ipc_fuzz]="owner_ipc platform base crypto blake3"
)
[[ "$target" == all || -n "${target_modules[$target]:-}" ]] || {
  echo "fuzz: unknown target $target (known: ${!target_modules[*]})" >&2; exit 2; }
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (install Debian's clang)" >&2; exit 2; }
command -v ninja >/dev/null || { echo "fuzz: ninja not found" >&2; exit 2; }
[[ "$target" == all ]] || mkdir -p "$out/corpus/$target"

write_ninja() {
  local f="$1" src obj objs
  {
    # Line tables are what a crash report's stack needs.
    echo "cxxflags = -std=c++20 -gline-tables-only -O1 -fsanitize=fuzzer-no-link,address,undefined" \
         "-fno-sanitize-recover=undefined -fdebug-prefix-map=$root=. -I$root -I$out/generated -I$blake3"
    # BLAKE3 from its portable C sources only: the fuzz targets need no SIMD speed.
    echo "cflags = -O1 -w -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512"
    echo "rule cxx"
    echo "  command = $launcher$cxx -MMD -MF \$out.d \$cxxflags -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "rule cc"
    echo "  command = $launcher$cc \$cflags -c \$in -o \$out"
    echo "rule ar"
    echo "  command = rm -f \$out && ar crs \$out \$in"
    echo "rule link"
    echo "  command = $cxx -fsanitize=fuzzer,address,undefined \$in -Wl,--start-group \$libs" \
         "-Wl,--end-group -lcrypto -lfmt -lseccomp -o \$out"
    objs=""
    for src in blake3.c blake3_dispatch.c blake3_portable.c; do
      echo "build obj/${src%.c}.o: cc $blake3/$src"
      objs+=" obj/${src%.c}.o"
    done
    echo "build lib/blake3.a: ar$objs"
    for m in "${!modules[@]}"; do
      objs=""
      for src in ${modules[$m]}; do
        obj="obj/$(echo "${src#/}" | tr / _).o"
        case $src in /*) in=$src ;; *) in=$root/$src ;; esac
        echo "build $obj: cxx $in"
        objs+=" $obj"
      done
      echo "build lib/$m.a: ar$objs"
    done
    for t in "${!target_modules[@]}"; do
      local libs=""
      for m in ${target_modules[$t]}; do libs+=" lib/$m.a"; done
      echo "build obj/$t.o: cxx $here/$t.cpp"
      echo "build $t: link obj/$t.o |$libs"
      echo "  libs =$libs"
    done
  } >"$f"
}

# Generating and building under the folder's lock: another target's test may be building.
exec 9>"$out/.build.lock"
flock 9
# base/version.cpp as the main build generates it.
cmake -DKIBO_ROOT="$root" -DOUT="$out/generated" -P "$root/cmake/version_header.cmake"
write_ninja "$out/build.ninja.new"
mv "$out/build.ninja.new" "$out/build.ninja"
if [[ "$target" == all ]]; then
  ninja -C "$out" -j "$jobs" "${!target_modules[@]}"
  exit 0
fi
ninja -C "$out" -j "$jobs" "$target"
flock -u 9
exec 9>&-

cp -n "$here/corpus/$target"/* "$out/corpus/$target/" 2>/dev/null || true
if [[ "$seconds" == 0 ]]; then exit 0; fi
"$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 "$out/corpus/$target"
