#!/usr/bin/env bash
# Builds the model host's tests with ThreadSanitizer (apart from the main build, from only the
# sources they need) and runs them; any data race report fails the run.
#   tests/tsan/run.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:-$root/build-tsan}"
blake3="${KIBO_BLAKE3_DIR:-/usr/share/cargo/registry/blake3-1.3.1/c}"
cxx="${CXX_TSAN:-g++}"
cc="${CC_TSAN:-gcc}"
jobs="${TSAN_JOBS:-2}"
# Reuse the shared compiler cache when there is one: a re-run then costs only the link.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

command -v "$cxx" >/dev/null || { echo "tsan: $cxx not found" >&2; exit 2; }
mkdir -p "$out/obj"
# base/version.cpp as the main build generates it.
cmake -DKIBO_ROOT="$root" -DOUT="$out/generated" -P "$root/cmake/version_header.cmake"

# Line tables and function names are what a race report's stacks need.
flags=(-std=c++20 -g1 -O1 -fsanitize=thread -fno-omit-frame-pointer -fdebug-prefix-map="$root"=.
       -I"$root" -I"$out/generated"
       -I"$blake3")

# BLAKE3 from its portable C sources only (the engine text pack is unsealed with it).
for f in blake3.c blake3_dispatch.c blake3_portable.c; do
  "${launcher[@]}" "$cc" -c -O1 -g1 -w -fsanitize=thread -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 \
    -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 "$blake3/$f" -o "$out/obj/${f%.c}.o"
done

# The host's own modules, plus whole folders for the foundations under them (their files
# move); an archive then links only the objects the test reaches.
sources=(
  crypto/hash.cpp crypto/error.cpp
  core/reasoning/reasoning.cpp core/reasoning/calibration.cpp
  core/reasoning/reasoning_template_floor.cpp
  core/llm_client/llm_client.cpp
  core/engine_text/engine_text.cpp
  core/engine/model_host.cpp
)
for dir in base platform core/mission core/providers; do
  for f in "$root/$dir"/*.cpp; do sources+=("$dir/$(basename "$f")"); done
done

compile() {  # <source> <object>
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$1" -o "$2"
}

# At most $jobs compilers at a time; any failed compile fails the run.
objects=("$out"/obj/blake3*.o)
test_object="$out/obj/tests_core_model_host_test.cpp.o"
pids=()
compile "$root/tests/core/model_host_test.cpp" "$test_object" &
pids+=($!)
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  objects+=("$obj")
  if (( ${#pids[@]} >= jobs )); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  compile "$root/$src" "$obj" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

# The sealed pack is generated exactly as the main build does it.
compile "$root/core/engine_text/seal/seal_engine_pack.cpp" "$out/obj/seal_engine_pack.o"
"$cxx" -fsanitize=thread "$out/obj/seal_engine_pack.o" "$out"/obj/crypto_*.o \
  "$out"/obj/blake3*.o -lcrypto -lfmt -o "$out/seal_engine_pack"
"$out/seal_engine_pack" "$root/core/engine_text/engine_pack.json" "$out/engine_pack_sealed.cpp"
compile "$out/engine_pack_sealed.cpp" "$out/obj/engine_pack_sealed.o"
objects+=("$out/obj/engine_pack_sealed.o")
compile "$out/generated/base/version.cpp" "$out/obj/generated_version.o"
objects+=("$out/obj/generated_version.o")

rm -f "$out/libhost.a"
ar rcs "$out/libhost.a" "${objects[@]}"
"$cxx" -fsanitize=thread "$test_object" "$out/libhost.a" -lgtest -lgtest_main -lcrypto -lssl \
  -lfmt -pthread -o "$out/model_host_tsan_test"

# halt_on_error: the first report ends the program with a failing status.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$out/model_host_tsan_test" --gtest_filter='ModelHost.*'
