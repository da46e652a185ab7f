// SPDX-License-Identifier: MIT
// The library's version, and the words for its statuses and a broken
// wrapper's field and fault.
#include "api.h"
#include "cpu_names.h"
#include "wrap_fault.h"

// Answers from constants, a switch and name lookups, and keeps no state. The status, field and
// fault functions return a fixed "unknown" text for a value outside the range they know, so a
// number from elsewhere still gets words.
extern "C" unsigned kernpack_version_number(void) { return KERNPACK_VERSION_NUMBER; }

extern "C" const char *kernpack_version_string(void) { return KERNPACK_VERSION_STRING; }

extern "C" const char *kernpack_status_string(kernpack_status status) {
    switch (status) {
        case KERNPACK_OK:
            return "success";
        case KERNPACK_WARNING_SIZE:
            return "a size disagrees with the header";
        case KERNPACK_WARNING_CHECKSUM:
            return "the checksum disagrees with the header";
        case KERNPACK_ERROR_NOT_CONTAINER:
            return "not a container";
        case KERNPACK_ERROR_WRAPPER_MALFORMED:
            return "malformed wrapper";
        case KERNPACK_ERROR_PAYLOAD_ENCRYPTED:
            return "payload encrypted";
        case KERNPACK_ERROR_OTHER_FORMAT:
            return "payload in another format";
        case KERNPACK_ERROR_STREAM_INVALID:
            return "invalid stream";
        case KERNPACK_ERROR_DST_TOO_SMALL:
            return "destination too small";
        case KERNPACK_ERROR_NO_MEMORY:
            return "out of memory";
        case KERNPACK_ERROR_BAD_ARGUMENT:
            return "bad argument";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a status
    // without words; a number outside the enum ends here.
    return "unknown status";
}

extern "C" const char *kernpack_field_string(kernpack_field field) {
    // A field numbered after KERNPACK_FIELD_IM4P_COMPRESSION reads as unknown until this upper
    // bound is moved.
    if (field < KERNPACK_FIELD_NONE || field > KERNPACK_FIELD_IM4P_COMPRESSION) {
        return "unknown field";
    }
    // The cast keeps the number, so both enums must number their fields alike.
    return wrap_field_name(static_cast<wrap_field>(field));
}

extern "C" const char *kernpack_fault_string(kernpack_fault fault) {
    if (fault < KERNPACK_FAULT_NONE || fault > KERNPACK_FAULT_BAD_INTEGER) {
        return "unknown fault";
    }
    return wrap_fault_name(static_cast<wrap_fault>(fault));
}

extern "C" int kernpack_arch_known(const char *arch) { return is_arch_name(arch); }
