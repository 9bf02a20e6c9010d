#!/usr/bin/env bash
# Builds the coroutine and frame code's tests (serve-api, the HTTP server, the owner socket) and
# the JSON reader's with AddressSanitizer and UndefinedBehaviorSanitizer, apart from the main
# build and from only the sources they need, and runs them; any report fails the run.
#   tests/asan/run.sh [build folder] [main build folder]
# The owner socket tests talk to it through the main build's helper programs (a client, an
# installed Controls); those come from the main build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:-$root/build-asan}"
main_build="${2:-$root/build}"
blake3="${KIBO_BLAKE3_DIR:-/usr/share/cargo/registry/blake3-1.3.1/c}"
cxx="${CXX_ASAN:-g++}"
cc="${CC_ASAN:-gcc}"
jobs="${ASAN_JOBS:-2}"
# Reuse the shared compiler cache when there is one: a re-run then costs only the link.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(ccache)
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

command -v "$cxx" >/dev/null || { echo "asan: $cxx not found" >&2; exit 2; }
mkdir -p "$out/obj"
# base/version.cpp as the main build generates it.
cmake -DKIBO_ROOT="$root" -DOUT="$out/generated" -P "$root/cmake/version_header.cmake"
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
# which is most of the lane's cost, while the tests mostly wait on sockets.
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
flags=(-std=c++20 -g1 -O0 "${sanitize[@]}" -fno-omit-frame-pointer -DNDEBUG -DFMT_HEADER_ONLY=1
       -fdebug-prefix-map="$root"=. -I"$root" -I"$out/generated" -I"$blake3"
       -include "$root/tests/support/build_paths.h")

# BLAKE3 from its portable C sources only.
for f in blake3.c blake3_dispatch.c blake3_portable.c; do
  "${launcher[@]}" "$cc" -c -O0 -g1 -w "${sanitize[@]}" -DBLAKE3_NO_SSE2 -DBLAKE3_NO_SSE41 \
    -DBLAKE3_NO_AVX2 -DBLAKE3_NO_AVX512 "$blake3/$f" -o "$out/obj/${f%.c}.o"
done

# The tests, and the modules they reach: whole folders for the foundations under them (their
# files move), the rest by file; an archive then links only the objects the tests reach.
tests=(
  tests/support/test_main.cpp
  tests/runner/serve_api_test.cpp
  tests/runner/http_server_test.cpp
  tests/repository_authority/owner_ipc_server_test.cpp
  tests/base/json_test.cpp
)
sources=(
  tests/support/loopback_http_server.cpp tests/support/processes.cpp
  tests/support/temp_dir.cpp tests/support/test_context.cpp
  base/sqlite/sqlite.cpp owner_ipc/owner_ipc.cpp keychain/keychain.cpp
  capsules/nonce_tracker.cpp capsules/serial.cpp
  core/courier_health/courier_health.cpp core/prepared/prepared.cpp
  core/llm_client/llm_client.cpp core/llm_client/llm_routes.cpp core/llm_client/model_catalog.cpp
  core/llm_client/scrubber.cpp
  core/provider_capsules/pair_key_material.cpp core/provider_capsules/provider_capsules.cpp
  core/providers/key_destination.cpp core/providers/provider_table.cpp
  core/providers/request_headers.cpp
  core/repo_tools/authorization.cpp core/repo_tools/diff_apply.cpp core/repo_tools/diff_gen.cpp
  core/repo_tools/diff_paths.cpp core/repo_tools/dispatch.cpp core/repo_tools/path_policy.cpp
  core/repo_tools/pids_group.cpp core/repo_tools/read.cpp core/repo_tools/sandbox_test.cpp
  core/repo_tools/state.cpp core/repo_tools/system_call_filter.cpp
  core/repository_authority/action.cpp core/repository_authority/digest.cpp
  core/repository_authority/grant.cpp core/repository_authority/instance.cpp
  core/repository_authority/link_checks.cpp
  core/settings/settings.cpp core/settings/settings_store.cpp core/settings/watch_config.cpp
  runner/authority/authority_services.cpp runner/authority/decisions.cpp
  runner/authority/execute.cpp runner/authority/mcp_requests.cpp
  runner/authority/native_owner_requests.cpp runner/authority/owner_ipc.cpp
  runner/authority/owner_ipc_check.cpp runner/authority/owner_ipc_server.cpp
  runner/authority/owner_methods.cpp runner/authority/prepare.cpp
  runner/authority/repository_authority_store.cpp
  runner/http_server/http_request.cpp runner/http_server/http_server.cpp
  runner/keys/runner_receipt_key.cpp
  runner/serve_api/serve_api.cpp runner/serve_api/serve_api_relay.cpp
  runner/serve_api/serve_api_settings.cpp runner/serve_api/serve_api_stream.cpp
)
for dir in base platform crypto; do
  for f in "$root/$dir"/*.cpp; do sources+=("$dir/$(basename "$f")"); done
done

compile() {  # <source> <object>
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$1" -o "$2"
}

# At most $jobs compilers at a time, the tests (the longest compiles) first; any failed compile
# fails the run.
objects=("$out"/obj/blake3*.o)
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
queue "$out/generated/base/version.cpp" "$out/obj/generated_version.o"
objects+=("$out/obj/generated_version.o")
queue "$out/generated/build_paths.cpp" "$out/obj/generated_build_paths.o"
objects+=("$out/obj/generated_build_paths.o")
for pid in "${pids[@]}"; do wait "$pid"; done

rm -f "$out/libunits.a"
ar rcs "$out/libunits.a" "${objects[@]}"
linker=()
if command -v ld.lld >/dev/null; then linker=(-fuse-ld=lld); fi
"$cxx" "${sanitize[@]}" "${linker[@]}" "${test_objects[@]}" "$out/libunits.a" -lgtest -lssl -lcrypto -lsqlite3 -lseccomp -lz -pthread -o "$out/asan_tests"

# The first report ends the program with a failing status; leaks are reports too.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
  "$out/asan_tests"
