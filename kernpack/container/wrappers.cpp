// SPDX-License-Identifier: MIT
// The walk from a kernel file's outermost layer to its container.
#include "wrappers.h"

#include <algorithm>

#include "container.h"
#include "cpu_names.h"

inline namespace kernpack {

namespace {

void add_layer(wrapper_walk *p_walk, layer_kind kind, file_range range) {
    p_walk->layers[p_walk->depth] = {kind, range};
    ++p_walk->depth;
}

int stop(wrapper_walk *p_walk, wrap_status status) {
    p_walk->status = status;
    return 0;
}

// The slice the walk goes on in: the first of the arch asked for, or the
// first that holds a container.
uint32_t choose_slice(const universal_fields &fields, const char *p_arch) {
    for (uint32_t i = 0; i < fields.count; ++i) {
        const universal_slice &slice = fields.slices[i];
        const int chosen = p_arch != nullptr
                               ? cpu_has_name(slice.cpu_type, slice.cpu_subtype, p_arch)
                               : slice.holds_container;
        if (chosen) {
            return i;
        }
    }
    return wrapper_walk::no_slice_chosen;
}

// What an IM4P's payload gives: a keybag refuses it before its bytes are
// looked at; otherwise it is a container or some other format.
int take_payload(const uint8_t *p_file, wrapper_walk *p_walk) {
    const im4p_fields &im4p = p_walk->im4p;
    if (im4p.has_keybag) {
        return stop(p_walk, wrap_status::encrypted);
    }
    if (im4p.container.size == 0) {
        const uint64_t n = std::min<uint64_t>(im4p.payload.size, p_walk->found.size());
        std::copy_n(p_file + im4p.payload.offset, n, p_walk->found.begin());
        p_walk->sz_found = static_cast<uint32_t>(n);
        return stop(p_walk, wrap_status::other_format);
    }
    p_walk->container = im4p.container;
    p_walk->status = wrap_status::container;
    return 1;
}

// Inside `range`, which is the whole file or a slice: an IMG4 and its IM4P,
// an IM4P, or the container itself.
int walk_inner(const uint8_t *p_file, uint64_t sz_file, file_range range, wrapper_walk *p_walk) {
    file_range element;
    const der_wrapper_read img4 =
        read_img4(p_file, sz_file, range, &p_walk->img4, &element, &p_walk->malformed);
    if (img4 != der_wrapper_read::not_found) {
        add_layer(p_walk, layer_kind::img4, element);
        if (img4 == der_wrapper_read::malformed) {
            return stop(p_walk, wrap_status::malformed);
        }
        range = p_walk->img4.im4p;
    }
    const der_wrapper_read im4p =
        read_im4p(p_file, sz_file, range, &p_walk->im4p, &element, &p_walk->malformed);
    if (im4p != der_wrapper_read::not_found) {
        add_layer(p_walk, layer_kind::im4p, element);
        if (im4p == der_wrapper_read::malformed) {
            return stop(p_walk, wrap_status::malformed);
        }
        return take_payload(p_file, p_walk);
    }
    if (!starts_as_prelink(p_file + range.offset, range.size)) {
        return stop(p_walk, wrap_status::not_container);
    }
    p_walk->container = range;
    p_walk->status = wrap_status::container;
    return 1;
}

}  // namespace

int find_container(const uint8_t *p_file, uint64_t sz_file, const char *p_arch,
                   wrapper_walk *p_walk) {
    *p_walk = {};
    file_range range = {0, sz_file};
    const universal_read universal =
        read_universal(p_file, sz_file, &p_walk->universal, &p_walk->malformed);
    if (universal != universal_read::not_universal) {
        add_layer(p_walk, layer_kind::universal, range);
        if (universal == universal_read::malformed) {
            return stop(p_walk, wrap_status::malformed);
        }
        p_walk->slice = choose_slice(p_walk->universal, p_arch);
        if (p_walk->slice == wrapper_walk::no_slice_chosen) {
            return stop(p_walk,
                        p_arch != nullptr ? wrap_status::no_such_arch : wrap_status::not_container);
        }
        const universal_slice &slice = p_walk->universal.slices[p_walk->slice];
        range = {slice.offset, slice.size};
    }
    return walk_inner(p_file, sz_file, range, p_walk);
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

}  // namespace kernpack
