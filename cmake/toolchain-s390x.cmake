# SPDX-License-Identifier: MIT
# Big-endian 64-bit build for s390x with Debian's cross compiler; the
# programs run under qemu-user.
#
#   cmake -S . -B build-x-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
#
# scripts/install-cross-deps.sh installs the compiler and qemu and unpacks
# the s390x zlib into CROSS_SYSROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

set(kernpack_cross_sysroot "$ENV{CROSS_SYSROOT}")
if(NOT kernpack_cross_sysroot)
  set(kernpack_cross_sysroot /var/cache/kernpack-cross/s390x)
endif()
# The cross compiler's own C and C++ libraries, then the unpacked zlib.
set(kernpack_qemu_root /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${kernpack_qemu_root} ${kernpack_cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The unpacked zlib's shared library is not where qemu looks for libraries.
set(ZLIB_USE_STATIC_LIBS ON)

# ctest and gtest_discover_tests run the test programs through qemu; the
# command-line tests start the program under test through it as well.
set(kernpack_qemu /usr/bin/qemu-s390x)
set(CMAKE_CROSSCOMPILING_EMULATOR ${kernpack_qemu} -L ${kernpack_qemu_root})
add_compile_definitions(KERNPACK_TEST_EMULATOR="${kernpack_qemu}"
                        KERNPACK_TEST_EMULATOR_ROOT="${kernpack_qemu_root}")
