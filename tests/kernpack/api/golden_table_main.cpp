// SPDX-License-Identifier: MIT
// Writes the golden table into a directory, made when missing, for the
// Python module's tests:
//   kernpack_golden_table DIR
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "golden_containers.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    if ((mkdir(argv[1], 0755) != 0 && errno != EEXIST) || !write_golden_table(argv[1])) {
        std::fprintf(stderr, "%s: cannot write the table into %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
