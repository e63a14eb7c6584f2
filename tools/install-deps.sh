#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building and testing vestara need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    cmake g++ make pkg-config ca-certificates clang-14 libclang-rt-14-dev \
    libicu-dev libgtest-dev libgmock-dev libminizip-dev zlib1g-dev libacl1-dev libattr1-dev \
    libbenchmark-dev time hyperfine \
    python3 python3-openpyxl gnumeric xlsx2csv libreoffice-calc-nogui \
    qt6-base-dev qt6-qpa-plugins qt6-translations-l10n xvfb xauth imagemagick fonts-liberation locales \
    appstream desktop-file-utils lintian dpkg-dev file openbox \
    debhelper rpm rpmlint cpio librsvg2-bin x11-utils \
    appstream-util debootstrap autopkgtest
# The desktop tests: read through AT-SPI as a screen reader does, and without a display with
# Qt's Wayland plugin present (the tests hide it for the other half).
$SUDO apt-get install -y --no-install-recommends \
    at-spi2-core python3-pyatspi dbus dbus-x11 qt6-wayland
# SheetJS and ExcelJS, which tools/check-readers.sh reads workbooks with, come from npm.
if ! command -v npm >/dev/null; then
    $SUDO apt-get install -y --no-install-recommends nodejs npm
fi
# The desktop tests check that a German locale leaves the report unchanged.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
