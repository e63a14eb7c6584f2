#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# How long a run's commit leaves the output folder in a state that SIGKILL could freeze:
# from the first name given to a new file (entry of the first linkat) to the removal of the
# last old copy (exit of the last unlinkat), and within it the torn-pair window, from the
# swap of the workbook (entry of renameat2) to the rename of the CSV file (exit of renameat).
# Read from the kernel's syscall tracepoints with `perf record` (needs root or
# perf_event_paranoid <= -1); only those calls are traced, so little is added to them.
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
# Old files to replace, as in most runs.
"$vestara" page.html out.xlsx >/dev/null
for _ in $(seq "$runs"); do
    perf record -q -o "$work/perf.data" -e syscalls:sys_enter_linkat \
        -e syscalls:sys_enter_renameat2 -e syscalls:sys_exit_renameat \
        -e syscalls:sys_exit_unlinkat -- "$vestara" page.html out.xlsx >/dev/null 2>&1
    perf script -i "$work/perf.data" 2>/dev/null | python3 -c '
import re, sys
events = [(float(m.group(1)), m.group(2)) for m in
          (re.search(r" ([\d.]+): +syscalls:(\w+):", l) for l in sys.stdin) if m]
linked = [t for t, e in events if e == "sys_enter_linkat"]
removed = [t for t, e in events if e == "sys_exit_unlinkat"]
swapped = [t for t, e in events if e == "sys_enter_renameat2"]
renamed = [t for t, e in events if e == "sys_exit_renameat"]
print(f"{(removed[-1] - linked[0]) * 1e6:.0f} {(renamed[-1] - swapped[0]) * 1e6:.0f}")
' >>"$work/windows"
done
python3 - "$work/windows" <<'PY'
import sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
def stats(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return f"median {pick(0.5):.0f} us, 90th percentile {pick(0.9):.0f} us, max {values[-1]:.0f} us"
print(f"{len(rows)} runs")
print("commit window (first link to last old copy removed):", stats([r[0] for r in rows]))
print("torn-pair window (workbook swap to CSV rename):      ", stats([r[1] for r in rows]))
PY
