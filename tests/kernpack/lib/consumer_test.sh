#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libkernpack as another project gets it, from an installed tree (a DESTDIR
# install, or the packages installed by dpkg into a throwaway root):
# examples/libkernpack/roundtrip.c built against it through pkg-config (the
# shared library and the static one) and through find_package, and run.
# Also: kernpack.h compiles as C11 and as C++, the shared library carries
# its versioned soname and exports exactly the functions of kernpack.h.
# scripts/check-install.sh runs it.
#
#   consumer_test.sh ROOT PREFIX LIBDIR VERSION SOURCE_DIR C_COMPILER CXX_COMPILER WORK_DIR
#
# LIBDIR is relative to PREFIX, which lies below ROOT; WORK_DIR is scratch.
set -uo pipefail

root=$1 prefix=$2 libdir=$1$2/$3 version=$4 src=$5 cc=$6 cxx=$7 work=$8
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

example=$src/examples/libkernpack
c_flags=(-std=c11 -pedantic-errors -Wall -Wextra -Werror)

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
