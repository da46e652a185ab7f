// SPDX-License-Identifier: MIT
// One DER element's header.
#include "der.h"

wrap_fault read_der_element(const uint8_t *p_file, uint64_t sz_file, uint64_t offset, uint64_t end,
                            der_element *p_element) {
    (void)p_file;
    (void)sz_file;
    (void)offset;
    (void)end;
    *p_element = {};
    return wrap_fault::past_end;
}

uint64_t der_nominal_content(const uint8_t *p_file, uint64_t sz_file, uint64_t offset) {
    (void)p_file;
    (void)sz_file;
    return offset + 2;
}
