#!/usr/bin/env bash
# Builds the coroutine and frame code's tests (serve-api, the HTTP server, the owner socket) and
# the JSON reader's with AddressSanitizer and UndefinedBehaviorSanitizer, that code with them,
# apart from the main build, and runs them; any report fails the run.
#   tests/asan/run.sh [build folder] [main build folder] [all|build|run]
# `build` only builds and `run` only runs what a `build` made (ctest runs them apart, so that the
# tests, which mostly wait on sockets, do not hold the two cores the compilers need).
# The rest of the code they reach, and the helper programs the owner socket tests start (a
# client, an installed Controls), come from the main build folder (default: build), built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:-$root/build-asan}"
main_build="${2:-$root/build}"
mode="${3:-all}"
case $mode in all|build|run) ;; *) echo "asan: unknown step $mode (all, build or run)" >&2; exit 2 ;; esac
cxx="${CXX_ASAN:-g++}"
jobs="${ASAN_JOBS:-2}"
# Reuse the shared compiler cache when there is one: a re-run then costs only the link.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

if [[ $mode != run ]]; then
command -v "$cxx" >/dev/null || { echo "asan: $cxx not found" >&2; exit 2; }
mkdir -p "$out/obj" "$out/generated"
# Where the tests find the source tree, and the main build's helper programs (the entries after
# the fixed ones in its own generated table).
main_paths="$main_build/tests/support/build_paths.cpp"
[[ -f "$main_paths" ]] || { echo "asan: $main_paths not found: build the main build first" >&2; exit 2; }
awk '/owner_peers_dir/ {on = 1; next} /^};/ {on = 0} on' "$main_paths" >"$out/generated/programs.inc"
grep -q '"owner_test_client"' "$out/generated/programs.inc" ||
  { echo "asan: no helper programs listed in $main_paths" >&2; exit 2; }
sed -e "s|@PROJECT_SOURCE_DIR@|$root|g" -e "s|@PROJECT_BINARY_DIR@|$out|g" \
  -e "/@KIBO_TEST_PROGRAM_ENTRIES@/{r $out/generated/programs.inc" -e "d}" \
  "$root/tests/support/build_paths.cpp.in" >"$out/generated/build_paths.cpp"

# Every report ends the program with a failing status: nothing is recovered from. Line tables
# and function names are what a report's stacks need. Unoptimised: a third less compile time,
# which is most of the lane's cost, while the tests mostly wait on sockets. The definitions are
# the main build's, so that the objects from both agree on every type.
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
flags=(-std=c++20 -g1 -O0 "${sanitize[@]}" -fno-omit-frame-pointer -DNDEBUG -DFMT_HEADER_ONLY=1
       -fdebug-prefix-map="$root"=. -I"$root" -I"$out/generated"
       -include "$root/tests/support/build_paths.h")

# The tests and the code under them that the lane is for, instrumented: the serve-api relay and
# stream, the HTTP server, the owner socket's frames and server, the JSON reader. Everything else
# they reach comes from the main build's libraries as built there: the runtime still checks
# every allocation and free, and the main build has made those objects already.
tests=(
  tests/support/test_main.cpp
  tests/runner/serve_api_test.cpp
  tests/runner/http_server_test.cpp
  tests/repository_authority/owner_ipc_server_test.cpp
  tests/base/json_test.cpp
)
sources=(
  runner/serve_api/serve_api.cpp runner/serve_api/serve_api_relay.cpp
  runner/serve_api/serve_api_settings.cpp runner/serve_api/serve_api_stream.cpp
  runner/http_server/http_request.cpp runner/http_server/http_server.cpp
  owner_ipc/owner_ipc.cpp runner/authority/owner_ipc.cpp runner/authority/owner_ipc_check.cpp
  runner/authority/owner_ipc_server.cpp
  base/json.cpp base/json_arguments.cpp base/json_record.cpp base/json_record_writer.cpp
)
# The main build's libraries (lld takes them in any order; an object above wins over a library's).
main_libraries=()
while IFS= read -r library; do main_libraries+=("$library"); done < <(
  find "$main_build" -name 'libkibo_*.a' ! -name 'libkibo_test_main.a' ! -path '*/fuzz/*' \
    ! -path '*/asan/*' | sort)
(( ${#main_libraries[@]} > 0 )) || { echo "asan: no libraries in $main_build" >&2; exit 2; }

compile() {  # <source> <object>
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$1" -o "$2"
}

# At most $jobs compilers at a time, the tests (the longest compiles) first; any failed compile
# fails the run.
objects=()
test_objects=()
pids=()
queue() {  # <source path> <object>
  if (( ${#pids[@]} >= jobs )); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
  compile "$1" "$2" &
  pids+=($!)
}
for src in "${tests[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  test_objects+=("$obj")
  queue "$root/$src" "$obj"
done
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  objects+=("$obj")
  queue "$root/$src" "$obj"
done
queue "$out/generated/build_paths.cpp" "$out/obj/generated_build_paths.o"
objects+=("$out/obj/generated_build_paths.o")
for pid in "${pids[@]}"; do wait "$pid"; done

"$cxx" "${sanitize[@]}" -fuse-ld=lld "${test_objects[@]}" "${objects[@]}" "${main_libraries[@]}" \
  -lgtest -lgmock -lqrcodegencpp -lpng -lpugixml -lssl -lcrypto -lsqlite3 -lseccomp -lz -lpam -ldl \
  -pthread -o "$out/asan_tests"
fi
[[ $mode != build ]] || exit 0

# The first report ends the program with a failing status; leaks are reports too.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
  "$out/asan_tests"
