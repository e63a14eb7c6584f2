#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the packages that tools/package.sh wrote into OUTDIR, as a distribution's reviewers
# and a user of each would meet them: lintian on the source package and the .debs, rpmlint on
# the build recipe and the RPMs, the shared C++ runtime, the licences declared, the
# dependencies (no Qt for the command-line package) and provides, the folders the RPMs own,
# the AppStream metadata and the desktop file, the programs themselves run from each package
# unpacked alone and with its desktop package beside it, and, as root, the autopkgtest and
# the upgrade from the previous release in a throwaway chroot.
#
# Usage: tools/check-packages.sh OUTDIR
# Needs: lintian, rpmlint, rpm2cpio, cpio, appstream (appstreamcli), appstream-util,
# binutils, xvfb, x11-utils; as root, debootstrap and autopkgtest.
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

# Exactly one file for each package: its name, or nothing (and a failure).
one() {  # variable, pattern
    local files=("${@:2}")
    printf -v "$1" '%s' ""
    if [ "${#files[@]}" != 1 ] || [ ! -f "${files[0]}" ]; then
        fail "expected one file, found: ${files[*]}"
    else
        printf -v "$1" '%s' "${files[0]}"
    fi
}
one dsc "$out"/vestara_*.dsc
one deb "$out"/vestara_*.deb
one deb_desktop "$out"/vestara-desktop_*.deb
one rpm "$out"/vestara-[0-9]*.rpm
one rpm_desktop "$out"/vestara-desktop-[0-9]*.rpm
if [ -z "$deb" ] || [ -z "$deb_desktop" ] || [ -z "$rpm" ] || [ -z "$rpm_desktop" ]; then
    exit 1
fi
version=$(dpkg-deb -f "$deb" Version)

lintian --fail-on error,warning $dsc "$deb" "$deb_desktop" || fail "lintian found errors or warnings"
rpmlint -c "$root/packaging/rpm/rpmlint.toml" "$rpm" "$rpm_desktop" || fail "rpmlint found errors"
# The build recipe itself, as a reviewer lints it: rpmlint reads a recipe only under the file
# name that rpm gives recipes.
recipe="$root/packaging/rpm/vestara.spec"
if ! got=$(rpmlint -c "$root/packaging/rpm/rpmlint.toml" "$recipe" 2>&1) ||
        ! grep -q ' 1 specfiles checked; 0 errors, 0 warnings' <<<"$got"; then
    fail "rpmlint on the build recipe: $got"
fi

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

# The C++ runtime is the system's shared one, in the executable and in the desktop module:
# no package carries a copy of its own.
for tree in deb rpm; do
    binaries=("$scratch/$tree/usr/bin/vestara")
    while IFS= read -r -d '' module; do binaries+=("$module"); done < \
        <(find "$scratch/$tree" -name libvestara_desktop.so -print0)
    [ "${#binaries[@]}" = 2 ] || fail "$tree: no desktop module"
    for binary in "${binaries[@]}"; do
        needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
        if ! grep -qw 'libstdc++\.so\.6' <<<"$needed"; then
            fail "$tree: ${binary#"$scratch/$tree"} does not load the shared C++ runtime (NEEDED: $needed)"
        fi
    done
done

# The desktop module is loaded by its path: no package provides it as a library.
provides=$(rpm -qp --provides "$rpm" "$rpm_desktop")
if grep -q '\.so' <<<"$provides"; then
    fail "the RPMs provide libraries: $(grep '\.so' <<<"$provides" | tr '\n' ' ')"
fi

# Every licence declared. Each source file names its licence in its SPDX line, and a table
# generated from outside data names the data's licence beside the program's. The installed
# debian/copyright has, for every file whose licence is not the program's alone and for the
# metainfo, a Files stanza with that licence, and the text of each licence; the RPMs'
# License tags name each licence of what they hold.
problems=$(python3 - "$root" "$scratch/deb/usr/share/doc/vestara/copyright" \
    "$(rpm -qp --qf '%{LICENSE}' "$rpm")" "$(rpm -qp --qf '%{LICENSE}' "$rpm_desktop")" <<'PYTHON'
import fnmatch, glob, os, re, sys

root, copyright, rpm_license, rpm_desktop_license = sys.argv[1:5]


def ids(expression):
    return set(re.split(r"\s+(?:and|or|AND|OR)\s+", expression.strip()))


paragraphs = []
for block in re.split(r"\n[ \t]*\n", open(copyright, encoding="utf-8").read()):
    fields, key = {}, None
    for line in block.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.lower()
            fields[key] = value.strip()
    paragraphs.append(fields)
texts = {p["license"].split("\n")[0].strip() for p in paragraphs
         if "license" in p and "files" not in p and "format" not in p}


def stanza_licence(path):
    licence = None
    for p in paragraphs:
        if "files" in p and any(fnmatch.fnmatchcase(path, pattern) for pattern in p["files"].split()):
            licence = p["license"].split("\n")[0].strip()
    return licence


problems, wanted = [], {}
for path in sorted(glob.glob(os.path.join(root, "src", "**", "*.*"), recursive=True)):
    if not path.endswith((".h", ".cpp")):
        continue
    relative = os.path.relpath(path, root)
    head = open(path, encoding="utf-8", errors="replace").read(2000)
    match = re.search(r"SPDX-License-Identifier: (.+)", head)
    if not match:
        continue
    licence = match.group(1).strip()
    if "GENERATED by tools/" in head and ids(licence) == {"Apache-2.0"}:
        problems.append(f"{relative}: generated from outside data, but its licence line names only Apache-2.0")
    if ids(licence) != {"Apache-2.0"}:
        wanted[relative] = licence
program = set().union({"Apache-2.0"}, *(ids(licence) for licence in wanted.values()))
desktop = set(program)
for path in sorted(glob.glob(os.path.join(root, "data", "*.metainfo.xml"))):
    licence = re.search(r"<metadata_license>(.*?)</metadata_license>", open(path).read()).group(1)
    wanted[os.path.relpath(path, root)] = licence
    desktop |= ids(licence)
for relative, licence in sorted(wanted.items()):
    declared = stanza_licence(relative)
    if declared is None or ids(declared) != ids(licence):
        problems.append(f"debian/copyright: {relative} is {licence}, its Files stanza says {declared}")
    for name in sorted(ids(licence) - texts):
        problems.append(f"debian/copyright: no License paragraph with the text of {name}")
for package, tag, needed in (("vestara", rpm_license, program), ("vestara-desktop", rpm_desktop_license, desktop)):
    if ids(tag) != needed:
        problems.append(f"{package}.rpm License: {tag}, its files are {' AND '.join(sorted(needed))}")
print("\n".join(problems))
PYTHON
)
if [ -n "$problems" ]; then
    while IFS= read -r line; do fail "$line"; done <<<"$problems"
fi

# One id: the AppStream metadata passes both validators (appstreamcli, and appstream-util as
# Fedora runs it), and its id names the only desktop file, the metadata's launchable and
# the desktop file the program's windows name.
for tree in deb rpm; do
    metainfo=$(find "$scratch/$tree/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null | head -n 1)
    if [ -z "$metainfo" ]; then
        fail "$tree: no AppStream metadata"
        continue
    fi
    got=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "$tree: appstreamcli: $got"
    got=$(appstream-util validate-relax --nonet "$metainfo" 2>&1) || fail "$tree: appstream-util: $got"
    id=$(sed -n 's|^ *<id>\(.*\)</id>$|\1|p' "$metainfo" | head -n 1)
    launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
    desktop_files=$(cd "$scratch/$tree/usr/share/applications" && ls)
    if [ "$desktop_files" != "$id.desktop" ] || [ "$launchable" != "$id.desktop" ]; then
        fail "$tree: AppStream id '$id', launchable '$launchable', desktop files '$desktop_files'"
    fi
    module=$(find "$scratch/$tree" -name libvestara_desktop.so | head -n 1)
    if [ -n "$module" ] && ! strings -e l "$module" | grep -qx "$id"; then
        fail "$tree: the desktop module does not name the desktop file $id"
    fi
done

# As root, in a throwaway chroot made by debootstrap from this machine's apt sources, never
# on this machine's own root: the autopkgtest against the built packages (autopkgtest's
# chroot runner; its unshare runner needs user namespaces, which containers often lack), and
# the upgrade from the previous release's packages, built from the git history.
apt_sources() {  # codename: this machine's deb entries for the codename and its updates
    python3 - "$1" <<'PYTHON'
import glob, os, re, sys

codename = sys.argv[1]
entries = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if not os.path.exists(path):
        continue
    for line in open(path):
        words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
        if len(words) >= 4 and words[0] == "deb":
            entries.append((words[1], words[2], " ".join(words[3:])))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for stanza in re.split(r"\n[ \t]*\n", open(path).read()):
        fields = {}
        for line in stanza.splitlines():
            if ":" in line and not line.startswith(("#", " ", "\t")):
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.strip()
        if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
            for uri in fields.get("uris", "").split():
                for suite in fields.get("suites", "").split():
                    entries.append((uri, suite, fields.get("components", "")))
for uri, suite, components in entries:
    if suite == codename or suite.startswith(codename + "-"):
        print(f"deb {uri} {suite} {components}")
PYTHON
}
make_chroot() {  # folder
    local codename sources mirror
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    sources=$(apt_sources "$codename")
    mirror=$(awk -v suite="$codename" '$3 == suite {print $2; exit}' <<<"$sources")
    if [ -z "$mirror" ]; then
        fail "no apt source for $codename in /etc/apt/sources.list*"
        return 1
    fi
    debootstrap --variant=minbase "$codename" "$1" "$mirror" > "$1.log" 2>&1 ||
        { fail "debootstrap: $(tail -n 3 "$1.log")"; return 1; }
    echo "$sources" > "$1/etc/apt/sources.list"
}
# The release before this version: 0.2.0, released as main stood at this commit.
previous_release_commit=aeff6174adcffe92ffa8f51d0afdcc213c8e5a9d
previous_release() {  # folder: the .debs of the previous release, built from git
    local previous
    previous=$(dpkg-parsechangelog -l "$root/debian/changelog" -o1 -c1 -S Version)
    git -C "$root" cat-file -e "$previous_release_commit^{commit}" 2>/dev/null || return 1
    [ "$(git -C "$root" show "$previous_release_commit:debian/changelog" |
        dpkg-parsechangelog -l- -S Version)" = "$previous" ] || return 1
    mkdir -p "$1/src"
    git -C "$root" archive "$previous_release_commit" | tar -x -C "$1/src"
    (cd "$1/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -b -us -uc) > "$1/build.log" 2>&1 || return 1
    echo "$previous"
}
if [ "$(id -u)" != 0 ]; then
    fail "the autopkgtest and the upgrade run in a chroot, which needs root"
elif [ -z "$dsc" ] || [ ! -f "$root/debian/tests/control" ]; then
    fail "no autopkgtest: no source package, or no debian/tests/control"
elif started=$SECONDS && make_chroot "$scratch/chroot"; then
    cp -a "$scratch/chroot" "$scratch/upgrade"
    code=0
    autopkgtest --output-dir "$scratch/autopkgtest" "$dsc" "$deb" "$deb_desktop" \
        -- chroot "$scratch/chroot" > "$scratch/autopkgtest.log" 2>&1 || code=$?
    summary=$(cat "$scratch/autopkgtest/summary" 2>/dev/null || true)
    echo "check-packages: autopkgtest (status $code):"
    sed 's/^/    /' <<<"$summary"
    if [ "$code" != 0 ] || [ -z "$summary" ] || grep -qv ' PASS$' <<<"$summary"; then
        fail "autopkgtest: status $code: $(tail -n 20 "$scratch/autopkgtest.log")"
    fi
    # The upgrade: the previous release's packages, then these; only the new desktop file
    # is left.
    if [ "$(git -C "$root" rev-parse --is-shallow-repository 2>/dev/null)" != false ]; then
        # A shallow clone, or a tree outside git, lacks the previous release's sources.
        echo "check-packages: upgrade from the previous release skipped: no full git history"
    elif previous=$(previous_release "$scratch/previous"); then
        mkdir "$scratch/upgrade/tmp/old" "$scratch/upgrade/tmp/new"
        cp "$scratch"/previous/vestara_*.deb "$scratch"/previous/vestara-desktop_*.deb "$scratch/upgrade/tmp/old/"
        cp "$deb" "$deb_desktop" "$scratch/upgrade/tmp/new/"
        install="DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends"
        if ! chroot "$scratch/upgrade" sh -c "apt-get update && $install /tmp/old/*.deb &&
                ls /usr/share/applications > /tmp/before && $install /tmp/new/*.deb" \
                > "$scratch/upgrade.log" 2>&1; then
            fail "upgrade from $previous: $(tail -n 10 "$scratch/upgrade.log")"
        else
            before=$(cat "$scratch/upgrade/tmp/before")
            got=$(chroot "$scratch/upgrade" sh -c 'ls /usr/share/applications; dpkg-query -W -f "\${Version}" vestara-desktop')
            echo "check-packages: upgrade from $previous ($(tr '\n' ' ' <<<"$before")) to" \
                "$(tr '\n' ' ' <<<"$got")"
            if [ "$got" != "$(printf 'io.github.vestara.vestara.desktop\n%s' "$version")" ]; then
                fail "after the upgrade from $previous: $got"
            fi
        fi
    else
        fail "the previous release's packages could not be built from the git history"
    fi
    echo "check-packages: the chroot, the autopkgtest and the upgrade took $((SECONDS - started)) s"
fi

if [ "$status" = 0 ]; then
    echo "check-packages: $(basename "$dsc") $(basename "$deb") $(basename "$deb_desktop") $(basename "$rpm") $(basename "$rpm_desktop"): all checks passed"
fi
exit "$status"
