#!/usr/bin/env bash
# Installs what the build needs, builds vestara and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTARA_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# Each fuzz target for a short bounded time (ASan + UBSan, clang), after replaying the
# kept crash inputs.
bash tools/fuzz-smoke.sh

# The whole test suite again under AddressSanitizer and UndefinedBehaviorSanitizer (GCC).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTARA_SANITIZE=ON -DVESTARA_WERROR=ON
cmake --build build-asan -j"$(nproc)"
LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
