#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the packages people install, from one source tarball of the tracked files of the
# working tree:
#   - the Debian source package (.dsc, the orig tarball, the debian tarball) and the binary
#     packages vestara and vestara-desktop, with dpkg-buildpackage (debian/),
#   - the RPM packages vestara and vestara-desktop, with rpmbuild (the build recipe in packaging/rpm/).
# The tests are not run inside the package builds (the test suite runs them once).
# The RPMs built here carry this machine's library versions and are for checking the build recipe;
# RPM distributions build them from the same tarball with their own libraries.
#
# Usage: tools/package.sh OUTDIR
#   writes into OUTDIR: vestara_<version>.dsc, vestara_<version>.orig.tar.gz,
#   vestara_<version>-<revision>.debian.tar.xz, the two .deb and the two .rpm files
# Needs: dpkg-dev, debhelper, fakeroot, rpm, and the build dependencies of debian/control.
set -euo pipefail
if [ $# != 1 ]; then
    echo "usage: tools/package.sh OUTDIR" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

# One upstream version everywhere: the build, the Debian changelog (before its revision)
# and the RPM build recipe.
version=$(sed -n 's/^project(vestara VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
rpm_version=$(sed -n 's/^Version: *//p' "$root/packaging/rpm/vestara.spec")
if [ -z "$version" ] || [ "${deb_version%-*}" != "$version" ] || [ "$rpm_version" != "$version" ]; then
    echo "package: versions differ: CMakeLists.txt '$version', debian/changelog '$deb_version'," \
         "the RPM build recipe '$rpm_version'" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The source tarball: the files git tracks, as they stand in the working tree, under
# vestara-<version>/. Untracked files stay out, ignored or not, and so does debian/: the
# Debian packaging comes as the source package's own debian tarball.
name="vestara-$version"
tracked() {  # pathspec...: the tracked files that are there, NUL-separated
    (cd "$root" && git ls-files -z --cached -- "$@" |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done)
}
tracked . ':(exclude)debian' |
    (cd "$root" && tar --create --null --files-from=- --sort=name --owner=0 --group=0 \
        --numeric-owner --mtime="@$(git log -1 --format=%ct)" --transform="s,^,$name/,") |
    gzip -n -9 > "$work/$name.tar.gz"

jobs="parallel=$(nproc)"

# Debian: the tarball is the orig tarball of a 3.0 (quilt) source package; the source
# package and the .debs are built in a tree unpacked from it and land beside it.
mkdir "$work/deb"
cp "$work/$name.tar.gz" "$work/deb/vestara_$version.orig.tar.gz"
tar -xzf "$work/$name.tar.gz" -C "$work/deb"
tracked debian | (cd "$root" && tar --create --null --files-from=-) | tar -x -C "$work/deb/$name"
(cd "$work/deb/$name" &&
    DEB_BUILD_OPTIONS="nocheck $jobs ${DEB_BUILD_OPTIONS:-}" DEB_BUILD_PROFILES=nocheck \
        dpkg-buildpackage -us -uc)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
debian_tarball=$(cd "$work/deb" && ls "vestara_$deb_version".debian.tar.*)
cp "$work/deb/vestara_$deb_version.dsc" "$work/deb/vestara_$version.orig.tar.gz" \
    "$work/deb/$debian_tarball" \
    "$work/deb/vestara_${deb_version}_$arch.deb" "$work/deb/vestara-desktop_${deb_version}_$arch.deb" \
    "$out/"

# RPM: the build recipe from the tarball's tree, the tarball as Source0. --nodeps: the build
# dependencies are named as RPM distributions name them, and here they are Debian packages.
mkdir -p "$work/rpm/SOURCES"
cp "$work/$name.tar.gz" "$work/rpm/SOURCES/"
# Fedora's CMake macros (its cmake-rpm-macros package), for an rpm that lacks them, as
# Debian's does.
macros=()
if [ -z "$(rpm --eval '%{?cmake:yes}')" ]; then
    cat > "$work/rpm/macros.cmake" <<'MACROS'
%_vpath_srcdir .
%_vpath_builddir %{_vendor}-%{_target_os}-build
%__cmake_builddir %{_vpath_builddir}
%__cmake /usr/bin/cmake
%__ctest /usr/bin/ctest
%cmake \
  %{set_build_flags} \
  %{__cmake} \\\
        -DCMAKE_C_FLAGS_RELEASE:STRING="-DNDEBUG" \\\
        -DCMAKE_CXX_FLAGS_RELEASE:STRING="-DNDEBUG" \\\
        -DCMAKE_VERBOSE_MAKEFILE:BOOL=ON \\\
        -DCMAKE_INSTALL_DO_STRIP:BOOL=OFF \\\
        -DCMAKE_INSTALL_PREFIX:PATH=%{_prefix} \\\
        -DINCLUDE_INSTALL_DIR:PATH=%{_includedir} \\\
        -DLIB_INSTALL_DIR:PATH=%{_libdir} \\\
        -DSYSCONF_INSTALL_DIR:PATH=%{_sysconfdir} \\\
        -DSHARE_INSTALL_PREFIX:PATH=%{_datadir} \\\
        -DBUILD_SHARED_LIBS:BOOL=ON \\\
        -S "%{_vpath_srcdir}" -B "%{__cmake_builddir}"
%cmake_build %{__cmake} --build "%{__cmake_builddir}" %{?_smp_mflags} --verbose
%cmake_install DESTDIR="%{buildroot}" %{__cmake} --install "%{__cmake_builddir}"
%ctest %{__ctest} --test-dir "%{__cmake_builddir}" --output-on-failure --force-new-ctest-process %{?_smp_mflags}
MACROS
    macros=(--load "$work/rpm/macros.cmake")
fi
# Debian's rpm runs brp-compress, which needs bash, with sh: the manual page would stay
# uncompressed.
rpmbuild -bb --nodeps --without tests "${macros[@]}" \
    --define "_topdir $work/rpm" \
    --define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}" \
    --define "_smp_mflags -j$(nproc)" \
    "$work/deb/$name/packaging/rpm/vestara.spec"
cp "$work"/rpm/RPMS/*/vestara-"$version"-*.rpm "$work"/rpm/RPMS/*/vestara-desktop-"$version"-*.rpm "$out/"
ls -l "$out"
