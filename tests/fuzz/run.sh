#!/usr/bin/env bash
# Builds the mission fuzz target with clang's libFuzzer (separately from the main build) and
# runs it for a number of seconds (default 60) over a copy of the seed corpus.
#   tests/fuzz/run.sh [seconds] [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build-fuzz}"
blake3="${KIBO_BLAKE3_DIR:-/usr/share/cargo/registry/blake3-1.3.1/c}"
cxx="${CXX_FUZZ:-clang++}"
cc="${CC_FUZZ:-clang}"

command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (install Debian's clang)" >&2; exit 2; }
mkdir -p "$out/obj" "$out/corpus"
# base/version.h as the main build generates it.
cmake -DKIBO_ROOT="$root" -DOUT="$out/generated" -P "$root/cmake/version_header.cmake"

flags=(-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
# BLAKE3 from its portable C sources only: the fuzz target needs no SIMD speed.
for f in blake3.c blake3_dispatch.c blake3_portable.c; do
  "$cc" -c -O1 -w -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 \
    "$blake3/$f" -o "$out/obj/${f%.c}.o"
done
# Whole module folders (their files move), plus the two crypto files the mission reader needs.
sources=(crypto/hash.cpp crypto/error.cpp tests/fuzz/mission_fuzz.cpp)
for dir in base platform core/mission core/providers; do
  for f in "$root/$dir"/*.cpp; do sources+=("$dir/$(basename "$f")"); done
done
objects=("$out"/obj/blake3*.o)
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  "$cxx" -std=c++20 "${flags[@]}" -I"$root" -I"$out/generated" -I"$blake3" -c "$root/$src" -o "$obj"
  objects+=("$obj")
done
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -lcrypto -lfmt -o "$out/mission_fuzz"

cp -n "$here"/corpus/* "$out/corpus/" 2>/dev/null || true
if [[ "$seconds" == 0 ]]; then exit 0; fi
"$out/mission_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -print_final_stats=1 "$out/corpus"
