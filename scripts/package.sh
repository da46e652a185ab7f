#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages kernpack, diskwatchd, libkernpack<soname
# version>, libkernpack-dev and python3-kernpack:
#   bash scripts/package.sh BUILD_DIR
#   WERROR=ON bash scripts/package.sh BUILD_DIR   warnings stop the build
#
# The packages install under /usr, while a build directory made for
# `cmake --install` uses /usr/local by default, and the unit's ExecStart
# follows the prefix. So the package gets a tree of its own,
# BUILD_DIR/deb-tree, configured for /usr with Debian's hardening flags;
# BUILD_DIR's own configuration is left alone. Only the installed targets
# are built there. The five .deb files land in BUILD_DIR; their paths are
# the last five lines printed, in that order.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
tree=$build/deb-tree

c_flags=""
cxx_flags=""
linker_flags=""
if command -v dpkg-buildflags >/dev/null 2>&1; then
    # Run from the source tree so that the file prefix map names it.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    cppflags=$(cd "$src" && dpkg-buildflags --get CPPFLAGS)
    c_flags="$cppflags $(cd "$src" && dpkg-buildflags --get CFLAGS)"
    cxx_flags="$cppflags $(cd "$src" && dpkg-buildflags --get CXXFLAGS)"
    linker_flags=$(dpkg-buildflags --get LDFLAGS)
else
    echo "package.sh: dpkg-buildflags not found; building without Debian's hardening flags" >&2
fi

# The install step must not wait for the tests and benchmarks to build.
cmake -S "$src" -B "$tree" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF \
    "-DWERROR=${WERROR:-OFF}" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    "-DCMAKE_C_FLAGS=$c_flags" \
    "-DCMAKE_CXX_FLAGS=$cxx_flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$linker_flags" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$linker_flags" >/dev/null
cmake --build "$tree" -j "${JOBS:-$(nproc)}" \
    --target kernpack diskwatchd kernpack_shared kernpack_static kernpack_python packaging_files >/dev/null
major=$(sed -n 's/^CMAKE_PROJECT_VERSION_MAJOR:[A-Z]*=//p' "$tree/CMakeCache.txt")
library=libkernpack$major

# CPack writes ldconfig calls into the postinst and postrm of a package
# with a library in /usr/lib; the library's package runs ldconfig through
# its trigger instead, as Debian wants, so it is rebuilt without them.
drop_ldconfig_scripts() {
    local deb=$1 root
    root=$(mktemp -d "$tree/repack.XXXXXX")
    dpkg-deb -R "$deb" "$root/pkg"
    rm -f "$root/pkg/DEBIAN/postinst" "$root/pkg/DEBIAN/postrm"
    dpkg-deb --root-owner-group -b "$root/pkg" "$deb" >/dev/null
    rm -rf "$root"
}

rm -rf "$tree/cpack"
(cd "$tree" && cpack -G DEB -B "$tree/cpack" >/dev/null)
for package in kernpack diskwatchd "$library" libkernpack-dev python3-kernpack; do
    debs=("$tree"/cpack/"${package}"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "package.sh: cpack made no single $package .deb in $tree/cpack" >&2
        exit 1
    fi
    deb=$build/$(basename "${debs[0]}")
    mv -f "${debs[0]}" "$deb"
    [ "$package" = "$library" ] && drop_ldconfig_scripts "$deb"
    echo "$deb"
done
