# SPDX-License-Identifier: MIT
# find_package(kernpack): kernpack::kernpack (shared) and
# kernpack::kernpack_static.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/kernpack-targets.cmake)
