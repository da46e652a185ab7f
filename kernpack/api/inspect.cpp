// SPDX-License-Identifier: MIT
// kernpack_inspect: the container walk's findings in the public record.
#include <cstring>

#include "api.h"
#include "cpu_names.h"

// Turns what find_container and read_prelink_header report into a kernpack_info through small copy
// helpers. kernpack_inspect checks the arguments and hands over to inspect_container, which
// packing calls directly because it also needs the walk and the raw header. The record is zeroed
// first and the walk is copied before its status is looked at, so a failed call still shows the
// layers that were passed and what stopped the walk. Header, format, payload and the reserved
// flags are filled only on the way to KERNPACK_OK.
inline namespace kernpack {

namespace {

// The public enums follow the readers' own, value for value.
static_assert(static_cast<int>(wrap_field::im4p_compression) == KERNPACK_FIELD_IM4P_COMPRESSION);
static_assert(static_cast<int>(wrap_field::universal_count) == KERNPACK_FIELD_SLICE_COUNT);
static_assert(static_cast<int>(wrap_fault::bad_integer) == KERNPACK_FAULT_BAD_INTEGER);
// The copy helpers index the public arrays with the readers' counts and pass no_slice_chosen
// through unchanged, so these limits and that mark must agree. A larger limit on the readers' side
// would let the loops run past the public arrays.
static_assert(universal_max_slices == KERNPACK_MAX_SLICES);
static_assert(max_wrapper_layers == KERNPACK_MAX_LAYERS);
static_assert(wrapper_walk::no_slice_chosen == KERNPACK_NO_SLICE);
static_assert(prelink_header_size == KERNPACK_HEADER_SIZE);
static_assert(prelink_signature == KERNPACK_SIGNATURE);
static_assert(prelink_compress_type_lzss == KERNPACK_TYPE_LZSS);
static_assert(prelink_compress_type_lzvn == KERNPACK_TYPE_LZVN);
static_assert(sizeof(kernpack_header) == sizeof(PRELINK_LZSS_FILE_HEADER));

kernpack_range range_of(file_range range) { return {range.offset, range.size}; }

// im4p leaves the switch for the final return, so there is a value on every path. A kind added to
// layer_kind needs its own case, or it is reported as an IM4P.
kernpack_layer_kind kind_of(layer_kind kind) {
    switch (kind) {
        case layer_kind::universal:
            return KERNPACK_LAYER_UNIVERSAL;
        case layer_kind::img4:
            return KERNPACK_LAYER_IMG4;
        case layer_kind::im4p:
            break;
    }
    return KERNPACK_LAYER_IM4P;
}

// Sets from.count entries and leaves the rest as inspect_container zeroed them: with a count of 2,
// only slices[0] and slices[1] are written. `slice` may be the no-slice mark rather than an index.
void copy_universal(const universal_fields &from, uint32_t slice, kernpack_universal *p_to) {
    p_to->wide = from.wide;
    p_to->slice_count = from.count;
    for (uint32_t i = 0; i < from.count; ++i) {
        const universal_slice &s = from.slices[i];
        p_to->slices[i] = {
            s.cpu_type, s.cpu_subtype, s.offset,          s.size,
            s.align,    s.reserved,    s.holds_container, cpu_name(s.cpu_type, s.cpu_subtype)};
    }
    p_to->slice = slice;
}

void copy_im4p(const im4p_fields &from, kernpack_im4p *p_to) {
    p_to->type = range_of(from.type);
    p_to->description = range_of(from.description);
    p_to->payload = range_of(from.payload);
    p_to->has_keybag = from.has_keybag;
    p_to->keybag = range_of(from.keybag);
    p_to->has_compression = from.has_compression;
    p_to->compression_algorithm = from.compression_algorithm;
    p_to->compression_size = from.compression_size;
    p_to->container = range_of(from.container);
    p_to->after_container = from.sz_after_container;
}

// Runs for every status, so malformed and encrypted files get their layers and fault details too.
// The container's range is the exception: unless one was found, it stays empty at 0. The two enum
// casts depend on the equal numbering asserted above.
void copy_walk(const wrapper_walk &walk, kernpack_info *p_info) {
    p_info->layer_count = walk.depth;
    for (uint32_t i = 0; i < walk.depth; ++i) {
        p_info->layers[i] = {kind_of(walk.layers[i].kind), range_of(walk.layers[i].range)};
    }
    copy_universal(walk.universal, walk.slice, &p_info->universal);
    p_info->img4 = {range_of(walk.img4.im4p), walk.img4.has_manifest, range_of(walk.img4.manifest)};
    copy_im4p(walk.im4p, &p_info->im4p);
    p_info->malformed_field = static_cast<kernpack_field>(walk.malformed.field);
    p_info->malformed_fault = static_cast<kernpack_fault>(walk.malformed.fault);
    p_info->malformed_offset = walk.malformed.offset;
    p_info->malformed_slice = walk.malformed.slice;
    std::memcpy(p_info->found, walk.found.data(), sizeof p_info->found);
    p_info->found_size = walk.sz_found;
    if (walk.status == wrap_status::container) {
        p_info->container = range_of(walk.container);
    }
}

// An arch that is not there and a file that is no container share one public error, through the
// return after the switch.
kernpack_status status_of(wrap_status status) {
    switch (status) {
        case wrap_status::container:
            return KERNPACK_OK;
        case wrap_status::malformed:
            return KERNPACK_ERROR_WRAPPER_MALFORMED;
        case wrap_status::encrypted:
            return KERNPACK_ERROR_PAYLOAD_ENCRYPTED;
        case wrap_status::other_format:
            return KERNPACK_ERROR_OTHER_FORMAT;
        case wrap_status::no_such_arch:
        case wrap_status::not_container:
            break;
    }
    return KERNPACK_ERROR_NOT_CONTAINER;
}

void copy_header(const PRELINK_LZSS_FILE_HEADER &from, kernpack_header *p_to) {
    p_to->signature = from.signature;
    p_to->compress_type = from.compress_type;
    p_to->adler32 = from.adler32;
    p_to->uncompressed_size = from.uncompressed_size;
    p_to->compressed_size = from.compressed_size;
    std::memcpy(p_to->reserved_1, from.reserved_1, sizeof p_to->reserved_1);
    std::memcpy(p_to->reserved_2, from.reserved_2, sizeof p_to->reserved_2);
    std::memcpy(p_to->filename, from.filename, sizeof p_to->filename);
}

}  // namespace

kernpack_status inspect_container(const uint8_t *p_src, uint64_t sz_src, const char *p_arch,
                                  kernpack_info *p_info, found_container *p_found) {
    *p_info = {};
    // The result is dropped because walk.status carries the same answer in more detail.
    find_container(p_src, sz_src, p_arch, &p_found->walk);
    const wrapper_walk &walk = p_found->walk;
    copy_walk(walk, p_info);
    if (walk.status != wrap_status::container) {
        return status_of(walk.status);
    }
    // Bytes that begin as a container but are too short for its header.
    if (walk.container.size < prelink_header_size) {
        // copy_walk has already stored the container's range, so the caller sees the short range
        // beside an all-zero header.
        return KERNPACK_ERROR_NOT_CONTAINER;
    }
    PRELINK_LZSS_FILE_HEADER &hdr = p_found->header;
    read_prelink_header(p_src + walk.container.offset, &hdr);
    copy_header(hdr, &p_info->header);
    // Any type but LZVN is reported as LZSS; the stored value stays readable in the copied header.
    p_info->format = hdr.compress_type == prelink_compress_type_lzvn ? KERNPACK_FORMAT_LZVN
                                                                     : KERNPACK_FORMAT_LZSS;
    // The payload runs to the end of the container's range, whatever compressed_size in the header
    // says. The length check above keeps the subtraction from wrapping.
    p_info->payload = {walk.container.offset + prelink_header_size,
                       walk.container.size - prelink_header_size};
    // A fresh header is the yardstick: a flag is 1 when the bytes equal those kernpack_pack writes
    // without a like file.
    const PRELINK_LZSS_FILE_HEADER written = make_prelink_header(0);
    p_info->reserved_1_default =
        std::memcmp(hdr.reserved_1, written.reserved_1, sizeof hdr.reserved_1) == 0;
    p_info->reserved_2_default =
        std::memcmp(hdr.reserved_2, written.reserved_2, sizeof hdr.reserved_2) == 0;
    return KERNPACK_OK;
}

}  // namespace kernpack

// Clears the record before checking the other arguments, so a refused call leaves zeros and not an
// earlier result. A null `arch` is accepted, as is a null `src` of length 0.
extern "C" kernpack_status kernpack_inspect(const void *src, uint64_t src_size, const char *arch,
                                            kernpack_info *p_info) {
    if (p_info == nullptr) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    *p_info = {};
    if (null_with_length(src, src_size) || (arch != nullptr && !is_arch_name(arch))) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    found_container found;
    return inspect_container(bytes_or_empty(src), src_size, arch, p_info, &found);
}
