// SPDX-License-Identifier: MIT
// The encoder on one thread: the trees' walk (lzss_tree.h) and the stream's
// groups, one item at a time, exactly as the stream defines them.
#include "lzss_encode.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lzss.h"
#include "lzss_tree.h"

inline namespace kernpack {

using namespace lzss_tree;

namespace {

// Copies a finished group to the output. The room is tested once for the
// whole group; when it runs short, the bytes that fit are written, so the
// output holds exactly the first dstlen bytes of the stream, and the result
// is null.
uint8_t *put_group(const std::array<uint8_t, group_capacity> &code_buf, uint32_t code_buf_ptr,
                   uint8_t *dst, const uint8_t *dstend) {
    const auto room = static_cast<size_t>(dstend - dst);
    if (room < code_buf_ptr) {
        std::memcpy(dst, code_buf.data(), room);
        return nullptr;
    }
    std::memcpy(dst, code_buf.data(), code_buf_ptr);
    return dst + code_buf_ptr;
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

// All literals: a flag byte per eight of them.
uint64_t compress_bound(uint32_t srclen) { return uint64_t{srclen} + (uint64_t{srclen} + 7) / 8; }

uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen) {
    return compress_lzss_reporting(dst, dstlen, src, srclen, nullptr);
}

namespace {

uint8_t *encode_with(encode_state *sp, uint8_t *dst, uint32_t dstlen, const uint8_t *src,
                     uint32_t srclen, std::atomic<uint32_t> *p_progress) {
    const uint8_t *srcbegin = src;
    const uint8_t *srcend = src + srclen;
    const uint8_t *dstend = dst + dstlen;
    init_state(sp);

    std::array<uint8_t, group_capacity> code_buf{};
    uint32_t code_buf_ptr = 1;
    uint8_t mask = 1;
    int32_t s = 0;
    int32_t r = window_start;

    int32_t len = 0;
    for (; len < static_cast<int32_t>(F) && src < srcend; ++len) {
        sp->text_buf[r + len] = *src++;
    }
    if (len == 0) {
        return nullptr;
    }
    // The strings just before r begin with pre-filled spaces and run on into
    // the first input bytes; r's own insertion gives the first item's match.
    for (int32_t i = 1; i <= static_cast<int32_t>(F); ++i) {
        insert_node(sp, r - i);
    }
    insert_node(sp, r);

    while (len > 0) {
        if (sp->match_length > len) {
            sp->match_length = len;
        }
        if (sp->match_length <= static_cast<int32_t>(THRESHOLD)) {
            sp->match_length = 1;
            code_buf[0] |= mask;
            code_buf[code_buf_ptr++] = sp->text_buf[r];
        } else {
            code_buf[code_buf_ptr++] = static_cast<uint8_t>(sp->match_position & 0xFF);
            code_buf[code_buf_ptr++] = static_cast<uint8_t>(((sp->match_position >> 4) & 0xF0) |
                                                            (sp->match_length - min_match));
        }
        mask = static_cast<uint8_t>(mask << 1);
        if (mask == 0) {
            dst = put_group(code_buf, code_buf_ptr, dst, dstend);
            if (dst == nullptr) {
                return nullptr;
            }
            if (p_progress != nullptr) {
                p_progress->store(
                    static_cast<uint32_t>(src - srcbegin) - static_cast<uint32_t>(len),
                    std::memory_order_relaxed);
            }
            code_buf[0] = 0;
            code_buf_ptr = 1;
            mask = 1;
        }

        const int32_t last_match_length = sp->match_length;
        int32_t i = 0;
        for (; i < last_match_length && src < srcend; ++i) {
            delete_node(sp, s);
            const uint8_t c = *src++;
            sp->text_buf[s] = c;
            if (s < static_cast<int32_t>(F) - 1) {
                sp->text_buf[s + N] = c;
            }
            s = (s + 1) & window_mask;
            r = (r + 1) & window_mask;
            insert_node(sp, r);
        }
        // Past the input's end nothing new is stored: the old bytes stay in
        // the window, and the cap above keeps every match within the input.
        for (; i < last_match_length; ++i) {
            delete_node(sp, s);
            s = (s + 1) & window_mask;
            r = (r + 1) & window_mask;
            if (--len != 0) {
                insert_node(sp, r);
            }
        }
    }
    if (code_buf_ptr > 1) {
        dst = put_group(code_buf, code_buf_ptr, dst, dstend);
    }
    return dst;
}

}  // namespace

uint8_t *compress_lzss_reporting(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                                 std::atomic<uint32_t> *p_progress, lzss_encode_status *p_status) {
    std::unique_ptr<encode_state, free_deleter> state(
        static_cast<encode_state *>(std::malloc(sizeof(encode_state))));
    if (!state) {
        set_status(p_status, lzss_encode_status::no_memory);
        return nullptr;
    }
    uint8_t *end = encode_with(state.get(), dst, dstlen, src, srclen, p_progress);
    set_status(p_status, end != nullptr ? lzss_encode_status::done : lzss_encode_status::refused);
    return end;
}

}  // namespace kernpack
