#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer (separately from the main build) and runs it
# for a number of seconds (default 60) over a copy of its seed corpus.
#   tests/fuzz/run.sh <target> [seconds] [build folder]
# Targets: mission_reader, repo_path, redaction, repo_arguments. Seconds 0 builds only.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
target="${1:?usage: tests/fuzz/run.sh <target> [seconds] [build folder]}"
seconds="${2:-60}"
out="${3:-$root/build-fuzz}/$target"
blake3="${KIBO_BLAKE3_DIR:-/usr/share/cargo/registry/blake3-1.3.1/c}"
cxx="${CXX_FUZZ:-clang++}"
cc="${CC_FUZZ:-clang}"

# Per target: the harness, the module folders compiled whole (their files move), single files
# besides, the seed corpus and the longest input.
case "$target" in
  mission_reader)
    harness=tests/fuzz/mission_fuzz.cpp
    folders=(base platform core/mission core/providers)
    files=(crypto/hash.cpp crypto/error.cpp)
    seeds="$here/corpus"
    max_len=8192 ;;
  repo_path)
    harness=tests/fuzz/repo_path_fuzz.cpp
    folders=(base crypto core/repo_tools)
    files=()
    seeds="$here/corpus_repo_path"
    max_len=512 ;;
  redaction)
    harness=tests/fuzz/redaction_fuzz.cpp
    folders=(base crypto core/repo_tools)
    files=()
    seeds="$here/corpus_redaction"
    max_len=4096 ;;
  repo_arguments)
    harness=tests/fuzz/repo_arguments_fuzz.cpp
    folders=(base crypto core/repo_tools)
    files=()
    seeds="$here/corpus_repo_arguments"
    max_len=8192 ;;
  *) echo "fuzz: unknown target $target (mission_reader, repo_path, redaction, repo_arguments)" >&2
     exit 2 ;;
esac

command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (install Debian's clang)" >&2; exit 2; }
mkdir -p "$out/obj" "$out/corpus"
# base/version.h as the main build generates it.
cmake -DKIBO_ROOT="$root" -DOUT="$out/generated" -P "$root/cmake/version_header.cmake"

# ccache, when present, keeps the second build of the same sources quick.
launch=()
command -v ccache >/dev/null && launch=(ccache)
flags=(-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
# BLAKE3 from its portable C sources only: the fuzz targets need no SIMD speed.
for f in blake3.c blake3_dispatch.c blake3_portable.c; do
  "${launch[@]}" "$cc" -c -O1 -w -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 \
    "$blake3/$f" -o "$out/obj/${f%.c}.o"
done
sources=("${files[@]}" "$harness")
for dir in "${folders[@]}"; do
  for f in "$root/$dir"/*.cpp; do sources+=("$dir/$(basename "$f")"); done
done
objects=("$out"/obj/blake3*.o)
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  "${launch[@]}" "$cxx" -std=c++20 "${flags[@]}" -I"$root" -I"$out/generated" -I"$blake3" -c "$root/$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lcrypto -lfmt -o "$out/fuzz"

cp -n "$seeds"/* "$out/corpus/" 2>/dev/null || true
if [[ "$seconds" == 0 ]]; then exit 0; fi
"$out/fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len="$max_len" -print_final_stats=1 "$out/corpus"
