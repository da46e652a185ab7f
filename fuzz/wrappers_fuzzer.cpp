// SPDX-License-Identifier: MIT
// find_container and the universal writer on any file.
//
// Input: one byte that picks the arch asked for (none, or one of a few
// names), one byte that is the length of a new slice, then the file. The
// file is an exact-sized heap block, so a read past its end is reported by
// the address sanitizer at the faulting byte. Every range the walk reports
// lies inside the file and inside the layer around it; a container found
// begins as one. When the file is a sound universal file, a slice of it is
// replaced by the new one (the file's first bytes): the new file must read
// back as a universal file of the same slices, the replaced one holding the
// new bytes and every other its own, each moved slice at its alignment.
#include <array>
#include <cstring>

#include "container.h"
#include "fuzz_support.h"
#include "wrappers.h"

namespace {

constexpr std::array<const char *, 7> arches = {nullptr,  "x86_64",  "arm64", "i386",
                                                "arm64e", "x86_64h", "armv7"};
// New files larger than this are not written: an alignment of 2^30 makes a
// gigabyte of zeros from a few bytes.
constexpr uint64_t largest_new_file = uint64_t{1} << 20;

bool inside(file_range inner, file_range outer) {
    return inner.offset >= outer.offset && inner.size <= outer.size &&
           inner.offset - outer.offset <= outer.size - inner.size;
}

void check_walk(const uint8_t *p_file, uint64_t sz_file, const wrapper_walk &w, int found) {
    if (found != (w.status == wrap_status::container ? 1 : 0)) {
        fuzz_fail("find_container's result disagrees with its status");
    }
    if (w.depth > max_wrapper_layers) {
        fuzz_fail("more layers than there can be");
    }
    file_range outer = {0, sz_file};
    for (uint32_t i = 0; i < w.depth; ++i) {
        if (!inside(w.layers[i].range, outer)) {
            fuzz_fail("a layer lies outside the one around it");
        }
        outer = w.layers[i].range;
        if (w.layers[i].kind == layer_kind::universal) {
            const universal_fields &u = w.universal;
            if (u.count > universal_max_slices) {
                fuzz_fail("more slices than a universal file lists");
            }
            for (uint32_t s = 0; s < u.count; ++s) {
                if (!inside({u.slices[s].offset, u.slices[s].size}, outer)) {
                    fuzz_fail("a slice lies outside the file");
                }
            }
            if (w.slice != wrapper_walk::no_slice_chosen) {
                if (w.slice >= u.count) {
                    fuzz_fail("the chosen slice is not in the table");
                }
                outer = {u.slices[w.slice].offset, u.slices[w.slice].size};
            }
        }
        if (w.layers[i].kind == layer_kind::im4p) {
            const im4p_fields &m = w.im4p;
            // Fields not read are empty ranges at 0.
            for (const file_range r : {m.type, m.description, m.payload, m.keybag}) {
                if (r.size != 0 && !inside(r, outer)) {
                    fuzz_fail("an IM4P field lies outside the IM4P");
                }
            }
            if (m.has_keybag == 0 && m.keybag.size != 0) {
                fuzz_fail("a keybag's bytes without a keybag");
            }
            if (m.container.size != 0 &&
                (m.container.offset != m.payload.offset ||
                 m.container.size + m.sz_after_container != m.payload.size)) {
                fuzz_fail("the IM4P's container is not at the start of its payload");
            }
            if (w.status == wrap_status::other_format &&
                (w.sz_found > 4 ||
                 std::memcmp(w.found.data(), p_file + m.payload.offset, w.sz_found) != 0)) {
                fuzz_fail("the bytes found are not the payload's first");
            }
            outer = m.payload;
        }
    }
    if (w.status == wrap_status::container &&
        (!inside(w.container, outer) ||
         !starts_as_prelink(p_file + w.container.offset, w.container.size))) {
        fuzz_fail("the container found is not one, or lies outside its layer");
    }
}

void check_replaced(const uint8_t *p_file, const universal_fields &before, uint32_t index,
                    const uint8_t *p_slice, uint64_t sz_slice, const uint8_t *p_out,
                    uint64_t sz_out) {
    universal_fields after;
    wrap_malformed bad;
    if (read_universal(p_out, sz_out, &after, &bad) != universal_read::universal ||
        after.count != before.count || after.wide != before.wide) {
        fuzz_fail("the new file is not a universal file of the same slices");
    }
    uint64_t end = 0;
    for (uint32_t i = 0; i < before.count; ++i) {
        const universal_slice &was = before.slices[i];
        const universal_slice &now = after.slices[i];
        const uint8_t *p_expected = i == index ? p_slice : p_file + was.offset;
        const uint64_t sz_expected = i == index ? sz_slice : was.size;
        if (now.cpu_type != was.cpu_type || now.cpu_subtype != was.cpu_subtype ||
            now.align != was.align || now.reserved != was.reserved || now.size != sz_expected ||
            (sz_expected != 0 && std::memcmp(p_out + now.offset, p_expected, sz_expected) != 0)) {
            fuzz_fail("a slice of the new file differs from what it should hold");
        }
        if (now.offset != was.offset && now.align < 64 &&
            now.offset % (uint64_t{1} << now.align) != 0) {
            fuzz_fail("a moved slice is not at its alignment");
        }
        if (now.offset + now.size > end) {
            end = now.offset + now.size;
        }
    }
    if (end != sz_out) {
        fuzz_fail("the new file does not end with its last slice");
    }
}

void replace_a_slice(const uint8_t *p_file, uint64_t sz_file, uint32_t sz_new) {
    universal_fields before;
    wrap_malformed bad;
    if (read_universal(p_file, sz_file, &before, &bad) != universal_read::universal) {
        return;
    }
    const uint32_t index = sz_new % before.count;
    const uint64_t sz_slice = sz_new < sz_file ? sz_new : sz_file;
    const heap_bytes p_slice = copy_exact(p_file, sz_slice);
    uint64_t sz_out = 0;
    if (universal_replaced_size(p_file, sz_file, index, sz_slice, &sz_out) !=
            universal_write::written ||
        sz_out > largest_new_file) {
        return;
    }
    const heap_bytes p_out = make_exact_buffer(sz_out);
    uint64_t sz_written = 0;
    if (sz_out != 0 &&
        replace_universal_slice(p_file, sz_file, index, p_slice.get(), sz_slice, p_out.get(),
                                sz_out - 1, &sz_written) != universal_write::out_too_small) {
        fuzz_fail("a buffer one byte short was not refused");
    }
    if (replace_universal_slice(p_file, sz_file, index, p_slice.get(), sz_slice, p_out.get(),
                                sz_out, &sz_written) != universal_write::written ||
        sz_written != sz_out) {
        fuzz_fail("the size given and the file written disagree");
    }
    check_replaced(p_file, before, index, p_slice.get(), sz_slice, p_out.get(), sz_out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const split_input in = split_param(data, size);
    const char *p_arch = arches[(in.param & 0xFF) % arches.size()];
    const heap_bytes p_file = copy_exact(in.p_rest, in.sz_rest);
    wrapper_walk w;
    const int found = find_container(p_file.get(), in.sz_rest, p_arch, &w);
    check_walk(p_file.get(), in.sz_rest, w, found);
    replace_a_slice(p_file.get(), in.sz_rest, in.param >> 8);
    return 0;
}
