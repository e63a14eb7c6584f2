#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Regenerates the pictures of the desktop dialogs in docs/ under a virtual X server with a
# window manager, so that they show the window frames and title bars.
# Usage: tools/screenshots.sh [build folder]   (default: build-desktop)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-desktop}
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target desktop_test -j2
mkdir -p docs
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY LC_ALL=C.UTF-8 VESTARA_SCREENSHOT_DIR="$PWD/docs" \
    xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
        openbox & wm=$!
        sleep 1
        "$0" --gtest_filter="DesktopScreenshots.*"
        status=$?
        kill $wm
        exit $status' "$build/desktop_test"
ls -l docs/desktop-*.png
