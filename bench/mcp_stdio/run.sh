#!/usr/bin/env bash
# kibo-mcp serve against a minimal SDK server with the same tool list, both driven by the
# same SDK client loop: medians of start-to-initialize, ping and tools/list round trips.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-${BUILD_DIR:-build}}" && pwd)"
out="$top/bench/out"; mkdir -p "$out"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" KIBO_MCP_CONFIG_DIR="$tmp/config"
mkdir -p "$HOME"
# The drivers import the SDK installed in tests/peers.
cp "$here/drive.mjs" "$here/sdk_server.mjs" "$tmp/"
ln -s "$top/tests/peers/node_modules" "$tmp/node_modules"
cd "$tmp"
SAVE_TOOLS="$tmp/tools.json" node drive.mjs kibo-mcp 20 1000 200 "$build/runner/kibo-mcp" serve | tee "$out/mcp_stdio.jsonl"
node drive.mjs sdk-server 20 1000 200 node sdk_server.mjs "$tmp/tools.json" | tee -a "$out/mcp_stdio.jsonl"
