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

# median_ms <page>: median wall time of `vestara <page> out.xlsx` in milliseconds.
median_ms() {
    local page=$1 out=$work/out.xlsx
    if command -v hyperfine >/dev/null; then
        hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/h.json" \
            "$exe $page $out" >/dev/null
        python3 -c 'import json,sys; print(f"{json.load(open(sys.argv[1]))["results"][0]["median"]*1000:.1f}")' \
            "$work/h.json"
    else
        "$exe" "$page" "$out" >/dev/null
        local times=() i t0 t1
        for ((i = 0; i < runs; i++)); do
            t0=$(date +%s%N)
            "$exe" "$page" "$out" >/dev/null
            t1=$(date +%s%N)
            times+=($(((t1 - t0) / 1000)))
        done
        printf '%s\n' "${times[@]}" | sort -n |
            awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.1f\n", m/1000}'
    fi
}

# peak_kb <page>: maximum resident set size of one run, in KiB.
peak_kb() {
    /usr/bin/time -v "$exe" "$1" "$work/out.xlsx" 2>"$work/time.txt" >/dev/null
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

status=0
printf '\n%-16s %10s %12s %10s %12s %8s  %s\n' page size_MB median_ms MB/s peak_MB xsize verdict
for name in typical-2mb page-1mb page-10mb page-100mb; do
    page=$work/$name.mht
    bytes=$(stat -c %s "$page")
    ms=$(median_ms "$page")
    kb=$(peak_kb "$page")
    verdict=$(python3 - "$name" "$bytes" "$ms" "$kb" <<'PY'
import sys
name, size, ms, kb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
ratio = kb * 1024 / size
notes = []
if name == "typical-2mb" and ms >= 30:
    notes.append("MISS: >= 30 ms")
if name == "page-100mb":
    if ms >= 1500:
        notes.append("MISS: >= 1.5 s")
    if ratio >= 4:
        notes.append("MISS: peak >= 4x file")
print(f"{size/1e6:10.1f} {ms:12.1f} {size/1e6/(ms/1000):10.1f} {kb/1024:12.1f} {ratio:8.2f}  "
      + ("; ".join(notes) if notes else "ok"))
PY
)
    printf '%-16s %s\n' "$name" "$verdict"
    case $verdict in *MISS*) status=1 ;; esac
done

if [ "$micro" = 1 ]; then
    echo
    "$build/bench/vestara_stages_bench" --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true
    "$build/bench/vestara_adversarial_bench" --benchmark_repetitions=3 \
        --benchmark_report_aggregates_only=true
fi
exit $status
