#!/usr/bin/env bash
# Our CDCL solver (bench_sat) beside minisat on fixed sets: uniform random 3-SAT at ratio 4.26
# with n = 50, 100, 150 and 200 variables (50 seeds each) and the pigeonhole formulas
# PHP(n+1, n) up to n = 9. Per instance: whole-process wall time of both (hyperfine, median of
# RUNS runs; ours includes reading the DIMACS file), our step count and in-process solve time;
# per set: median and worst time ratio to minisat, our steps per second, and how many instances
# end "undecided" under the default step budget (20,000,000).
# Usage: bench/sat/run.sh <build folder> [runs, default 3]
set -euo pipefail
build=${1:?usage: bench/sat/run.sh <build folder> [runs]}
runs=${2:-3}
bench="$build/bench/sat/bench_sat"
budget=20000000
[[ -x $bench ]] || { echo "missing $bench (build target bench_sat)" >&2; exit 1; }
for tool in minisat hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work" >/dev/null

rows="$work/rows.tsv"
for cnf in "$work"/*.cnf; do
  name=$(basename "$cnf" .cnf)
  out=$("$bench" solve "$cnf" || true)
  answer=$(awk '/^s / { print $2 }' <<<"$out")
  steps=$(awk '/^c steps/ { print $3 }' <<<"$out")
  solve_ms=$(awk '/^c solve_ms/ { print $3 }' <<<"$out")
  # Only a run that went past the budget can end undecided under it.
  budgeted=$answer
  if (( steps > budget )); then
    budgeted=$("$bench" solve "$cnf" "$budget" | awk '/^s / { print $2 }' || true)
  fi
  mini=$(minisat -verb=1 "$cnf" 2>/dev/null || true)
  mini_answer=$(awk '/^(SATISFIABLE|UNSATISFIABLE)$/ { print $1 }' <<<"$mini")
  mini_conflicts=$(awk '/^conflicts/ { print $3 }' <<<"$mini")
  [[ $answer == "$mini_answer" ]] || { echo "$name: ours $answer, minisat $mini_answer" >&2; exit 1; }
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/t.json" \
    "$bench solve $cnf" "minisat -verb=0 $cnf" >/dev/null 2>&1
  times=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"]*1e3, r[1]["median"]*1e3)' "$work/t.json")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$answer" "$budgeted" "$steps" "$solve_ms" "$mini_conflicts" "$times" >>"$rows"
done

python3 - "$rows" <<'PY'
import statistics, sys
rows = []
for line in open(sys.argv[1]):
    name, answer, budgeted, steps, solve_ms, conflicts, times = line.rstrip("\n").split("\t")
    ours, mini = (float(t) for t in times.split())
    rows.append(dict(name=name, answer=answer, undecided=budgeted == "UNKNOWN", steps=int(steps),
                     solve_ms=float(solve_ms), conflicts=int(conflicts), ours=ours, mini=mini))

print(f"{'instance':<12} {'answer':<14} {'steps':>12} {'solve ms':>10} {'Msteps/s':>9} "
      f"{'ours ms':>9} {'minisat ms':>10} {'ratio':>7} {'minisat confl':>13}")
for r in rows:
    rate = r["steps"] / r["solve_ms"] / 1e3 if r["solve_ms"] > 0 else 0
    print(f"{r['name']:<12} {r['answer']:<14} {r['steps']:>12,} {r['solve_ms']:>10.2f} {rate:>9.1f} "
          f"{r['ours']:>9.2f} {r['mini']:>10.2f} {r['ours'] / r['mini']:>7.2f} {r['conflicts']:>13,}")

def set_of(name):
    return name.split("-s")[0] if name.startswith("uf") else "php"

print()
print(f"{'set':<6} {'count':>5} {'sat':>4} {'median ratio':>12} {'worst ratio':>11} {'worst':<10} "
      f"{'Msteps/s':>9} {'median steps':>13} {'max steps':>13} {'undecided':>9}")
def set_order(s):
    return (1, 0) if s == "php" else (0, int(s[2:]))
for s in sorted(dict.fromkeys(set_of(r["name"]) for r in rows), key=set_order):
    group = [r for r in rows if set_of(r["name"]) == s]
    ratios = [r["ours"] / r["mini"] for r in group]
    worst = max(group, key=lambda r: r["ours"] / r["mini"])
    steps = sum(r["steps"] for r in group)
    ms = sum(r["solve_ms"] for r in group)
    print(f"{s:<6} {len(group):>5} {sum(r['answer'] == 'SATISFIABLE' for r in group):>4} "
          f"{statistics.median(ratios):>12.2f} {max(ratios):>11.2f} {worst['name']:<10} "
          f"{steps / ms / 1e3:>9.1f} {statistics.median(r['steps'] for r in group):>13,.0f} "
          f"{max(r['steps'] for r in group):>13,} {sum(r['undecided'] for r in group):>9}")
PY
