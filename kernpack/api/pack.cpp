// SPDX-License-Identifier: MIT
// kernpack_pack: an image into a container, bare or shaped as a like file
// (its header's type, reserved fields and name, and its universal file).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api.h"
#include "lzss_parallel.h"
#include "pack_encode.h"
#include "universal.h"

// Builds a container in two stages: shape_of turns the options into a pack_shape, then
// pack_container encodes the image and puts a header in front of the payload. Without a universal
// like file the container is written straight into the caller's buffer; with one,
// pack_in_universal builds it in a temporary block and then has the whole file rewritten around
// it. kernpack_pack_bound goes through the same shape_of and payload_room, so its size and the
// packing rest on the same rules. The shape borrows the like file's bytes, which must stay
// unchanged until the call returns.
inline namespace kernpack {

namespace {

// The container's length must stay countable in 32 bits.
constexpr uint32_t max_payload_size = UINT32_MAX - prelink_header_size;

// What the container looks like, but for its image.
struct pack_shape {
    uint32_t compress_type = prelink_compress_type_lzss;
    // Only the reserved fields and the name survive from the model; pack_container overwrites the
    // rest.
    PRELINK_LZSS_FILE_HEADER model = make_prelink_header(0);
    // The universal file whose slice `slice` the container replaces; null
    // for the container alone.
    const uint8_t *p_universal = nullptr;
    uint64_t sz_universal = 0;
    uint32_t slice = 0;
};

const kernpack_pack_options default_options{};

// A null `like_arch` is accepted, but a name given must be known even when there is no like file
// for it to apply to.
kernpack_status check_options(const kernpack_pack_options &options) {
    if (options.format != KERNPACK_FORMAT_DEFAULT && options.format != KERNPACK_FORMAT_LZSS &&
        options.format != KERNPACK_FORMAT_LZVN) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    if (null_with_length(options.like, options.like_size) ||
        (options.like_arch != nullptr && !kernpack_arch_known(options.like_arch))) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    return KERNPACK_OK;
}

// The like file's container and wrapper; an IM4P or an IMG4 is signed, and
// kernpack writes none.
kernpack_status shape_like(const kernpack_pack_options &options, pack_shape *p_shape) {
    const uint8_t *p_like = bytes_or_empty(options.like);
    kernpack_info info;
    found_container found;
    const kernpack_status status =
        inspect_container(p_like, options.like_size, options.like_arch, &info, &found);
    // Looked at before the status, because the layers are filled in even when the walk fails. An
    // encrypted IM4P is therefore refused as a bad argument and not as an encrypted payload.
    for (uint32_t i = 0; i < info.layer_count; ++i) {
        if (info.layers[i].kind != KERNPACK_LAYER_UNIVERSAL) {
            return KERNPACK_ERROR_BAD_ARGUMENT;
        }
    }
    if (status != KERNPACK_OK) {
        return status;
    }
    p_shape->compress_type = found.header.compress_type;
    p_shape->model = found.header;
    // Every layer left at this point is universal, so having a layer means the container sits in a
    // slice, and the walk's choice is the one to replace.
    if (info.layer_count != 0) {
        p_shape->p_universal = p_like;
        p_shape->sz_universal = options.like_size;
        p_shape->slice = found.walk.slice;
    }
    return KERNPACK_OK;
}

// An explicit format is applied after the like file, so it wins over the like header's type while
// the reserved fields and the name are kept. The shape is meaningful only when KERNPACK_OK is
// returned.
kernpack_status shape_of(const kernpack_pack_options &options, pack_shape *p_shape) {
    kernpack_status status = check_options(options);
    if (status == KERNPACK_OK && options.like != nullptr) {
        status = shape_like(options, p_shape);
    }
    if (options.format != KERNPACK_FORMAT_DEFAULT) {
        p_shape->compress_type = options.format == KERNPACK_FORMAT_LZVN
                                     ? prelink_compress_type_lzvn
                                     : prelink_compress_type_lzss;
    }
    return status;
}

// The payload may take as many bytes as the image, not one more.
uint32_t payload_room(uint32_t sz_image) { return std::min(sz_image, max_payload_size); }

// The file a container of `sz_container` bytes makes: itself, or the
// universal file with it in place of the slice; 0 when the universal
// table cannot describe it.
uint64_t shaped_size(const pack_shape &shape, uint64_t sz_container) {
    if (shape.p_universal == nullptr) {
        return sz_container;
    }
    uint64_t sz_file = 0;
    if (universal_replaced_size(shape.p_universal, shape.sz_universal, shape.slice, sz_container,
                                &sz_file) != universal_write::written) {
        return 0;
    }
    return sz_file;
}

// 0 asks for the default number; a request above max_encoder_threads is lowered to it without an
// error.
uint32_t thread_count(uint32_t threads) {
    return threads == 0 ? default_encoder_threads() : std::min(threads, max_encoder_threads);
}

// The container for the image at `p_container`, which holds `sz_room`
// bytes: its header, then its payload.
kernpack_status pack_container(const pack_shape &shape, const uint8_t *p_image, uint32_t sz_image,
                               const kernpack_pack_options &options, uint8_t *p_container,
                               uint64_t sz_room, uint32_t *p_sz_container) {
    // Must come before the job is set up: the room is unsigned, and subtracting the header size
    // from a smaller value would wrap to a huge capacity.
    if (sz_room < prelink_header_size) {
        return KERNPACK_ERROR_DST_TOO_SMALL;
    }
    // The payload goes directly to its final place behind the gap left for the header. Its
    // capacity is the smaller of payload_room and what the buffer has left: a 1000-byte image gets
    // at most 1000 bytes, or 600 if only 600 remain. As payload_room is a 32-bit value, the cast
    // loses nothing.
    const payload_job job = {shape.compress_type,
                             p_image,
                             sz_image,
                             p_container + prelink_header_size,
                             static_cast<uint32_t>(std::min<uint64_t>(
                                 payload_room(sz_image), sz_room - prelink_header_size)),
                             thread_count(options.threads),
                             options.progress,
                             options.progress_user};
    const payload_done done = encode_payload(job);
    if (done.status != KERNPACK_OK) {
        return done.status;
    }
    // The header comes last because the checksum and the stream's length are known only after
    // encoding. When encoding fails, no header is written.
    PRELINK_LZSS_FILE_HEADER hdr = shape.model;
    hdr.signature = prelink_signature;
    hdr.compress_type = shape.compress_type;
    hdr.adler32 = done.adler32;
    hdr.uncompressed_size = sz_image;
    hdr.compressed_size = done.sz_stream;
    write_prelink_header(&hdr, p_container);
    *p_sz_container = prelink_header_size + done.sz_stream;
    return KERNPACK_OK;
}

// The block comes from malloc, so it has to be released with free and not with delete.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// The container built apart, then written into the universal file.
kernpack_status pack_in_universal(const pack_shape &shape, const uint8_t *p_image,
                                  uint32_t sz_image, const kernpack_pack_options &options,
                                  uint8_t *p_dst, uint64_t sz_dst, uint64_t *p_written) {
    // Room for the largest container this image may make, so the encoder's limit here does not
    // depend on `sz_dst`. A destination that is too small is noticed only after the encoding, when
    // the slice is replaced.
    const uint64_t sz_room = uint64_t{prelink_header_size} + payload_room(sz_image);
    const std::unique_ptr<uint8_t, free_deleter> p_container(
        static_cast<uint8_t *>(std::malloc(sz_room)));
    if (p_container == nullptr) {
        return KERNPACK_ERROR_NO_MEMORY;
    }
    uint32_t sz_container = 0;
    const kernpack_status status = pack_container(shape, p_image, sz_image, options,
                                                  p_container.get(), sz_room, &sz_container);
    if (status != KERNPACK_OK) {
        return status;
    }
    switch (replace_universal_slice(shape.p_universal, shape.sz_universal, shape.slice,
                                    p_container.get(), sz_container, p_dst, sz_dst, p_written)) {
        case universal_write::written:
            return KERNPACK_OK;
        case universal_write::out_too_small:
            return KERNPACK_ERROR_DST_TOO_SMALL;
        default:
            return KERNPACK_ERROR_BAD_ARGUMENT;
    }
}

}  // namespace

}  // namespace kernpack

// Gives the file size for the largest payload allowed: the header plus 1000 bytes for a 1000-byte
// image without a like file. The like file is inspected in full, and 0 means that the options were
// refused or the universal table cannot describe the result.
extern "C" uint64_t kernpack_pack_bound(uint32_t image_size,
                                        const kernpack_pack_options *p_options) {
    pack_shape shape;
    if (shape_of(p_options != nullptr ? *p_options : default_options, &shape) != KERNPACK_OK) {
        return 0;
    }
    return shaped_size(shape, uint64_t{prelink_header_size} + payload_room(image_size));
}

extern "C" kernpack_status kernpack_pack(void *dst, uint64_t dst_capacity, const void *image,
                                         uint32_t image_size,
                                         const kernpack_pack_options *p_options,
                                         uint64_t *p_written) {
    if (p_written == nullptr) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    *p_written = 0;
    const kernpack_pack_options &options = p_options != nullptr ? *p_options : default_options;
    // The image and the like file are still read while the output is written, so neither may share
    // a byte with `dst`. The whole capacity counts, not just the part that ends up used.
    if (null_with_length(dst, dst_capacity) || null_with_length(image, image_size) ||
        ranges_overlap(dst, dst_capacity, image, image_size) ||
        ranges_overlap(dst, dst_capacity, options.like, options.like_size)) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    pack_shape shape;
    const kernpack_status status = shape_of(options, &shape);
    if (status != KERNPACK_OK) {
        return status;
    }
    // Checked after the shape, so a problem with the options or the like file is reported ahead of
    // an empty image.
    if (image_size == 0) {
        return KERNPACK_ERROR_BAD_ARGUMENT;
    }
    const uint8_t *p_image = bytes_or_empty(image);
    uint8_t *p_dst = bytes_or_empty(dst);
    if (shape.p_universal != nullptr) {
        return pack_in_universal(shape, p_image, image_size, options, p_dst, dst_capacity,
                                 p_written);
    }
    uint32_t sz_container = 0;
    const kernpack_status packed =
        pack_container(shape, p_image, image_size, options, p_dst, dst_capacity, &sz_container);
    *p_written = packed == KERNPACK_OK ? sz_container : 0;
    return packed;
}
