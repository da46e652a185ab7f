// SPDX-License-Identifier: MIT
#include "like_file.h"

#include <cinttypes>
#include <cstdio>

#include "report.h"
#include "wrapper_lines.h"

namespace {

// The first signed wrapper among the layers met, or null.
const char *signed_layer(const kernpack_info &info) {
    // Universal layers are passed over, so an IM4P inside a universal file gives "IM4P", while an
    // IMG4 met before its IM4P gives "IMG4".
    for (uint32_t i = 0; i < info.layer_count; ++i) {
        switch (info.layers[i].kind) {
            case KERNPACK_LAYER_UNIVERSAL:
                break;
            case KERNPACK_LAYER_IMG4:
                return "IMG4";
            case KERNPACK_LAYER_IM4P:
                return "IM4P";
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
    kernpack_info info;
    const kernpack_status status = kernpack_inspect(in.p_data, in.sz, p_arch, &info);
    // Tested before `status`, so a signed wrapper gets this message whether or not a container was
    // found inside it.
    if (const char *p_kind = signed_layer(info)) {
        std::fprintf(stderr,
                     "Error: the like file is an %s, which is signed: kernpack writes only bare "
                     "containers and universal files!\n",
                     p_kind);
        return 0;
    }
    if (status != KERNPACK_OK) {
        report_no_container(in.sz, status, info, p_arch);
        return 0;
    }
    kernpack_pack_options &options = p_like->shape.options;
    // The options borrow the bytes: `like` points into the mapping or the loaded buffer held by
    // `p_like->bytes`, so the like_file has to outlive the encode that uses its shape. The format
    // is not set here; the caller may still choose it.
    options.like = in.p_data;
    options.like_size = in.sz;
    options.like_arch = p_arch;
    return 1;
}
