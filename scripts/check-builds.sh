#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds that a user or a distribution makes, not the test trees:
#   bash scripts/check-builds.sh          (make check-builds; part of make check)
#
# - the programs alone in Release with warnings as errors, in build-release
#   (CHECK_BUILDS_DIR overrides it);
# - that tree is configured with BUILD_TESTING=OFF while the libraries only
#   the tests use (GoogleTest, Google Benchmark, zlib) are disabled outright,
#   so a find_package of any of them would stop the configure, and without
#   a single umockdev entry in its cache.
# Exits non-zero at the first failure.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${CHECK_BUILDS_DIR:-$root/build-release}"
jobs="${JOBS:-$(nproc)}"
mkdir -p "$dir"

echo "check-builds: configuring $dir (Release, WERROR=ON, BUILD_TESTING=OFF, test libraries disabled)"
if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DWERROR=ON -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >"$dir/check-configure.log" 2>&1; then
    cat "$dir/check-configure.log" >&2
    echo "check-builds: FAIL: configuring without the tests needs a test library" >&2
    exit 1
fi
if grep -qi umockdev "$dir/CMakeCache.txt"; then
    echo "check-builds: FAIL: a tree without the tests looked for umockdev:" >&2
    grep -i umockdev "$dir/CMakeCache.txt" >&2
    exit 1
fi
if [[ -e "$dir/CTestTestfile.cmake" ]]; then
    echo "check-builds: FAIL: a tree without the tests has tests" >&2
    exit 1
fi
echo "check-builds: ok: BUILD_TESTING=OFF configures without GoogleTest, Google Benchmark, zlib or umockdev"

# Everything the tree builds is the programs and what they install.
if ! cmake --build "$dir" -j "$jobs" >"$dir/check-build.log" 2>&1; then
    cat "$dir/check-build.log" >&2
    echo "check-builds: FAIL: the Release build with -Werror" >&2
    exit 1
fi
for program in kernpack/kernpack diskwatchd/diskwatchd; do
    if [[ ! -x "$dir/$program" ]]; then
        echo "check-builds: FAIL: $dir/$program was not built" >&2
        exit 1
    fi
done
echo "check-builds: ok: kernpack and diskwatchd build in Release with -Werror"
