#!/usr/bin/env bash
# Whole-process timings of the release build: generates portal pages of 1, 10 and 100 MB
# and a typical 2 MB page (few grants, heavy scripts) as MHT archives, runs
# `vestara page.mht out.xlsx` on each several times and prints the median wall time and
# the peak resident memory. With --micro it also builds and runs the step benchmarks.
#
#   bench/run.sh [--micro]        RUNS=<n> (default 5), BUILD_DIR=<dir> (default build-release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
runs=${RUNS:-5}
micro=0
if [ "${1:-}" = "--micro" ]; then micro=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-DCMAKE_BUILD_TYPE=Release -DVESTARA_BUILD_TESTS=OFF -DVESTARA_BUILD_DESKTOP=OFF)
if [ "$micro" = 1 ]; then flags+=(-DVESTARA_BUILD_BENCH=ON); fi
cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
targets=(vestara)
if [ "$micro" = 1 ]; then targets+=(vestara_stages_bench vestara_adversarial_bench); fi
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
exe=$build/vestara

gen="python3 $root/bench/make_page.py"
echo "Generating pages in $work ..."
$gen --seed 21 --target-size 1000000 --mht "$work/page-1mb.mht"
$gen --seed 22 --target-size 10000000 --mht "$work/page-10mb.mht"
$gen --seed 23 --target-size 100000000 --mht "$work/page-100mb.mht"
$gen --seed 24 --grants 8 --padding 2000000 --mht "$work/typical-2mb.mht"

# measure <page>: "<median wall ms> <median cpu ms> <peak KiB>" over $runs runs of
# `vestara <page> out.xlsx`. CPU time (user + system) is the steadier figure on a busy
# machine; the wall time comes from hyperfine when it is installed.
measure() {
    local page=$1 out=$work/out.xlsx i
    "$exe" "$page" "$out" >/dev/null  # warm the page cache
    : >"$work/runs.txt"
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -f '%e %U %S %M' -a -o "$work/runs.txt" "$exe" "$page" "$out" >/dev/null
    done
    local hyper=none
    if command -v hyperfine >/dev/null; then
        hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/h.json" \
            "$exe $page $out" >/dev/null 2>&1
        hyper=$work/h.json
    fi
    python3 - "$work/runs.txt" "$hyper" <<'PY'
import json, statistics, sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
wall = statistics.median(float(r[0]) for r in rows) * 1000
if sys.argv[2] != "none":
    wall = json.load(open(sys.argv[2]))["results"][0]["median"] * 1000
cpu = statistics.median(float(r[1]) + float(r[2]) for r in rows) * 1000
print(f"{wall:.1f} {cpu:.1f} {max(int(r[3]) for r in rows)}")
PY
}

status=0
printf '\n%-12s %8s %9s %8s %9s %8s %6s  %s\n' page size_MB wall_ms cpu_ms cpu_MB/s peak_MB xsize verdict
for name in typical-2mb page-1mb page-10mb page-100mb; do
    page=$work/$name.mht
    bytes=$(stat -c %s "$page")
    read -r wall cpu kb < <(measure "$page")
    line=$(python3 - "$name" "$bytes" "$wall" "$cpu" "$kb" <<'PY'
import sys
name, size, wall, cpu, kb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
ratio = kb * 1024 / size
notes = []
if name == "typical-2mb" and wall >= 30:
    notes.append("MISS: wall >= 30 ms")
if name == "page-100mb":
    if wall >= 1500:
        notes.append("MISS: wall >= 1.5 s")
    if ratio >= 4:
        notes.append("MISS: peak >= 4x file")
print(f"{size/1e6:8.1f} {wall:9.1f} {cpu:8.1f} {size/1e6/max(cpu, 0.1)*1000:9.1f} {kb/1024:8.1f} {ratio:6.2f}  "
      + ("; ".join(notes) if notes else "ok"))
PY
)
    printf '%-12s %s\n' "$name" "$line"
    case $line in *MISS*) status=1 ;; esac
done

if [ "$micro" = 1 ]; then
    echo
    "$build/bench/vestara_stages_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true
    "$build/bench/vestara_adversarial_bench" --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true
fi
exit $status
