#!/usr/bin/env bash
# serve-api beside nginx (a plain SSE reverse proxy, proxy_buffering off) in front of the same
# loopback fake provider: added delay of the first piece and of each piece with one client,
# pieces per second with 32 streams at once, and memory per open stream.
# Usage: bench/serve_api/run.sh <build folder>   (SKIP_HOLD=1: without the memory step)
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
FAKE="$BUILD_DIR/bench/serve_api/serve_api_fake_upstream"
CLIENT="$BUILD_DIR/bench/serve_api/serve_api_stream_client"
KIBO="$BUILD_DIR/runner/kibo-mcp"
NGINX=${NGINX:-/usr/sbin/nginx}
for f in "$FAKE" "$CLIENT" "$KIBO"; do
  [[ -x "$f" ]] || { echo "missing $f; build the serve_api bench targets first" >&2; exit 1; }
done
[[ -x "$NGINX" ]] || { echo "nginx not found (Debian package nginx)" >&2; exit 1; }

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
# Every helper reads this pipe as its standard input and ends when the script closes it.
mkfifo "$TMP/ctl"
exec 9<>"$TMP/ctl"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 never opened" >&2; exit 1; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

start_fake() {  # variable name, pieces, pause in µs[, one-thread]: starts a fake, sets the variable to its port
  "$FAKE" "$2" "$3" ${4:-} <"$TMP/ctl" >"$TMP/fake.$1" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 1 200); do [[ -s "$TMP/fake.$1" ]] && break; sleep 0.02; done
  printf -v "$1" '%s' "$(cat "$TMP/fake.$1")"
}
start_fake FAKE_LAT 20 2000          # 20 pieces 2 ms apart
start_fake FAKE_TP 2000 0            # 2000 pieces back to back
start_fake FAKE_HOLD 100000 100000 one-thread  # a piece every 100 ms for a long time, all streams on one thread

# Our endpoint: the program itself.
SERVER=("$KIBO" serve-api); SERVER_NAME="kibo-mcp serve-api"
mkdir -p "$TMP/home" "$TMP/config"
start_kibo() {  # variable name, upstream port: starts serve-api, sets the variable to its port
  local port; port=$(free_port)
  env -u KIBO_SERVE_API_TOKEN HOME="$TMP/home" KIBO_MCP_CONFIG_DIR="$TMP/config" KIBO_MCP_LOG_DIR="$TMP/logs" \
    KIBO_MCP_LOG=warn KIBO_OPENAI_API_KEY=sk-bench KIBO_SERVE_API_MAX_CONCURRENT=1024 \
    "${SERVER[@]}" --port "$port" --provider openai --upstream-base-url "http://127.0.0.1:$2/v1" \
    <"$TMP/ctl" >/dev/null 2>>"$TMP/kibo.log" &
  PIDS+=($!)
  LAST_PID=$!
  wait_port "$port"
  printf -v "$1" '%s' "$port"
}
start_kibo K_LAT "$FAKE_LAT"
start_kibo K_TP "$FAKE_TP"
start_kibo K_HOLD_PORT "$FAKE_HOLD"
K_HOLD_PID=$LAST_PID

N_LAT=$(free_port); N_TP=$(free_port); N_HOLD=$(free_port)
mkdir -p "$TMP/nginx/logs"
proxy() {  # listen port, upstream port
  cat <<EOF
  server {
    listen 127.0.0.1:$1;
    location / {
      proxy_pass http://127.0.0.1:$2;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_cache off;
      proxy_read_timeout 3600s;
    }
  }
EOF
}
cat >"$TMP/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
$(proxy "$N_LAT" "$FAKE_LAT")
$(proxy "$N_TP" "$FAKE_TP")
$(proxy "$N_HOLD" "$FAKE_HOLD")
}
EOF
"$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" </dev/null >/dev/null 2>&1 &
NGINX_PID=$!
PIDS+=($NGINX_PID)
wait_port "$N_LAT"; wait_port "$N_TP"; wait_port "$N_HOLD"
nginx_rss_kb() {
  local total; total=$(rss_kb "$NGINX_PID")
  for w in $(pgrep -P "$NGINX_PID"); do total=$((total + $(rss_kb "$w"))); done
  echo "$total"
}

echo "serve-api benchmark: $SERVER_NAME vs nginx $("$NGINX" -v 2>&1 | sed 's/.*\///'), $(nproc) CPUs"
"$CLIENT" latency "$FAKE_LAT" 20 >/dev/null  # warm-up
echo "-- one client, 100 streams of 20 pieces 2 ms apart (µs; added = through the proxy minus direct)"
DIRECT=$("$CLIENT" latency "$FAKE_LAT" 100)
NGX=$("$CLIENT" latency "$N_LAT" 100)
OURS=$("$CLIENT" latency "$K_LAT" 100)
printf '%-10s %s\n' direct "$DIRECT" nginx "$NGX" serve-api "$OURS"
python3 - "$DIRECT" "$NGX" "$OURS" <<'PY'
import sys
def parse(s):
    f = s.split(); return {f[i]: float(f[i + 1]) for i in range(0, len(f) - 1, 2)}
d, n, o = (parse(a) for a in sys.argv[1:])
for key, label in (("first_piece_median_us", "first piece"), ("piece_delay_median_us", "each piece (median)"), ("piece_delay_p99_us", "each piece (p99)")):
    print(f"added {label:<20} nginx {n[key] - d[key]:8.1f} µs   serve-api {o[key] - d[key]:8.1f} µs")
PY

echo "-- 32 streams at once, 2000 pieces each, 5 s"
TP_DIRECT=$("$CLIENT" throughput "$FAKE_TP" 32 5)
TP_NGX=$("$CLIENT" throughput "$N_TP" 32 5)
TP_OURS=$("$CLIENT" throughput "$K_TP" 32 5)
printf '%-10s %s\n' direct "$TP_DIRECT" nginx "$TP_NGX" serve-api "$TP_OURS"
python3 - "$TP_NGX" "$TP_OURS" <<'PY'
import sys
n, o = (float(a.split()[1]) for a in sys.argv[1:])
print(f"serve-api / nginx pieces per second: {o / n:.2f}")
PY

if [[ "${SKIP_HOLD:-0}" == 1 ]]; then exit 0; fi  # latency and throughput only
echo "-- memory per open stream (256 streams held open)"
STREAMS=256
measure_hold() {  # port, rss function -> RSS in kB before and while the streams are held
  local before after
  # A few streams first, so that neither side counts the first run of its code as memory per stream.
  mkfifo "$TMP/warm.$1"
  "$CLIENT" hold "$1" 8 <"$TMP/warm.$1" >/dev/null 2>&1 &
  local warm=$!
  exec 8>"$TMP/warm.$1"
  sleep 1
  exec 8>&-
  wait "$warm" || true
  sleep 0.5
  before=$($2)
  mkfifo "$TMP/hold.$1"
  "$CLIENT" hold "$1" "$STREAMS" <"$TMP/hold.$1" >"$TMP/held.$1" 2>&1 &
  local client=$!
  exec 8>"$TMP/hold.$1"
  local held=0
  for _ in $(seq 1 3000); do grep -q held "$TMP/held.$1" 2>/dev/null && { held=1; break; }; sleep 0.02; done
  sleep 0.5
  after=$($2)
  exec 8>&-
  if [[ $held == 0 ]]; then
    # Never left waiting: a side that did not start every stream within a minute says so.
    kill "$client" 2>/dev/null || true
    echo "the streams on port $1 were not all held after 60 s" >&2
  fi
  wait "$client" || true
  echo "$before $after"
}
read -r KB KA < <(measure_hold "$K_HOLD_PORT" "rss_kb $K_HOLD_PID")
read -r NB NA < <(measure_hold "$N_HOLD" nginx_rss_kb)
python3 - "$KB" "$KA" "$NB" "$NA" "$STREAMS" <<'PY'
import sys
kb, ka, nb, na, s = (float(a) for a in sys.argv[1:])
print(f"serve-api RSS {kb / 1024:.1f} -> {ka / 1024:.1f} MiB: {(ka - kb) / s:.1f} kB per stream")
print(f"nginx     RSS {nb / 1024:.1f} -> {na / 1024:.1f} MiB: {(na - nb) / s:.1f} kB per stream (all processes)")
PY
