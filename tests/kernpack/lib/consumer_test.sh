#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libkernpack as another project gets it, from an installed tree (a DESTDIR
# install, an install to another prefix than the configured one, or the
# packages installed by dpkg into a throwaway root):
# examples/libkernpack/roundtrip.c built against it through pkg-config (the
# shared library and the static one) and through find_package, and run.
# Also: kernpack.h compiles as C11 and as C++, the shared library carries
# its versioned soname and exports exactly the functions of kernpack.h, and
# a C++ program that links the static library beside functions of its own
# named as the library's internals links and runs.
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

# The .pc finds its prefix from where it lies, wherever the tree was put.
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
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
if out=$(bash "$src/tests/kernpack/lib/symbols_test.sh" "$libdir/libkernpack.so.$version" \
    "$libdir/libkernpack.a" "$root$prefix/include/kernpack.h" "$src/kernpack/lib/kernpack.map"); then
    pass "the installed names: ${out#ok: }"
else
    fail "the installed names: $out"
fi

# Names a program may well have: none of them meets one of the library's.
cat >"$work/clash.cpp" <<'EOF'
#include <kernpack.h>
#include <cstdio>
unsigned default_encoder_threads() { return 1; }
int start_thread(int n) { return n; }
void join_threads() {}
int main() {
    static const unsigned char image[] = "a clash, a clash, a clash, a clash, a clash";
    unsigned char out[1024];
    uint64_t written = 0;
    const kernpack_status s = kernpack_pack(out, sizeof out, image, sizeof image, nullptr, &written);
    join_threads();
    std::printf("%s\n", kernpack_status_string(s));
    return s == KERNPACK_OK && start_thread(0) == 0 && default_encoder_threads() == 1 ? 0 : 1;
}
EOF
if "$cxx" -std=c++20 -Wall -Wextra -Werror "${cflags[@]}" "$work/clash.cpp" -o "$work/clash" \
    "${static_libs[@]}" 2>"$work/clash.log" && "$work/clash" >/dev/null; then
    pass "a C++ program with functions named as the library's internals links the static library"
else
    cat "$work/clash.log"
    fail "a C++ program with functions named as the library's internals and the static library"
fi

if CC=$cc CXX=$cxx cmake -S "$example" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root$prefix" \
    >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
    run "find_package(kernpack), kernpack::kernpack" "$work/cmake/roundtrip"
    run "find_package(kernpack), kernpack::kernpack_static" "$work/cmake/roundtrip_static"
else
    cat "$work/cmake.log"
    fail "CMake project builds with find_package(kernpack)"
fi

[ "$failures" -eq 0 ]
