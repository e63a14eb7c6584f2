#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process figures of the release build on saved pages: a real page of 20 grants in
# about 2 MB of portal markup and scripts, one of 200 grants, a dense 100 MB archive of
# about 80,000 grants, and hostile pages. Each run of `vestara <page> out.xlsx` is paired
# with a run of `cat <page>`, the floor for reading the file, and the dense archive also
# with a run of `gzip -1 <page>`, which reads it and compresses it once; the table gives the
# median CPU time (user + system), the median of the per-pair ratios to cat (and to gzip -1),
# and the peak resident memory with its ratio to the file size. Targets, marked MISS when
# not met: the 20-grant page at most 1.5 times cat's CPU; the dense archive at most 0.7
# times the CPU of gzip -1 and a peak under 1.5 times the file; a peak under twice the file
# for every other page of 10 MB or more. With --micro it also builds and runs the step
# benchmarks.
#
#   bench/run.sh [--micro]   RUNS=<n> (default 5), BUILD_DIR=<dir> (default build-release),
#                            PAGES_DIR=<dir> (keeps the generated pages between calls)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
runs=${RUNS:-5}
micro=0
if [ "${1:-}" = "--micro" ]; then micro=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pages=${PAGES_DIR:-$work}
mkdir -p "$pages"

flags=(-DCMAKE_BUILD_TYPE=Release -DVESTARA_BUILD_TESTS=OFF -DVESTARA_BUILD_DESKTOP=OFF)
if [ "$micro" = 1 ]; then flags+=(-DVESTARA_BUILD_BENCH=ON); fi
cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
targets=(vestara)
if [ "$micro" = 1 ]; then targets+=(vestara_stages_bench vestara_adversarial_bench); fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null

# page <name> <make_page.py arguments>...: generates $pages/<name>.mht unless it exists.
page() {
    local name=$1
    shift
    [ -s "$pages/$name.mht" ] || python3 "$root/bench/make_page.py" "$@" --mht "$pages/$name.mht"
}
# hostile <name> <piece> <bytes>: an HTML file of the piece repeated to about that size.
hostile() {
    [ -s "$pages/$1.html" ] || python3 -c 'import sys
piece, size = sys.argv[2], int(sys.argv[3])
open(sys.argv[1], "w").write(piece * (size // len(piece)))' "$pages/$1.html" "$2" "$3"
}
echo "Generating pages in $pages ..."
page real-20 --seed 24 --grants 20 --padding 2000000
page real-200 --seed 25 --grants 200 --padding 2000000
page dense-100mb --seed 26 --dense --rows 8 --target-size 95000000
hostile only-lt-100mb '<' 100000000
hostile tiny-runs-50mb 'x<b>' 50000000
hostile short-runs-50mb '<td>1,200</td>' 50000000
hostile deep-nesting-50mb '<div>x' 50000000
hostile references-50mb '&amp&nbsp&#38&#x26 ' 50000000

status=0
python3 - "$build/vestara" "$work/out.xlsx" "$runs" \
    "$pages"/real-20.mht "$pages"/real-200.mht "$pages"/dense-100mb.mht \
    "$pages"/only-lt-100mb.html "$pages"/tiny-runs-50mb.html "$pages"/short-runs-50mb.html \
    "$pages"/deep-nesting-50mb.html "$pages"/references-50mb.html <<'PY' || status=$?
import os, statistics, subprocess, sys

exe, out, runs, paths = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]

def run(argv):
    """CPU seconds (user + system) and peak resident KiB of one whole process."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    if argv[0] == exe and os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss

print(f"\n{'page':<18} {'size_MB':>8} {'cpu_ms':>8} {'cat_ms':>7} {'x_cat':>6} "
      f"{'gzip_ms':>8} {'x_gzip':>6} {'peak_MB':>8} {'x_size':>6}  verdict")
missed = False
for path in paths:
    name = os.path.basename(path).rsplit(".", 1)[0]
    size = os.path.getsize(path)
    dense = name == "dense-100mb"
    tool, cat, gzip = [exe, path, out], ["cat", path], ["gzip", "-1", "-c", path]
    floors = [cat, gzip] if dense else [cat]
    for argv in [tool] + floors:
        run(argv)  # warm the page cache and the programs
    # Each round runs the tool and its floors in turn, so that the ratios are taken pair by
    # pair while the machine's speed drifts.
    rounds = [[run(argv) for argv in [tool] + floors] for _ in range(runs)]
    cpu = statistics.median(r[0][0] for r in rounds)
    cat_cpu = statistics.median(r[1][0] for r in rounds)
    ratio = statistics.median(r[0][0] / max(r[1][0], 1e-6) for r in rounds)
    gzip_cpu = statistics.median(r[2][0] for r in rounds) if dense else float("nan")
    gzip_ratio = (statistics.median(r[0][0] / max(r[2][0], 1e-6) for r in rounds)
                  if dense else float("nan"))
    peak = max(r[0][1] for r in rounds) * 1024
    notes = []
    if name == "real-20" and ratio > 1.5:
        notes.append("MISS: cpu > 1.5x cat")
    if dense and gzip_ratio > 0.7:
        notes.append("MISS: cpu > 0.7x gzip -1")
    if dense and peak >= 1.5 * size:
        notes.append("MISS: peak >= 1.5x file")
    # Below 10 MB the process's own floor (code and libraries) outweighs the page.
    if size >= 10_000_000 and peak >= 2 * size:
        notes.append("MISS: peak >= 2x file")
    missed = missed or bool(notes)
    print(f"{name:<18} {size / 1e6:8.1f} {cpu * 1e3:8.1f} {cat_cpu * 1e3:7.1f} {ratio:6.2f} "
          f"{gzip_cpu * 1e3:8.1f} {gzip_ratio:6.2f} {peak / 2**20:8.1f} {peak / size:6.2f}  "
          + ("; ".join(notes) or "ok"), flush=True)
sys.exit(1 if missed else 0)
PY

if [ "$micro" = 1 ]; then
    echo
    "$build/bench/vestara_stages_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true
    "$build/bench/vestara_adversarial_bench" --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true
fi
exit $status
