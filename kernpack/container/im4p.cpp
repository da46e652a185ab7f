// SPDX-License-Identifier: MIT
// Reading the IM4P and IMG4 wrappers.
#include "im4p.h"

der_wrapper_read read_im4p(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           im4p_fields *p_fields, file_range *p_element, wrap_malformed *p_bad) {
    (void)p_file;
    (void)sz_file;
    (void)range;
    (void)p_bad;
    *p_fields = {};
    *p_element = {};
    return der_wrapper_read::not_found;
}

der_wrapper_read read_img4(const uint8_t *p_file, uint64_t sz_file, file_range range,
                           img4_fields *p_fields, file_range *p_element, wrap_malformed *p_bad) {
    (void)p_file;
    (void)sz_file;
    (void)range;
    (void)p_bad;
    *p_fields = {};
    *p_element = {};
    return der_wrapper_read::not_found;
}
