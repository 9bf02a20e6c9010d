#!/usr/bin/env bash
# kibo-mcp serve --http against a minimal SDK Streamable HTTP server with the same tool list,
# both driven by autocannon: tools/list requests per second and p99 latency at 1, 8 and 64
# sessions (one connection per session).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-${BUILD_DIR:-build}}" && pwd)"
seconds="${SECONDS_PER_RUN:-10}"
out="$top/bench/out"; mkdir -p "$out"
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
export HOME="$tmp/home" KIBO_MCP_CONFIG_DIR="$tmp/config"
mkdir -p "$HOME" "$KIBO_MCP_CONFIG_DIR"
# The drivers import the SDK and autocannon installed in tests/peers.
cp "$here/drive.mjs" "$here/sdk_http_server.mjs" "$tmp/"
ln -s "$top/tests/peers/node_modules" "$tmp/node_modules"
cd "$tmp"

token="kibo_http_$(head -c 32 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')"
digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
printf '{\n  "schema": "kibo-mcp.serve-http-token/1",\n  "sha256": "%s",\n  "id": "%s",\n  "created_at": "2026-01-01T00:00:00Z"\n}' \
  "$digest" "${digest:0:8}" > "$KIBO_MCP_CONFIG_DIR/serve-http-token.json"

"$build/runner/kibo-mcp" serve --http --port 0 > "$tmp/kibo.out" 2> "$tmp/kibo.err" &
pids+=($!)
for _ in $(seq 300); do [[ -s "$KIBO_MCP_CONFIG_DIR/serve-http.json" ]] && break; sleep 0.02; done
kibo_port="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1])).port)' "$KIBO_MCP_CONFIG_DIR/serve-http.json")"
kibo_url="http://127.0.0.1:$kibo_port/mcp"
node drive.mjs save-tools "$kibo_url" "$token" "$tmp/tools.json"

node sdk_http_server.mjs "$tmp/tools.json" "$token" > "$tmp/sdk.port" &
pids+=($!)
for _ in $(seq 300); do [[ -s "$tmp/sdk.port" ]] && break; sleep 0.02; done
sdk_url="http://127.0.0.1:$(head -1 "$tmp/sdk.port")/mcp"

: > "$out/mcp_http.jsonl"
for sessions in 1 8 64; do
  node drive.mjs kibo-mcp "$kibo_url" "$token" "$sessions" "$seconds" | tee -a "$out/mcp_http.jsonl"
  node drive.mjs sdk-server "$sdk_url" "$token" "$sessions" "$seconds" | tee -a "$out/mcp_http.jsonl"
done
