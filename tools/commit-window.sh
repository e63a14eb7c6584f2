#!/usr/bin/env bash
# How long a run's commit leaves the output folder in a state that SIGKILL could freeze:
# from the first name given to a new file (linkat) to the removal of the last old copy
# (unlinkat), and, within it, the torn-pair window from the first swap (renameat2) to the
# last rename. Traced with `perf trace` (needs root or perf_event_paranoid <= -1), which
# adds its own cost to each call, so the figures are upper bounds.
#
#   bash tools/commit-window.sh build/vestara [runs]
set -euo pipefail
vestara=$(realpath "$1")
runs=${2:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grant='<tr><td>Mar 15, 2022</td><td>2,500</td><td>$12.50</td></tr><div><span>Shares</span><span>1,200</span></div><div><span>Vested</span><span>0</span></div><div><span>Unvested</span><span>1,300</span></div><div><span>Tax Track</span><span>Track A</span></div><div><span>Average Price</span><span>$12.50</span></div>'
{
    printf '<table>'
    for _ in $(seq 20); do printf '%s' "$grant"; done
    printf '</table>\n'
} >"$work/page.html"
cd "$work"
"$vestara" page.html out.xlsx >/dev/null
for _ in $(seq "$runs"); do
    perf trace -e linkat,renameat,renameat2,unlinkat -- "$vestara" page.html out.xlsx \
        2>&1 >/dev/null | grep -E 'linkat|renameat|unlinkat' | grep -v ' = -' >"$work/trace"
    python3 - "$work/trace" <<'PY' >>"$work/windows"
import re, sys
calls = []
for line in open(sys.argv[1]):
    m = re.match(r'\s*([\d.]+) \(\s*([\d.]+) ms\): \S+ (\w+)\(', line)
    if m:
        calls.append((float(m.group(1)), float(m.group(2)), m.group(3)))
# The commit starts at the first linkat that follows the last unlinkat before it (the
# run's other calls, such as scratch clean-up, come earlier).
start = max(i for i, c in enumerate(calls) if c[2] == 'linkat' and (i == 0 or calls[i - 1][2] != 'linkat'))
commit = calls[start:]
end = commit[-1][0] + commit[-1][1]
swaps = [c for c in commit if c[2].startswith('renameat')]
torn = swaps[-1][0] + swaps[-1][1] - swaps[0][0] if swaps else 0.0
print(f"{(end - commit[0][0]) * 1000:.0f} {torn * 1000:.0f}")
PY
done
sort -n "$work/windows" | python3 -c '
import sys
rows = [tuple(map(float, l.split())) for l in sys.stdin]
def stats(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return f"median {pick(0.5):.0f} us, 90th percentile {pick(0.9):.0f} us, max {values[-1]:.0f} us"
print(f"{len(rows)} runs")
print("commit window (first link to last old copy removed):", stats([r[0] for r in rows]))
print("torn-pair window (first swap to last rename):       ", stats([r[1] for r in rows]))
'
