// SPDX-License-Identifier: MIT
// Writing a universal file anew with one slice replaced.
#include "universal.h"

universal_write universal_replaced_size(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        uint64_t sz_slice, uint64_t *p_sz_out) {
    (void)p_file;
    (void)sz_file;
    (void)slice;
    (void)sz_slice;
    *p_sz_out = 0;
    return universal_write::not_universal;
}

universal_write replace_universal_slice(const uint8_t *p_file, uint64_t sz_file, uint32_t slice,
                                        const uint8_t *p_slice, uint64_t sz_slice, uint8_t *p_out,
                                        uint64_t sz_out, uint64_t *p_sz_written) {
    (void)p_file;
    (void)sz_file;
    (void)slice;
    (void)p_slice;
    (void)sz_slice;
    (void)p_out;
    (void)sz_out;
    *p_sz_written = 0;
    return universal_write::not_universal;
}
