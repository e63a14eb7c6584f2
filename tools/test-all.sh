#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the build needs, builds vestara and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTARA_WERROR=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The workbooks read back by independent spreadsheet readers.
bash tools/check-readers.sh build

# Desktop integration: the software-centre metadata, the menu entry, and the PNG icons
# rendered from the SVG.
appstreamcli validate --no-net data/io.github.vestara.vestara.metainfo.xml
appstream-util validate-relax --nonet data/io.github.vestara.vestara.metainfo.xml
desktop-file-validate data/io.github.vestara.vestara.desktop
bash tools/gen-icons.sh --check

# Every source file names its licence.
bash tools/add-spdx.sh --check

# The Debian source and binary packages and the RPMs, built from a tarball of the tracked
# files: lintian, rpmlint, licences, the shared C++ runtime, dependencies, provides and file
# lists, the programs run from them, and (as root) the autopkgtest and the upgrade in a
# throwaway chroot.
rm -rf build-packages
bash tools/package.sh build-packages
bash tools/check-packages.sh build-packages

# The executable finds its desktop module from its own location under another binary
# folder, and with /proc hidden where the machine allows a mount namespace: without a
# display, that is the no-display line and status 2 (a missing module gives the usage line).
cmake -S . -B build-bindir -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTARA_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_BINDIR=libexec/vestara/bin
cmake --build build-bindir -j"$(nproc)"
prefix=$(mktemp -d)
cmake --install build-bindir --prefix "$prefix" > /dev/null
# Each in a Wayland session without a runtime folder too, with Qt's Wayland plugin present
# and hidden: exactly the one line.
check_no_display() {
    local status=0 err session
    for session in "" "XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-9"; do
        status=0
        err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE \
            -u XDG_RUNTIME_DIR $session "$@" 2>&1 >/dev/null) || status=$?
        if [ "$status" != 2 ] || [ "$err" != "vestara: cannot open a window: no display available" ]; then
            echo "no-display line ($session $*): status $status, $err" >&2
            exit 1
        fi
    done
}
installed="$prefix/libexec/vestara/bin/vestara"
check_no_display "$installed"
if unshare -m true 2>/dev/null; then
    check_no_display unshare -m sh -c "mount -t tmpfs none /proc && exec '$installed'"
    platforms=$(qtpaths6 --query QT_INSTALL_PLUGINS)/platforms
    without_wayland=$(mktemp -d)
    find "$platforms" -maxdepth 1 -name '*.so' ! -name 'libqwayland*' -exec cp {} "$without_wayland" \;
    check_no_display unshare -m sh -c "mount --bind '$without_wayland' '$platforms' && exec '$installed'"
    rm -rf "$without_wayland"
fi
rm -rf "$prefix"

# Each fuzz target for a short bounded time (ASan + UBSan, clang), after replaying the
# kept crash inputs.
bash tools/fuzz-smoke.sh

# The whole test suite again under AddressSanitizer and UndefinedBehaviorSanitizer (GCC).
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTARA_SANITIZE=ON -DVESTARA_WERROR=ON
cmake --build build-asan -j"$(nproc)"
LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
