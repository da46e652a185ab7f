// SPDX-License-Identifier: MIT
// Reading a universal file's table of slices.
#include "universal.h"

universal_read read_universal(const uint8_t *p_file, uint64_t sz_file, universal_fields *p_fields,
                              wrap_malformed *p_bad) {
    (void)p_file;
    (void)sz_file;
    (void)p_bad;
    *p_fields = {};
    return universal_read::not_universal;
}
