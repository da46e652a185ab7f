// SPDX-License-Identifier: MIT
// Finding the container in a kernel file, layer by layer from the outside
// in: a universal file's slice, an IMG4 and the IM4P in it, an IM4P's
// payload, or the container itself. Each layer met is recorded with its
// fields, for a listing, and where the container lies; a file that cannot
// be read so gets one reason. Nothing here prints, allocates or reads a byte
// outside the file's, whatever they hold; only the wrappers' headers, the
// first 8 bytes of each slice and, inside an IM4P, the container's header
// are read, so a mapped file of any size costs only those pages.
#pragma once

#include <array>
#include <cstdint>

#include "im4p.h"
#include "universal.h"
#include "wrap_fault.h"

inline namespace kernpack {

enum class layer_kind : uint8_t {
    universal,  // universal_fields; the range is the whole file
    img4,       // img4_fields
    im4p,       // im4p_fields
};

// At most a universal file, an IMG4 and an IM4P, in that order, any of them
// missing.
constexpr uint32_t max_wrapper_layers = 3;

struct wrapper_layer {
    layer_kind kind = layer_kind::universal;
    file_range range;  // the layer's bytes in the file
};

enum class wrap_status : uint8_t {
    container,      // found: `container` is where it lies
    malformed,      // a wrapper is broken: `malformed` says where and how
    encrypted,      // an IM4P with a keybag: its payload is encrypted
    other_format,   // an IM4P payload that is no container: `found` holds its first bytes
    no_such_arch,   // a universal file with no slice of the arch asked for
    not_container,  // bytes that are neither a container nor a wrapper of one (also a
                    // universal slice that holds something else, and a universal file
                    // none of whose slices holds a container)
};

struct wrapper_walk {
    wrap_status status = wrap_status::not_container;
    // The layers met, outermost first; filled up to the one where the walk
    // stopped, whatever the status.
    uint32_t depth = 0;
    std::array<wrapper_layer, max_wrapper_layers> layers{};
    // Each layer's fields, valid when it is among `layers`.
    universal_fields universal;
    img4_fields img4;
    im4p_fields im4p;
    // The slice taken from a universal file (counted from 0), or
    // no_slice_chosen.
    static constexpr uint32_t no_slice_chosen = UINT32_MAX;
    uint32_t slice = no_slice_chosen;
    // Where the container lies, when the status is container: the whole
    // file, the whole slice, or the container's bytes in the IM4P payload
    // (im4p.container). Its first 8 bytes are a container's; the range may
    // still be shorter than a header, which the header's own checks find.
    file_range container;
    wrap_malformed malformed;        // when the status is malformed
    std::array<uint8_t, 4> found{};  // when other_format: the payload's first bytes,
    uint32_t sz_found = 0;           // as many as it has, up to 4
};

// Walks the `sz_file` bytes at `p_file` from the outside in and fills
// `*p_walk` (every field reset first). In a universal file the slice taken
// is the first one whose cpu_name is `p_arch` (no_such_arch when there is
// none), or, when `p_arch` is null, the first slice that holds a container
// (not_container when none does); the walk then goes on inside that slice.
// `p_arch` is not used for a file without a universal layer. A keybag is
// refused before the payload is looked at. Returns 1 when the status is
// container, 0 otherwise.
int find_container(const uint8_t *p_file, uint64_t sz_file, const char *p_arch,
                   wrapper_walk *p_walk);

// A word for each layer kind: "universal", "IMG4", "IM4P".
const char *layer_kind_name(layer_kind kind);

}  // namespace kernpack
