#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang (ASan + UBSan), replays every kept crash input
# under fuzz/regressions/<target>/, then fuzzes each target for a bounded time from its
# seed corpus.
#   FUZZ_SECONDS    time per target (default 60)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(fuzz_loader fuzz_texts fuzz_pipeline)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTARA_BUILD_FUZZ=ON -DVESTARA_BUILD_TESTS=OFF -DVESTARA_BUILD_DESKTOP=OFF -DVESTARA_WERROR=ON
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
for t in "${targets[@]}"; do
    bin="$build/fuzz/$t"
    ok=1
    if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
        echo "== $t: replaying fuzz/regressions/$t"
        # Given files rather than folders, libFuzzer runs each input once.
        if ! "$bin" -rss_limit_mb=2048 -timeout=10 "fuzz/regressions/$t"/*; then
            ok=0
        fi
    fi
    echo "== $t: fuzzing for ${seconds}s"
    mkdir -p "$scratch/$t/corpus"
    # Seeds: the saved pages the tests use, plus a target's own hand-made inputs.
    seeds=(examples src/page/testdata src/extract/testdata src/app/testdata src/app/testdata/desktop)
    if [ -d "fuzz/corpus/$t" ]; then seeds+=("fuzz/corpus/$t"); fi
    if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -dict=fuzz/vestara.dict -artifact_prefix="$scratch/$t/" -print_final_stats=1 \
        "$scratch/$t/corpus" "${seeds[@]}" >"$scratch/$t/log" 2>&1; then
        ok=0
        tail -n 80 "$scratch/$t/log"
        for a in "$scratch/$t"/crash-* "$scratch/$t"/leak-* "$scratch/$t"/timeout-* \
            "$scratch/$t"/oom-*; do
            [ -e "$a" ] && echo "input $(basename "$a") (base64): $(base64 -w0 "$a")"
        done
    else
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$scratch/$t/log" || true
        grep -E ' (cov|ft): ' "$scratch/$t/log" | tail -n 1 || true
    fi
    if [ "$ok" = 1 ]; then
        passed=$((passed + 1))
    else
        echo "== $t: FAILED"
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
