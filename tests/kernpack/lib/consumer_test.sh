#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libkernpack as another project gets it: installed into a DESTDIR, then
# examples/libkernpack/roundtrip.c built against it through pkg-config (the
# shared library and the static one) and through find_package, and run.
# Also: kernpack.h compiles as C11 and as C++, the shared library carries
# its versioned soname and exports exactly the functions of kernpack.h.
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -uo pipefail

build=$1 src=$2 cc=$3 cxx=$4
work=$(mktemp -d "$build/consumer-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

root=$work/root
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
libdir=$root$prefix/$(cache_value CMAKE_INSTALL_LIBDIR)
version=$(cache_value CMAKE_PROJECT_VERSION)
example=$src/examples/libkernpack
c_flags=(-std=c11 -pedantic-errors -Wall -Wextra -Werror)

# A component's install writes its manifest into the build tree, where a
# real install of that component keeps its own: that one is put back.
for component in libkernpack libkernpack-dev; do
    manifest=$build/install_manifest_$component.txt
    [ -e "$manifest" ] && cp -p "$manifest" "$work/kept_manifest"
    DESTDIR=$root cmake --install "$build" --component "$component" >"$work/install.log" 2>&1
    status=$?
    if [ -e "$work/kept_manifest" ]; then
        mv -f "$work/kept_manifest" "$manifest"
    else
        rm -f "$manifest"
    fi
    if [ "$status" -ne 0 ]; then
        cat "$work/install.log"
        echo "FAIL: cmake --install of $component into a DESTDIR"
        exit 1
    fi
done

# The .pc names the real prefix; the sysroot puts the DESTDIR before it.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
read -ra cflags <<<"$(pkg-config --cflags kernpack)"
read -ra libs <<<"$(pkg-config --libs kernpack)"
read -ra static_libs <<<"$(pkg-config --static --libs kernpack)"
static_libs=("${static_libs[@]/#-lkernpack/-l:libkernpack.a}")
[ "$(pkg-config --modversion kernpack)" = "$version" ] &&
    pass "pkg-config finds kernpack $version" || fail "pkg-config's version of kernpack"

# Runs one built program; it must say that the image came back.
run() {
    local what=$1
    shift
    if out=$("$@" 2>&1) && [ "$out" = "roundtrip: the image came back with its checksum" ]; then
        pass "$what"
    else
        fail "$what: $out"
    fi
}

if "$cc" "${c_flags[@]}" "${cflags[@]}" "$example/roundtrip.c" -o "$work/shared" "${libs[@]}"; then
    run "C11 program through pkg-config, shared library" env LD_LIBRARY_PATH="$libdir" "$work/shared"
    needed=$(readelf -d "$work/shared" | sed -n 's/.*(NEEDED).*\[\(libkernpack[^]]*\)\]/\1/p')
    [ "$needed" = "libkernpack.so.${version%%.*}" ] &&
        pass "the program needs $needed" || fail "the program needs '$needed'"
else
    fail "C11 program builds through pkg-config against the shared library"
fi
if "$cc" "${c_flags[@]}" "${cflags[@]}" "$example/roundtrip.c" -o "$work/static" "${static_libs[@]}"; then
    run "C11 program through pkg-config --static, static library" "$work/static"
else
    fail "C11 program builds through pkg-config --static against the static library"
fi

if echo '#include <kernpack.h>' |
    "$cxx" -x c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only "${cflags[@]}" -; then
    pass "kernpack.h compiles as C++"
else
    fail "kernpack.h compiles as C++"
fi

soname=$(readelf -d "$libdir/libkernpack.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkernpack.so.${version%%.*}" ] && pass "soname $soname" || fail "soname '$soname'"
exported=$(nm -D --defined-only "$libdir/libkernpack.so.$version" |
    awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort | tr '\n' ' ')
want="compress_bound compress_lzss compress_lzss_threads decompress_lzss local_adler32 read_prelink_header write_prelink_header "
[ "$exported" = "$want" ] && pass "exports exactly: $want" || fail "exports '$exported', not '$want'"

if CC=$cc CXX=$cxx cmake -S "$example" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" \
    >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
    run "find_package(kernpack), kernpack::kernpack" "$work/cmake/roundtrip"
    run "find_package(kernpack), kernpack::kernpack_static" "$work/cmake/roundtrip_static"
else
    cat "$work/cmake.log"
    fail "CMake project builds with find_package(kernpack)"
fi

[ "$failures" -eq 0 ]
