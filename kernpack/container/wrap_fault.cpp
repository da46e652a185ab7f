// SPDX-License-Identifier: MIT
// The words for a broken wrapper's field and fault.
#include "wrap_fault.h"

inline namespace kernpack {

const char *wrap_field_name(wrap_field field) {
    switch (field) {
        case wrap_field::none:
            return "nothing";
        case wrap_field::universal_count:
            return "slice count";
        case wrap_field::slice_range:
            return "slice offset and size";
        case wrap_field::slice_overlap:
            return "slice placement";
        case wrap_field::img4_sequence:
            return "IMG4 sequence";
        case wrap_field::img4_name:
            return "IMG4 name";
        case wrap_field::img4_im4p:
            return "IMG4 payload";
        case wrap_field::img4_manifest:
            return "IMG4 manifest";
        case wrap_field::im4p_sequence:
            return "IM4P sequence";
        case wrap_field::im4p_name:
            return "IM4P name";
        case wrap_field::im4p_type:
            return "IM4P type";
        case wrap_field::im4p_description:
            return "IM4P description";
        case wrap_field::im4p_payload:
            return "IM4P payload";
        case wrap_field::im4p_keybag:
            return "IM4P keybag";
        case wrap_field::im4p_compression:
            return "IM4P compression";
    }
    return "unknown field";
}

const char *wrap_fault_name(wrap_fault fault) {
    switch (fault) {
        case wrap_fault::none:
            return "no fault";
        case wrap_fault::past_end:
            return "length past the end";
        case wrap_fault::count_too_large:
            return "count too large";
        case wrap_fault::count_zero:
            return "no slices";
        case wrap_fault::overlap:
            return "overlapping bytes";
        case wrap_fault::indefinite_length:
            return "indefinite length";
        case wrap_fault::long_length:
            return "length of more than 4 bytes";
        case wrap_fault::wrong_tag:
            return "unexpected element";
        case wrap_fault::bad_integer:
            return "integer out of range";
    }
    return "unknown fault";
}

}  // namespace kernpack
