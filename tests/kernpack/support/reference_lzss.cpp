// SPDX-License-Identifier: MIT
// Kept deliberately plain: every step of the coder is written out in full,
// with no shortcut, so that the product's codec can be checked against it
// byte for byte. Do not optimise it; the benchmarks
// measure the product against exactly this.
#include "reference_lzss.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t N = 4096;
constexpr int32_t F = 18;
constexpr int32_t THRESHOLD = 2;
constexpr int32_t NIL = N;

// Nodes are window positions; entries N + 1 to N + 256 of rchild are the
// roots of the 256 trees, one per first byte. parent[NIL] is a scratch slot
// for the link updates that do not test for a missing child.
struct encode_state {
    std::array<int32_t, N + 1> lchild;
    std::array<int32_t, N + 257> rchild;
    std::array<int32_t, N + 1> parent;
    std::array<uint8_t, N + F - 1> text_buf;
    int32_t match_position;
    int32_t match_length;
};

void init_state(encode_state *sp) {
    std::memset(sp, 0, sizeof(*sp));
    // Only the ring's first N - F positions hold spaces; the lookahead and
    // the copy entries behind the ring start as zeros, and those zeros take
    // part in the comparisons.
    for (int32_t i = 0; i < N - F; ++i) {
        sp->text_buf[i] = ' ';
    }
    for (int32_t i = N + 1; i <= N + 256; ++i) {
        sp->rchild[i] = NIL;
    }
    for (int32_t i = 0; i < N; ++i) {
        sp->parent[i] = NIL;
    }
}

// The string at r takes the place of the node p that matches it in all F
// bytes; p leaves the tree.
void replace_node(encode_state *sp, int32_t p, int32_t r) {
    sp->parent[r] = sp->parent[p];
    sp->lchild[r] = sp->lchild[p];
    sp->rchild[r] = sp->rchild[p];
    sp->parent[sp->lchild[p]] = r;
    sp->parent[sp->rchild[p]] = r;
    if (sp->rchild[sp->parent[p]] == p) {
        sp->rchild[sp->parent[p]] = r;
    } else {
        sp->lchild[sp->parent[p]] = r;
    }
    sp->parent[p] = NIL;
}

void insert_node(encode_state *sp, int32_t r) {
    int32_t cmp = 1;
    int32_t p = N + 1 + sp->text_buf[r];
    sp->lchild[r] = NIL;
    sp->rchild[r] = NIL;
    sp->match_length = 0;
    for (;;) {
        if (cmp >= 0) {
            if (sp->rchild[p] != NIL) {
                p = sp->rchild[p];
            } else {
                sp->rchild[p] = r;
                sp->parent[r] = p;
                return;
            }
        } else {
            if (sp->lchild[p] != NIL) {
                p = sp->lchild[p];
            } else {
                sp->lchild[p] = r;
                sp->parent[r] = p;
                return;
            }
        }
        // Byte 0 is shared by the whole tree. The comparison runs into the
        // copy entries past the ring, never wrapping.
        int32_t i = 1;
        for (; i < F; ++i) {
            cmp = sp->text_buf[r + i] - sp->text_buf[p + i];
            if (cmp != 0) {
                break;
            }
        }
        // Among equally long matches, the one nearest the root stays.
        if (i > sp->match_length) {
            sp->match_position = p;
            sp->match_length = i;
            if (i >= F) {
                break;
            }
        }
    }
    replace_node(sp, p, r);
}

void delete_node(encode_state *sp, int32_t p) {
    if (sp->parent[p] == NIL) {
        return;
    }
    int32_t q = NIL;
    if (sp->rchild[p] == NIL) {
        q = sp->lchild[p];
    } else if (sp->lchild[p] == NIL) {
        q = sp->rchild[p];
    } else {
        // Two children: the predecessor takes p's place.
        q = sp->lchild[p];
        if (sp->rchild[q] != NIL) {
            while (sp->rchild[q] != NIL) {
                q = sp->rchild[q];
            }
            sp->rchild[sp->parent[q]] = sp->lchild[q];
            sp->parent[sp->lchild[q]] = sp->parent[q];
            sp->lchild[q] = sp->lchild[p];
            sp->parent[sp->lchild[p]] = q;
        }
        sp->rchild[q] = sp->rchild[p];
        sp->parent[sp->rchild[p]] = q;
    }
    sp->parent[q] = sp->parent[p];
    if (sp->rchild[sp->parent[p]] == p) {
        sp->rchild[sp->parent[p]] = q;
    } else {
        sp->lchild[sp->parent[p]] = q;
    }
    sp->parent[p] = NIL;
}

// Writes the group byte by byte, testing the room before each one, so a
// stream that does not fit leaves exactly the first dstlen bytes behind.
bool write_group(const std::array<uint8_t, 17> &code_buf, int32_t code_buf_ptr, uint8_t **pp_out,
                 const uint8_t *dstend) {
    for (int32_t i = 0; i < code_buf_ptr; ++i) {
        if (*pp_out >= dstend) {
            return false;
        }
        **pp_out = code_buf[i];
        ++*pp_out;
    }
    return true;
}

// Stores one output byte in dst and in the window, unless dst is full.
bool put_byte(uint8_t c, uint8_t **pp_out, const uint8_t *dstend,
              std::array<uint8_t, N + F - 1> &text_buf, int32_t *p_r) {
    if (*pp_out >= dstend) {
        return false;
    }
    **pp_out = c;
    ++*pp_out;
    text_buf[*p_r] = c;
    *p_r = (*p_r + 1) & (N - 1);
    return true;
}

}  // namespace

uint8_t *reference_compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src,
                                 uint32_t srclen) {
    const uint8_t *srcend = src + srclen;
    const uint8_t *dstend = dst + dstlen;
    auto *sp = static_cast<encode_state *>(std::malloc(sizeof(encode_state)));
    if (sp == nullptr) {
        return nullptr;
    }
    init_state(sp);

    std::array<uint8_t, 17> code_buf{};
    code_buf[0] = 0;
    uint8_t mask = 1;
    int32_t code_buf_ptr = 1;
    int32_t s = 0;
    int32_t r = N - F;
    const uint8_t *p_in = src;
    uint8_t *p_out = dst;

    int32_t len = 0;
    for (; len < F && p_in < srcend; ++len) {
        sp->text_buf[r + len] = *p_in++;
    }
    if (len == 0) {
        std::free(sp);
        return nullptr;
    }
    for (int32_t i = 1; i <= F; ++i) {
        insert_node(sp, r - i);
    }
    insert_node(sp, r);

    while (len > 0) {
        if (sp->match_length > len) {
            sp->match_length = len;
        }
        if (sp->match_length <= THRESHOLD) {
            sp->match_length = 1;
            code_buf[0] = static_cast<uint8_t>(code_buf[0] | mask);
            code_buf[code_buf_ptr++] = sp->text_buf[r];
        } else {
            code_buf[code_buf_ptr++] = static_cast<uint8_t>(sp->match_position & 0xFF);
            code_buf[code_buf_ptr++] = static_cast<uint8_t>(((sp->match_position >> 4) & 0xF0) |
                                                            (sp->match_length - (THRESHOLD + 1)));
        }
        mask = static_cast<uint8_t>(mask << 1);
        if (mask == 0) {
            if (!write_group(code_buf, code_buf_ptr, &p_out, dstend)) {
                std::free(sp);
                return nullptr;
            }
            code_buf[0] = 0;
            mask = 1;
            code_buf_ptr = 1;
        }
        const int32_t last_match_length = sp->match_length;
        int32_t i = 0;
        for (; i < last_match_length && p_in < srcend; ++i) {
            delete_node(sp, s);
            const uint8_t c = *p_in++;
            sp->text_buf[s] = c;
            if (s < F - 1) {
                sp->text_buf[s + N] = c;
            }
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            insert_node(sp, r);
        }
        // Past the input's end nothing is stored at s: the old bytes stay in
        // the window and are still compared against.
        for (; i < last_match_length; ++i) {
            delete_node(sp, s);
            s = (s + 1) & (N - 1);
            r = (r + 1) & (N - 1);
            --len;
            if (len != 0) {
                insert_node(sp, r);
            }
        }
    }

    if (code_buf_ptr > 1 && !write_group(code_buf, code_buf_ptr, &p_out, dstend)) {
        std::free(sp);
        return nullptr;
    }
    std::free(sp);
    return p_out;
}

uint32_t reference_decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src,
                                   uint32_t srclen) {
    // Positions N - F and up start as zeros, as in the product's decoder.
    std::array<uint8_t, N + F - 1> text_buf{};
    for (int32_t i = 0; i < N - F; ++i) {
        text_buf[i] = ' ';
    }
    const uint8_t *srcend = src + srclen;
    const uint8_t *dstend = dst + dstlen;
    uint8_t *p_out = dst;
    int32_t r = N - F;
    uint32_t flags = 0;
    bool room = true;
    while (room) {
        flags >>= 1;
        if ((flags & 0x100) == 0) {
            if (src >= srcend) {
                break;
            }
            flags = static_cast<uint32_t>(*src++) | 0xFF00;
        }
        if ((flags & 1) != 0) {
            if (src >= srcend) {
                break;
            }
            const int32_t c = *src++;
            room = put_byte(static_cast<uint8_t>(c), &p_out, dstend, text_buf, &r);
        } else {
            if (src >= srcend) {
                break;
            }
            int32_t i = *src++;
            if (src >= srcend) {
                break;
            }
            int32_t j = *src++;
            i |= (j & 0xF0) << 4;
            j = (j & 0x0F) + THRESHOLD;
            for (int32_t k = 0; k <= j && room; ++k) {
                const int32_t c = text_buf[(i + k) & (N - 1)];
                room = put_byte(static_cast<uint8_t>(c), &p_out, dstend, text_buf, &r);
            }
        }
    }
    return static_cast<uint32_t>(p_out - dst);
}
