#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Reads workbooks written by the real executable back with independent readers:
# LibreOffice headless, Gnumeric's ssconvert, xlsx2csv, openpyxl, and SheetJS and ExcelJS
# from the npm registry (tools/check_readers.py says what each is checked for). The npm
# packages, pinned by tools/readers/package-lock.json, are installed outside the source and
# build folders.
#
#   tools/check-readers.sh [BUILD_DIR]    VESTARA_READERS_DIR=<dir> (default
#                                         ~/.cache/vestara-readers)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
readers=${VESTARA_READERS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vestara-readers}

mkdir -p "$readers"
if ! cmp -s "$root/tools/readers/package-lock.json" "$readers/package-lock.json" ||
   [ ! -d "$readers/node_modules" ]; then
    cp "$root/tools/readers/package.json" "$root/tools/readers/package-lock.json" "$readers/"
    (cd "$readers" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$root/tools/readers/read.js" "$readers/"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/tools/check_readers.py" "$build/vestara" "$readers" "$work"
