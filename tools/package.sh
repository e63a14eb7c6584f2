#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages people install, from one source tarball of the working tree:
#   - the Debian packages vestara and vestara-desktop, with dpkg-buildpackage (debian/),
#   - the RPM packages vestara and vestara-desktop, with rpmbuild (packaging/rpm/vestara.rpmspec).
# The tests are not run inside the package builds (the test suite runs them once).
# The RPMs built here carry this machine's library versions and are for checking the build recipe;
# RPM distributions build them from the same tarball with their own libraries.
#
# Usage: tools/package.sh OUTDIR    (writes the two .deb and the two .rpm files into OUTDIR)
# Needs: dpkg-dev, debhelper, fakeroot, rpm, and the build dependencies of debian/control.
set -euo pipefail
if [ $# != 1 ]; then
    echo "usage: tools/package.sh OUTDIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

# One version everywhere: the build, the Debian changelog and the RPM build recipe.
version=$(sed -n 's/^project(vestara VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
rpm_version=$(sed -n 's/^Version: *//p' "$root/packaging/rpm/vestara.rpmspec")
if [ -z "$version" ] || [ "$deb_version" != "$version" ] || [ "$rpm_version" != "$version" ]; then
    echo "package: versions differ: CMakeLists.txt '$version', debian/changelog '$deb_version'," \
         "packaging/rpm/vestara.rpmspec '$rpm_version'" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The source tarball: every file git tracks or would track (ignored ones left out), as it
# stands in the working tree, under vestara-<version>/.
name="vestara-$version"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --create --null --files-from=- --sort=name --owner=0 --group=0 --numeric-owner \
        --mtime="@$(git log -1 --format=%ct)" --transform="s,^,$name/," --gzip \
        --file="$work/$name.tar.gz")

jobs="parallel=$(nproc)"

# Debian: built in a tree unpacked from the tarball; the .debs land beside it.
mkdir "$work/deb"
tar -xzf "$work/$name.tar.gz" -C "$work/deb"
(cd "$work/deb/$name" &&
    DEB_BUILD_OPTIONS="nocheck $jobs ${DEB_BUILD_OPTIONS:-}" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -b -us -uc)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
cp "$work/deb/vestara_${version}_$arch.deb" "$work/deb/vestara-desktop_${version}_$arch.deb" "$out/"

# RPM: the build recipe from the tarball's tree, the tarball as Source0. --nodeps: the build
# dependencies are named as RPM distributions name them, and here they are Debian packages.
mkdir -p "$work/rpm/SOURCES"
cp "$work/$name.tar.gz" "$work/rpm/SOURCES/"
# Debian's rpm runs brp-compress, which needs bash, with sh: the manual page would stay
# uncompressed.
rpmbuild -bb --nodeps --without tests \
    --define "_topdir $work/rpm" \
    --define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}" \
    --define "_smp_mflags -j$(nproc)" \
    "$work/deb/$name/packaging/rpm/vestara.rpmspec"
cp "$work"/rpm/RPMS/*/vestara-"$version"-*.rpm "$work"/rpm/RPMS/*/vestara-desktop-"$version"-*.rpm "$out/"
ls -l "$out"
