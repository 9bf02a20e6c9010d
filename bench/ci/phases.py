"""Runs the steps of .ci/run one by one under taskset and reports each step's wall time and the
CPU time of its processes, then the largest jobs of ninja's log."""
import os
import resource
import subprocess
import sys
import time

cores, root = sys.argv[1], sys.argv[2]
build = os.path.join(root, "build")
steps = [
    ("setup", ["bash", "scripts/setup"]),
    ("configure", ["cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                   "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
    ("build", ["cmake", "--build", "build", "-j", str(len(cores.split(",")))]),
    # As the Makefile's `make test`: four tests per core.
    ("ctest", ["ctest", "--test-dir", "build", "--output-on-failure", "-j",
               str(4 * len(cores.split(","))), "--timeout", "600"]),
    ("make run", ["make", "run"]),
]
# The steps' logs go beside the clone, not in it: a test checks that nothing in the source tree
# changes while it runs.
logs = os.path.dirname(os.path.abspath(root))
figures = []
for name, command in steps:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(os.path.join(logs, f"ci-{name.replace(' ', '-')}.log"), "w") as log:
        code = subprocess.call(["taskset", "-c", cores] + command, cwd=root, stdout=log,
                               stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    figures.append((name, wall, cpu, code))
    print(f"{name:10} wall {wall / 60:6.1f} min  cpu {cpu:8.0f} s  exit {code}", flush=True)
    if code != 0:
        print(open(os.path.join(logs, f"ci-{name.replace(' ', '-')}.log")).read()[-4000:])
        break
total_wall = sum(f[1] for f in figures)
total_cpu = sum(f[2] for f in figures)
print(f"{'all':10} wall {total_wall / 60:6.1f} min  cpu {total_cpu:8.0f} s")
failed = any(f[3] != 0 for f in figures)

# ninja's log: start and end in milliseconds per output; the last entry of an output counts.
jobs = {}
ninja_log = os.path.join(build, ".ninja_log")
with open(ninja_log) if os.path.exists(ninja_log) else open(os.devnull) as log:
    for line in log:
        if line.startswith("#"):
            continue
        start_ms, end_ms, _, output, _ = line.rstrip("\n").split("\t")
        jobs[output] = (int(end_ms) - int(start_ms)) / 1000
compiles = {k: v for k, v in jobs.items() if k.endswith(".o")}
links = {k: v for k, v in jobs.items() if not k.endswith(".o") and not k.endswith(".a")}
print(f"build jobs {len(jobs)}, job-seconds {sum(jobs.values()):.0f} "
      f"(compiles {sum(compiles.values()):.0f}, links and others {sum(links.values()):.0f})")
for title, table in (("largest compiles", compiles), ("largest links", links)):
    print(title + ":")
    for output, seconds in sorted(table.items(), key=lambda kv: -kv[1])[:8]:
        print(f"  {seconds:7.1f} s  {output}")

# ctest's own record of each test's time: where the test step's wall time goes.
costs = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
if os.path.exists(costs):
    tests = []
    with open(costs) as data:
        for line in data:
            parts = line.split()
            if line.startswith("---") or len(parts) != 3:
                continue
            tests.append((float(parts[2]), parts[0]))
    print(f"tests {len(tests)}, test-seconds {sum(t for t, _ in tests):.0f}; longest:")
    for seconds, test in sorted(tests, reverse=True)[:12]:
        print(f"  {seconds:7.1f} s  {test}")
sys.exit(1 if failed else 0)

