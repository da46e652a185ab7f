# SPDX-License-Identifier: MIT
# 32-bit x86 build with the host's g++ -m32; the programs run natively.
#
#   cmake -S . -B build-x-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake
#
# Naming a system makes CMake treat the build as a cross build, so nothing
# of the host's 64-bit libraries (GoogleTest among them) is picked up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# The kernel headers (asm/) are installed for the host only; they serve both
# word sizes. gcc-multilib would link them into /usr/include, but it cannot
# be installed beside a cross compiler, so they are searched last instead.
set(kernpack_m32_flags "-m32 -idirafter /usr/include/x86_64-linux-gnu")
set(CMAKE_C_FLAGS_INIT "${kernpack_m32_flags}")
set(CMAKE_CXX_FLAGS_INIT "${kernpack_m32_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")

# The 32-bit libraries live in /usr/lib32 (lib32z1-dev and the like).
set(CMAKE_LIBRARY_PATH /usr/lib32)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)
