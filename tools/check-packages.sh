#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the packages that tools/package.sh wrote into OUTDIR, as a user of each would meet
# them: lintian and rpmlint, the dependencies (no Qt for the command-line package), the
# folders the RPMs own, and the programs themselves run from each package unpacked alone
# and with its desktop package beside it.
#
# Usage: tools/check-packages.sh OUTDIR
set -euo pipefail
if [ $# != 1 ]; then
    echo "usage: tools/check-packages.sh OUTDIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "$1" && pwd)
status=0
fail() {
    echo "check-packages: $*" >&2
    status=1
}

# Exactly one file for each package.
one() {
    local files=("$@")
    if [ "${#files[@]}" != 1 ] || [ ! -f "${files[0]}" ]; then
        echo "check-packages: expected one file, found: ${files[*]}" >&2
        exit 1
    fi
    echo "${files[0]}"
}
deb=$(one "$out"/vestara_*.deb)
deb_desktop=$(one "$out"/vestara-desktop_*.deb)
rpm=$(one "$out"/vestara-[0-9]*.rpm)
rpm_desktop=$(one "$out"/vestara-desktop-[0-9]*.rpm)
version=$(dpkg-deb -f "$deb" Version)

lintian --fail-on error,warning "$deb" "$deb_desktop" || fail "lintian found errors or warnings"
rpmlint -c "$root/packaging/rpm/rpmlint.toml" "$rpm" "$rpm_desktop" || fail "rpmlint found errors"

# Dependencies: the command-line package pulls in no Qt and names the ICU it loads at run
# time; the desktop package needs the command-line package of its own version, and Qt.
expect_field() {  # what, text, pattern that must (+) or must not (-) match
    local what=$1 text=$2 sign=$3 pattern=$4
    if [ "$sign" = + ] && ! grep -qiE -- "$pattern" <<<"$text"; then
        fail "$what lacks /$pattern/: $text"
    elif [ "$sign" = - ] && grep -qiE -- "$pattern" <<<"$text"; then
        fail "$what has /$pattern/: $text"
    fi
}
depends=$(dpkg-deb -f "$deb" Depends)
expect_field "vestara.deb Depends" "$depends" - 'qt'
expect_field "vestara.deb Depends" "$depends" + '(^|, )libicu[0-9]+'
expect_field "vestara.deb Suggests" "$(dpkg-deb -f "$deb" Suggests)" + '^vestara-desktop$'
depends=$(dpkg-deb -f "$deb_desktop" Depends)
expect_field "vestara-desktop.deb Depends" "$depends" + "(^|, )vestara \\(= $version\\)(,|$)"
expect_field "vestara-desktop.deb Depends" "$depends" + '(^|, )libqt6widgets6'
for field in Breaks Replaces; do
    expect_field "vestara-desktop.deb $field" "$(dpkg-deb -f "$deb_desktop" "$field")" + \
        '^vestara \(<< 0\.2\.0~\)$'
done
requires=$(rpm -qpR "$rpm")
expect_field "vestara.rpm Requires" "$requires" - 'qt'
expect_field "vestara.rpm Requires" "$requires" + '^libicuuc\.so\.[0-9]+'
requires=$(rpm -qpR "$rpm_desktop")
expect_field "vestara-desktop.rpm Requires" "$requires" + \
    "^vestara\\(x86-64\\) = $(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm")\$"
expect_field "vestara-desktop.rpm Requires" "$requires" + '^libQt6Widgets\.so\.6'

# The RPMs own only folders of their own: none that other packages share, such as
# %{_libdir}, /usr/share/applications or the icon theme's. (/usr/lib/.build-id is rpm's
# own index of the binaries, which every package with binaries shares.)
for package in "$rpm" "$rpm_desktop"; do
    while read -r mode path; do
        case "$mode" in d*) ;; *) continue ;; esac
        if ! grep -qE '^(/usr/lib64/vestara|/usr/share/(doc|licenses)/vestara[^/]*|/usr/lib/\.build-id(/.*)?)$' \
                <<<"$path"; then
            fail "$(basename "$package") owns the shared folder $path"
        fi
    done < <(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$package")
done

# The programs, unpacked without installing: the command-line package alone runs a page
# and, asked for the desktop run, prints the usage line with status 1; with the desktop
# package beside it, the executable finds the module where the package put it (without a
# display: the no-display line, status 2).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
check_run() {  # name, tree
    local name=$1 tree=$2 got code
    code=0
    got=$("$tree/usr/bin/vestara" "$root/examples/rsu-page.mht" "$scratch/$name.xlsx" 2>&1) || code=$?
    if [ "$code" != 0 ] || [ ! -s "$scratch/$name.xlsx" ] || [ ! -s "$scratch/$name.csv" ]; then
        fail "$name: the sample page gave status $code: $got"
    fi
    code=0
    got=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tree/usr/bin/vestara" 2>/dev/null) ||
        code=$?
    if [ "$code" != 1 ] || [ "$got" != "Usage: vestara <input.html> <output.xlsx>" ]; then
        fail "$name alone, no arguments: status $code, output '$got'"
    fi
}
check_desktop_found() {  # name, tree
    local name=$1 tree=$2 err code=0
    err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$tree/usr/bin/vestara" 2>&1 >/dev/null) ||
        code=$?
    if [ "$code" != 2 ] || [ "$err" != "vestara: cannot open a window: no display available" ]; then
        fail "$name with its desktop package, no arguments: status $code, '$err'"
    fi
}
# The window icon: the first window shown under a virtual X server carries one, in the PNG sizes,
# with no icon installed on the system and no SVG plugin needed.
check_window_icon() {  # name, tree
    local name=$1 tree=$2 sizes
    sizes=$(XDG_DATA_DIRS=/nonexistent timeout 120 xvfb-run -a sh -c '
        "$0" >/dev/null 2>&1 &
        pid=$!
        id=
        for i in $(seq 1 200); do
            for w in $(xwininfo -root -children | awk "/\\(\"vestara\"/ {print \$1}"); do
                if xwininfo -id "$w" | grep -q "Map State: IsViewable"; then id=$w; fi
            done
            [ -n "$id" ] && break
            sleep 0.1
        done
        [ -n "$id" ] && xprop -len 10000000 -id "$id" _NET_WM_ICON | grep -o "Icon ([0-9]* x [0-9]*)"
        kill "$pid"' "$tree/usr/bin/vestara" | sort | tr '\n' ' ')
    if [ "$sizes" != "Icon (128 x 128) Icon (256 x 256) Icon (48 x 48) " ]; then
        fail "$name: the window's icon sizes are '$sizes'"
    fi
}

mkdir "$scratch/deb" "$scratch/rpm"
dpkg-deb -x "$deb" "$scratch/deb"
check_run vestara.deb "$scratch/deb"
dpkg-deb -x "$deb_desktop" "$scratch/deb"
check_desktop_found vestara.deb "$scratch/deb"
check_window_icon vestara-desktop.deb "$scratch/deb"
(cd "$scratch/rpm" && rpm2cpio "$rpm" | cpio -idm --quiet)
check_run vestara.rpm "$scratch/rpm"
(cd "$scratch/rpm" && rpm2cpio "$rpm_desktop" | cpio -idm --quiet)
check_desktop_found vestara.rpm "$scratch/rpm"

if [ "$status" = 0 ]; then
    echo "check-packages: $(basename "$deb") $(basename "$deb_desktop") $(basename "$rpm") $(basename "$rpm_desktop"): all checks passed"
fi
exit "$status"
