#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process figures of the program as the Debian package builds it, on saved pages: the
# repository's example page (4 grants in 16 kB, where start-up is most of the run), a
# real page of 20 grants in about 2 MB of portal markup and scripts, one of 200 grants, the
# same 200-grant archive relabelled windows-1252, a dense 100 MB archive of about 80,000
# grants, and hostile pages. Each run of `vestara <page> out.xlsx` is paired with a run of
# `cat <page>`, the floor for reading the file; the dense archive also with a run of
# `gzip -1 <page>`, which reads it and compresses it once; the windows-1252 page with a run
# of its UTF-8 twin. The table gives the median CPU time (user + system), the median of the
# per-pair ratios to cat (and to gzip -1, and to the twin), and the peak resident memory
# with its ratio to the file size. Targets, marked MISS when not met: the 20-grant page at
# most 1.5 times cat's CPU; the dense archive at most 0.5 times the CPU of gzip -1 and a
# peak under 1.5 times the file; the windows-1252 page at most 1.3 times its twin; a peak
# under twice the file for every other page of 10 MB or more. With BASELINE set, each round
# also runs that executable on the page, and the column x_base gives the median per-pair
# ratio to it, a MISS above 1.03. With --micro it also builds and runs the step benchmarks.
#
# The build is the package's: dpkg-buildflags with the options debian/rules gives it (all
# the hardening, assertions off), the preprocessor flags added to the compiler's as
# debhelper adds them, build type None, and the C++ runtime as a shared library.
#
#   bench/run.sh [--micro]   RUNS=<n> rounds for a page of 10 MB or more (default 5; a
#                            smaller page, which takes milliseconds, gets 8 times as many),
#                            BUILD_DIR=<dir> (default build-pkg),
#                            VESTARA=<executable> (times it instead of building),
#                            BASELINE=<executable> (pairs each run with it),
#                            PAGES_DIR=<dir> (keeps the generated pages between calls),
#                            ONLY=<name>,<name>... (times only those pages: real-20, ...)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-pkg}
runs=${RUNS:-5}
micro=0
if [ "${1:-}" = "--micro" ]; then micro=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pages=${PAGES_DIR:-$work}
mkdir -p "$pages"

if [ -n "${VESTARA:-}" ] && [ "$micro" = 0 ]; then
    exe=$VESTARA
else
    if ! command -v dpkg-buildflags >/dev/null; then
        echo "bench/run.sh: needs dpkg-buildflags (Debian package dpkg-dev) for the package's flags" >&2
        exit 2
    fi
    flags() {
        DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CPPFLAGS_MAINT_APPEND=-DNDEBUG \
            dpkg-buildflags --get "$1"
    }
    cppflags=$(flags CPPFLAGS)
    ldflags=$(flags LDFLAGS)
    config=(-DCMAKE_BUILD_TYPE=None -DVESTARA_STATIC_CXX_RUNTIME=OFF
        "-DCMAKE_C_FLAGS=$(flags CFLAGS) $cppflags" "-DCMAKE_CXX_FLAGS=$(flags CXXFLAGS) $cppflags"
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
        "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags"
        -DVESTARA_BUILD_TESTS=OFF -DVESTARA_BUILD_DESKTOP=OFF)
    if [ "$micro" = 1 ]; then config+=(-DVESTARA_BUILD_BENCH=ON); fi
    cmake -S "$root" -B "$build" "${config[@]}" >/dev/null
    targets=(vestara)
    if [ "$micro" = 1 ]; then targets+=(vestara_stages_bench vestara_adversarial_bench); fi
    cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
    exe=${VESTARA:-$build/vestara}
fi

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
cp "$root/examples/rsu-page.mht" "$pages/example.mht"
page real-20 --seed 24 --grants 20 --padding 2000000
page real-200 --seed 25 --grants 200 --padding 2000000
# The same bytes, the page's part labelled windows-1252: the page is then read through ICU.
[ -s "$pages/real-200-cp1252.mht" ] ||
    sed '0,/^Content-Type: text\/html; charset="utf-8"/s//Content-Type: text\/html; charset="windows-1252"/' \
        "$pages/real-200.mht" >"$pages/real-200-cp1252.mht"
page dense-100mb --seed 26 --dense --rows 8 --target-size 95000000
hostile only-lt-100mb '<' 100000000
hostile tiny-runs-50mb 'x<b>' 50000000
hostile short-runs-50mb '<td>1,200</td>' 50000000
hostile deep-nesting-50mb '<div>x' 50000000
hostile references-50mb '&amp&nbsp&#38&#x26 ' 50000000

status=0
python3 - "$exe" "${BASELINE:-}" "$work/out.xlsx" "$runs" "${ONLY:-}" \
    "$pages"/example.mht "$pages"/real-20.mht "$pages"/real-200.mht "$pages"/real-200-cp1252.mht \
    "$pages"/dense-100mb.mht "$pages"/only-lt-100mb.html "$pages"/tiny-runs-50mb.html \
    "$pages"/short-runs-50mb.html "$pages"/deep-nesting-50mb.html \
    "$pages"/references-50mb.html <<'PY' || status=$?
import os, statistics, subprocess, sys

exe, baseline, out, runs, only, paths = (sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]),
                                         sys.argv[5], sys.argv[6:])

def run(argv):
    """CPU seconds (user + system) and peak resident KiB of one whole process."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    if argv[0] in (exe, baseline) and os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"{' '.join(argv)} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss

def median_ratio(rounds, i):
    return statistics.median(r[0][0] / max(r[i][0], 1e-6) for r in rounds)

nan = float("nan")
print(f"\n{'page':<18} {'size_MB':>8} {'cpu_ms':>8} {'cat_ms':>7} {'x_cat':>6} {'x_gzip':>6} "
      f"{'x_twin':>6} {'x_base':>6} {'peak_MB':>8} {'x_size':>6}  verdict")
missed = False
for path in paths:
    name = os.path.basename(path).rsplit(".", 1)[0]
    if only and name not in only.split(","):
        continue
    size = os.path.getsize(path)
    tool = [exe, path, out]
    # The yardsticks of this page, each run once a round after the tool.
    others = {"cat": ["cat", path]}
    if name == "dense-100mb":
        others["gzip"] = ["gzip", "-1", "-c", path]
    if name.endswith("-cp1252"):
        others["twin"] = [exe, path.replace("-cp1252", ""), out]
    if baseline:
        others["base"] = [baseline, path, out]
    commands = [tool] + list(others.values())
    for argv in commands:
        run(argv)  # warm the page cache and the programs
    # Each round runs the tool and its yardsticks in turn, so that the ratios are taken pair
    # by pair while the machine's speed drifts.
    rounds = [[run(argv) for argv in commands] for _ in range(runs if size >= 10_000_000 else 8 * runs)]
    ratio = {k: median_ratio(rounds, i + 1) for i, k in enumerate(others)}
    cpu = statistics.median(r[0][0] for r in rounds)
    cat_cpu = statistics.median(r[1][0] for r in rounds)
    peak = max(r[0][1] for r in rounds) * 1024
    notes = []
    if name == "real-20" and ratio["cat"] > 1.5:
        notes.append("MISS: cpu > 1.5x cat")
    if ratio.get("gzip", 0) > 0.5:
        notes.append("MISS: cpu > 0.5x gzip -1")
    if ratio.get("twin", 0) > 1.3:
        notes.append("MISS: cpu > 1.3x the UTF-8 twin")
    if ratio.get("base", 0) > 1.03:
        notes.append("MISS: cpu > 1.03x the baseline")
    if name == "dense-100mb" and peak >= 1.5 * size:
        notes.append("MISS: peak >= 1.5x file")
    # Below 10 MB the process's own floor (code and libraries) outweighs the page.
    if size >= 10_000_000 and peak >= 2 * size:
        notes.append("MISS: peak >= 2x file")
    missed = missed or bool(notes)
    print(f"{name:<18} {size / 1e6:8.1f} {cpu * 1e3:8.1f} {cat_cpu * 1e3:7.1f} {ratio['cat']:6.2f} "
          f"{ratio.get('gzip', nan):6.2f} {ratio.get('twin', nan):6.2f} {ratio.get('base', nan):6.2f} "
          f"{peak / 2**20:8.1f} {peak / size:6.2f}  " + ("; ".join(notes) or "ok"), flush=True)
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
