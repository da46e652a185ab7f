// SPDX-License-Identifier: MIT
#include "like_file.h"

#include <cinttypes>
#include <cstdio>

#include "decode.h"
#include "report.h"
#include "wrapper_lines.h"

namespace {

// The first signed wrapper among the walk's layers, or null.
const char *signed_layer(const wrapper_walk &walk) {
    for (uint32_t i = 0; i < walk.depth; ++i) {
        if (walk.layers[i].kind != layer_kind::universal) {
            return layer_kind_name(walk.layers[i].kind);
        }
    }
    return nullptr;
}

}  // namespace

int read_like_file(const char *like_fname, const char *p_arch, like_file *p_like) {
    input_bytes &in = p_like->bytes;
    if (!read_input(like_fname, true, &in)) {
        std::fprintf(stderr, "Error loading like file: '%s'!\n", like_fname);
        return 0;
    }
    print_progress("Loaded like file: '%s', size = %" PRIu64 "\n", like_fname, in.sz);
    wrapper_walk walk;
    const int found = find_container(in.p_data, in.sz, p_arch, &walk);
    if (const char *p_kind = signed_layer(walk)) {
        std::fprintf(stderr,
                     "Error: the like file is an %s, which is signed: kernpack writes only bare "
                     "containers and universal files!\n",
                     p_kind);
        return 0;
    }
    if (!found) {
        report_no_container(in.p_data, in.sz, walk, p_arch);
        return 0;
    }
    PRELINK_LZSS_FILE_HEADER fhdr{};
    if (!read_checked_header(in.p_data + walk.container.offset, walk.container.size, &fhdr)) {
        return 0;
    }
    encode_shape &shape = p_like->shape;
    shape.compress_type = fhdr.compress_type;
    shape.model = fhdr;
    if (walk.depth != 0) {
        shape.p_universal = in.p_data;
        shape.sz_universal = in.sz;
        shape.slice = walk.slice;
    }
    return 1;
}
