#!/usr/bin/env bash
# `kibo-mcp update` downloading and hashing a 512 MiB package from a loopback HTTPS site, against
# `curl -o` followed by `sha256sum`: wall time and peak memory (GNU time). The signature tools
# are stand-ins that pass, so the run ends at the Installer hand-off.
# Usage: bench/update/run.sh <build folder> [runs]
set -euo pipefail
BUILD_DIR=$(realpath "${1:-build}")
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
BIN="$BUILD_DIR/runner/kibo-mcp"
[[ -x "$BIN" ]] || { echo "no kibo-mcp at $BIN; build it first" >&2; exit 1; }
W=$(mktemp -d)
SITE_PID=
trap '[[ -n "$SITE_PID" ]] && kill "$SITE_PID" 2>/dev/null; rm -rf "$W"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$W/root.key" \
  -out "$W/root.crt" -days 2 -subj "/CN=bench root" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$W/host.key" \
  -out "$W/host.crt" -CA "$W/root.crt" -CAkey "$W/root.key" -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" 2>/dev/null

mkdir -p "$W/site/apps/vorn-p0" "$W/tools"
head -c 536870912 /dev/urandom > "$W/site/apps/vorn-p0/pkg.pkg"
SHA=$(sha256sum "$W/site/apps/vorn-p0/pkg.pkg" | cut -c1-64)
coproc SITE { exec python3 "$SRC/tests/runner/update_site.py" "$W/site" "$W/host.crt" "$W/host.key"; }
SITE_PID=$SITE_PID
read -r _ PORT <&"${SITE[0]}"
ORIGIN="https://127.0.0.1:$PORT"
printf '{"version":"9.0.0","build":999,"url":"%s/apps/vorn-p0/pkg.pkg","sha256":"%s"}' \
  "$ORIGIN" "$SHA" > "$W/site/apps/vorn-p0/kibo-mcp.json"
cat > "$W/tools/pkgutil" <<'SH'
#!/bin/sh
printf '%s\n' "Status: signed by a developer certificate issued by Apple for distribution" \
  "Notarization: trusted by the Apple notary service" "1. Developer ID Installer: Bench ($TEAM)"
SH
cat > "$W/tools/spctl" <<'SH'
#!/bin/sh
printf '%s\n' "x: accepted" "origin=Developer ID Installer: Bench ($TEAM)"
SH
printf '#!/bin/sh\nexit 0\n' > "$W/tools/open"
chmod +x "$W/tools/"*
TEAM=$(grep -o 'KIBO_INSTALLER_TEAM_ID:STRING=.*' "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)
export TEAM

# One measured run: "<seconds> <max RSS KiB>" from GNU time's -v report.
measure() {
  python3 - "$W/time.txt" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", t)
h, m, s = wall.groups()
secs = (int(h) if h else 0) * 3600 + int(m) * 60 + float(s)
rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1))
print(f"{secs:.3f} {rss}")
PY
}

ours=()
theirs=()
for i in $(seq "$RUNS"); do
  rm -rf "$W/home"
  mkdir -p "$W/home"
  # The confirmation is typed on a terminal, as the owner would.
  HOME="$W/home" KIBO_MCP_CONFIG_DIR="$W/home/config" KIBO_MCP_TOOL_DIR="$W/tools" \
    KIBO_MCP_MAKER_ORIGIN="$ORIGIN" KIBO_MCP_TEST_CA_FILE="$W/root.crt" \
    script -qec "/usr/bin/time -v -o $W/time.txt $BIN update" /dev/null <<<"yes" > "$W/out.txt"
  grep -q "Opened Quillmar Tallox for Mac 9.0.0" "$W/out.txt" || { cat "$W/out.txt"; exit 1; }
  ours+=("$(measure)")
  rm -f "$W/curl.pkg"
  /usr/bin/time -v -o "$W/time.txt" curl -s --cacert "$W/root.crt" -o "$W/curl.pkg" \
    "$ORIGIN/apps/vorn-p0/pkg.pkg"
  c=$(measure)
  /usr/bin/time -v -o "$W/time.txt" sha256sum "$W/curl.pkg" > /dev/null
  s=$(measure)
  theirs+=("$(python3 -c "import sys; a,b=sys.argv[1].split(); c,d=sys.argv[2].split(); print(f'{float(a)+float(c):.3f} {max(int(b),int(d))}')" "$c" "$s")")
done

python3 - "${ours[@]}" -- "${theirs[@]}" <<'PY'
import statistics, sys
args = sys.argv[1:]
cut = args.index("--")
def parse(xs):
    return [float(x.split()[0]) for x in xs], [int(x.split()[1]) for x in xs]
ot, om = parse(args[:cut])
tt, tm = parse(args[cut + 1:])
mo, mt = statistics.median(ot), statistics.median(tt)
print(f"kibo-mcp update      median {mo:6.2f} s   peak RSS {max(om) / 1024:7.1f} MiB")
print(f"curl -o + sha256sum  median {mt:6.2f} s   peak RSS {max(tm) / 1024:7.1f} MiB")
print(f"time ratio {mo / mt:.2f} (goal <= 1.3)   memory ratio {max(om) / max(tm):.2f} (goal <= 2)")
PY
