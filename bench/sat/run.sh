#!/usr/bin/env bash
# Times our CDCL solver (bench_sat, no step budget) beside minisat and cadical on generated
# uniform random 3-SAT at ratio 4.26 and pigeonhole formulas. Wall time of the whole process
# (reading included) by hyperfine when installed, else best of 3 by date.
# Usage: bench/sat/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/sat/run.sh <build folder>}
bench="$build/bench/sat/bench_sat"
[[ -x $bench ]] || { echo "missing $bench (build target bench_sat)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work" >/dev/null

declare -A solvers=([ours]="$bench solve" [minisat]="minisat -verb=0" [cadical]="cadical -q")
order=(ours minisat cadical)

# Mean wall time in milliseconds of one command.
time_ms() {
  if command -v hyperfine >/dev/null; then
    hyperfine -N -i --warmup 1 --runs 5 --export-csv "$work/t.csv" "$1" >/dev/null 2>&1
    awk -F, 'NR == 2 { printf "%.1f", $2 * 1000 }' "$work/t.csv"
  else
    local best=""
    for _ in 1 2 3; do
      local start end ms
      start=$(date +%s%N); $1 >/dev/null 2>&1 || true; end=$(date +%s%N)
      ms=$(( (end - start) / 1000 ))
      if [[ -z $best ]] || (( ms < best )); then best=$ms; fi
    done
    awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }'
  fi
}

printf '%-20s %-6s %12s' instance answer steps
for s in "${order[@]}"; do printf ' %12s' "$s ms"; done
printf '\n'
for cnf in "$work"/*.cnf; do
  name=$(basename "$cnf" .cnf)
  out=$($bench solve "$cnf" || true)
  answer=$(awk '/^s / { print ($2 == "SATISFIABLE") ? "sat" : ($2 == "UNSATISFIABLE") ? "unsat" : "?" }' <<<"$out")
  steps=$(awk '/^c steps/ { print $3 }' <<<"$out")
  printf '%-20s %-6s %12s' "$name" "$answer" "$steps"
  for s in "${order[@]}"; do
    cmd=${solvers[$s]}
    if ! command -v "${cmd%% *}" >/dev/null; then printf ' %12s' "-"; continue; fi
    printf ' %12s' "$(time_ms "$cmd $cnf")"
  done
  printf '\n'
done
