#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renders the application icon data/vestara.svg into the PNG sizes of the hicolor icon theme,
# data/icons/hicolor/<N>x<N>/apps/vestara.png, which are committed beside the SVG. Qt shows
# an SVG only through its SVG plugin, which the desktop module does not depend on, so the
# window icon and the menu entry on many desktops come from these.
#
# Usage: tools/gen-icons.sh           write the PNGs (needs rsvg-convert, librsvg2-bin)
#        tools/gen-icons.sh --check   fail if a committed PNG is missing or no longer shows
#                                     what the SVG draws (needs ImageMagick's compare)
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=(48 128 256)
check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    *) echo "usage: tools/gen-icons.sh [--check]" >&2; exit 2 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for n in "${sizes[@]}"; do
    png="data/icons/hicolor/${n}x${n}/apps/vestara.png"
    rsvg-convert --width "$n" --height "$n" --keep-aspect-ratio --format png \
        --output "$scratch/vestara.png" data/vestara.svg
    if [ "$check" = 0 ]; then
        mkdir -p "$(dirname "$png")"
        mv "$scratch/vestara.png" "$png"
        continue
    fi
    # Another librsvg may round the anti-aliased edges differently: a pixel counts as
    # changed when a channel moves by more than 2% of its range.
    if [ ! -f "$png" ]; then
        echo "gen-icons: $png is missing: run tools/gen-icons.sh" >&2
        status=1
    elif ! changed=$(compare -metric AE -fuzz 2% "$png" "$scratch/vestara.png" null: 2>&1) ||
         [ "$changed" != 0 ]; then
        echo "gen-icons: $png differs from data/vestara.svg ($changed pixels): run tools/gen-icons.sh" >&2
        status=1
    fi
done
exit "$status"
