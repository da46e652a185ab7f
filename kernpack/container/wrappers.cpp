// SPDX-License-Identifier: MIT
// The walk from a kernel file's outermost layer to its container.
#include "wrappers.h"

#include "container.h"

int find_container(const uint8_t *p_file, uint64_t sz_file, const char *p_arch,
                   wrapper_walk *p_walk) {
    (void)p_arch;
    *p_walk = {};
    if (starts_as_prelink(p_file, sz_file)) {
        p_walk->status = wrap_status::container;
        p_walk->container = {0, sz_file};
        return 1;
    }
    return 0;
}

const char *layer_kind_name(layer_kind kind) {
    switch (kind) {
        case layer_kind::universal:
            return "universal";
        case layer_kind::img4:
            return "IMG4";
        case layer_kind::im4p:
            return "IM4P";
    }
    return "unknown";
}
