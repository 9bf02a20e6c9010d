#!/usr/bin/env bash
# One owner call reading a 1 MiB answer: the Controls client (a process per call) beside socat
# sending the same request to the same scripted owner service, timed by hyperfine; then the
# client's own per-call times inside one process.
# Usage: bench/controls/run.sh <build folder> [runs]
set -euo pipefail
build=${1:?usage: bench/controls/run.sh <build folder> [runs]}
runs=${2:-200}
root=$(cd "$(dirname "$0")/../.." && pwd)
bench="$build/bench/controls/bench_controls_call"
[[ -x $bench ]] || { echo "missing $bench (build target bench_controls_call)" >&2; exit 1; }
dir=$(mktemp -d /tmp/kibo-bench-controls.XXXXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$dir"' EXIT
echo '{"answers": {"*": [{"result": "x", "pad_to": 1048576}]}}' >"$dir/script.json"
/usr/bin/python3 "$root/tests/peers/owner_socket_script.py" "$dir/s.sock" "$dir/script.json" >"$dir/ready" &
server=$!
for _ in $(seq 100); do grep -q READY "$dir/ready" 2>/dev/null && break; sleep 0.05; done
python=$(readlink -f /usr/bin/python3)
printf '{"schema":"vorn.owner_ipc/1","id":"%s","method":"state","payload":{}}\n' \
  "$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)" >"$dir/request"
hyperfine --shell=none --warmup 10 --runs "$runs" \
  -n controls "$bench $dir/s.sock $python 1" \
  -n socat "socat -b 1048576 -t 10 OPEN:$dir/request,rdonly!!OPEN:/dev/null,wronly UNIX-CONNECT:$dir/s.sock"
"$bench" "$dir/s.sock" "$python" "$runs"
