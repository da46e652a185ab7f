// LZSS decoder, the binary-tree LZSS encoder, and Adler-32.
#include "compression.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t window_mask = N - 1;
// Where the first output byte lands; everything before it starts as spaces.
constexpr uint32_t window_start = N - F;
constexpr uint8_t window_fill = 0x20;

// A link that leads to no node. As an index it is also the scratch slot of
// `parent`, which absorbs the writes made for absent children.
constexpr int32_t NIL = N;
// Tree roots are pseudo-nodes past the window positions, one per first byte.
constexpr int32_t root_base = N + 1;
// A match is stored as its length less this.
constexpr int32_t min_match = THRESHOLD + 1;
// One flag byte and up to eight items of at most two bytes.
constexpr uint32_t group_capacity = 17;

// The encoder's whole working state. The nodes are the window positions
// themselves, so the trees need no allocation of their own.
struct encode_state {
    std::array<int32_t, N + 1> lchild;
    std::array<int32_t, N + 257> rchild;  // entries N+1 to N+256 are the roots
    std::array<int32_t, N + 1> parent;    // entry NIL is the scratch slot
    // Entries N to N+F-2 repeat positions 0 to F-2, so an 18-byte string
    // can be compared at any position without wrapping.
    std::array<uint8_t, N + F - 1> text_buf;
    int32_t match_position;
    int32_t match_length;
};

constexpr uint32_t adler_mod = 65521;
// Starting from reduced sums, 5000 bytes of 0xFF leave highHalf at most
// 3,515,803,020, still below 2^32, so reducing once per block is enough.
constexpr uint32_t adler_block = 5000;

void init_state(encode_state *sp) {
    std::memset(sp, 0, sizeof *sp);
    // The copy entries stay zero even though positions 0 to 16 now hold
    // spaces: they take part in comparisons until those positions receive
    // input, and so decide which of several equal matches is sent.
    std::memset(sp->text_buf.data(), window_fill, window_start);
    for (int32_t root = root_base; root < root_base + 256; ++root) {
        sp->rchild[root] = NIL;
    }
    for (uint32_t pos = 0; pos < N; ++pos) {
        sp->parent[pos] = NIL;
    }
}

// Number of leading bytes (1 to F) that the strings at `key` and `node`
// share, given that their first byte is equal; `cmp` gets the sign of the
// order between them (0 when all F bytes are equal).
int32_t shared_prefix(const uint8_t *key, const uint8_t *node, int32_t *cmp) {
    int32_t i = 1;
    for (; i < static_cast<int32_t>(F); ++i) {
        *cmp = key[i] - node[i];
        if (*cmp != 0) {
            return i;
        }
    }
    return i;
}

// Puts `r` in the place of `p`, whose string equals r's in all F bytes, so
// runs of equal strings do not pile up in a tree.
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

// Adds position `r` to the tree of its first byte; on the way down it keeps
// the longest match met, the one nearest the root among equals.
void insert_node(encode_state *sp, int32_t r) {
    const uint8_t *key = &sp->text_buf[r];
    int32_t cmp = 1;
    int32_t p = root_base + key[0];
    sp->rchild[r] = NIL;
    sp->lchild[r] = NIL;
    sp->match_length = 0;
    for (;;) {
        // A root has only a right child, and cmp starts positive.
        int32_t *p_link = cmp >= 0 ? &sp->rchild[p] : &sp->lchild[p];
        if (*p_link == NIL) {
            *p_link = r;
            sp->parent[r] = p;
            return;
        }
        p = *p_link;
        const int32_t i = shared_prefix(key, &sp->text_buf[p], &cmp);
        if (i > sp->match_length) {
            sp->match_position = p;
            sp->match_length = i;
            if (i >= static_cast<int32_t>(F)) {
                break;
            }
        }
    }
    replace_node(sp, p, r);
}

// The rightmost node of p's left subtree, unhooked and given p's left
// subtree, ready to take p's place.
int32_t unhook_predecessor(encode_state *sp, int32_t p) {
    int32_t q = sp->lchild[p];
    if (sp->rchild[q] == NIL) {
        return q;
    }
    while (sp->rchild[q] != NIL) {
        q = sp->rchild[q];
    }
    sp->rchild[sp->parent[q]] = sp->lchild[q];
    sp->parent[sp->lchild[q]] = sp->parent[q];
    sp->lchild[q] = sp->lchild[p];
    sp->parent[sp->lchild[p]] = q;
    return q;
}

// Removes position `p` from its tree, if it is in one. The trees are never
// rebalanced: their shapes decide which equal match is met first.
void delete_node(encode_state *sp, int32_t p) {
    if (sp->parent[p] == NIL) {
        return;
    }
    int32_t q;
    if (sp->rchild[p] == NIL) {
        q = sp->lchild[p];
    } else if (sp->lchild[p] == NIL) {
        q = sp->rchild[p];
    } else {
        q = unhook_predecessor(sp, p);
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

// Copies a finished group to the output, testing the room before each byte.
// Returns the new output position, or null when the room ran out.
uint8_t *put_group(const std::array<uint8_t, group_capacity> &code_buf, uint32_t code_buf_ptr,
                   uint8_t *dst, const uint8_t *dstend) {
    for (uint32_t i = 0; i < code_buf_ptr; ++i) {
        if (dst == dstend) {
            return nullptr;
        }
        *dst++ = code_buf[i];
    }
    return dst;
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

uint8_t *compress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srcLen) {
    const uint8_t *srcend = src + srcLen;
    const uint8_t *dstend = dst + dstlen;
    std::unique_ptr<encode_state, free_deleter> state(
        static_cast<encode_state *>(std::malloc(sizeof(encode_state))));
    encode_state *sp = state.get();
    if (sp == nullptr) {
        return nullptr;
    }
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

namespace {

// Stream bytes that one group can hold at most: a flag byte and eight
// two-byte matches; and the output it can produce at most.
constexpr uint32_t group_max_in = 17;
constexpr uint32_t group_max_out = 8 * F;
// The fast loop copies in fixed-size blocks, so it may write up to this many
// bytes past the output produced so far; later items overwrite them.
constexpr uint32_t write_ahead = 32;
// Stream bytes that produce at least write_ahead output bytes, so that the
// bytes written ahead are all overwritten before decoding ends (or the
// output is full): of 48 bytes at most 6 are flag bytes and one is a match
// cut short, and each other byte yields at least one output byte.
constexpr uint32_t ahead_cover_in = 48;
constexpr uint32_t fast_min_in = group_max_in + ahead_cover_in;
constexpr uint32_t fast_min_out = group_max_out + write_ahead;

// How far a decoder has got in its stream and its output.
struct decode_pos {
    uint32_t in;
    uint32_t out;
};

// The window's content at `pos` before any output byte replaced it.
uint8_t initial_window_byte(uint32_t pos) { return pos < window_start ? window_fill : 0; }

// Output byte t sits at window position (window_start + t) mod N, so the
// output written so far is the window: a match at `pos` reads the byte this
// many places before the write position, 1 to N (a match at the write
// position itself reads what was written N bytes ago).
uint32_t match_distance(uint32_t out, uint32_t pos) { return ((window_start + out - pos - 1) & window_mask) + 1; }

// Byte by byte, so a match just behind the write position repeats what it
// has written; bytes from before the output's start come from the window's
// starting content. Stops at `dstlen`.
uint32_t copy_match_checked(uint8_t *dst, uint32_t out, uint32_t dstlen, uint32_t pos, uint32_t len) {
    const uint32_t dist = match_distance(out, pos);
    for (uint32_t k = 0; k < len && out < dstlen; ++k, ++out) {
        dst[out] = out >= dist ? dst[out - dist] : initial_window_byte((pos + k) & window_mask);
    }
    return out;
}

// Loads the whole block before storing it, so source and destination may
// overlap.
template <uint32_t W>
void copy_block(uint8_t *p_to, const uint8_t *p_from) {
    std::array<uint8_t, W> block;
    std::memcpy(block.data(), p_from, W);
    std::memcpy(p_to, block.data(), W);
}

// A match of up to F = 16 + 2 bytes whose source ends at or before its
// destination starts, as two fixed blocks. Bytes of a block beyond the match
// may come from past the output's end; they land past it too.
void copy_match_apart(uint8_t *p_to, const uint8_t *p_from) {
    copy_block<16>(p_to, p_from);
    copy_block<2>(p_to + 16, p_from + 16);
}

// A match that reads bytes it writes itself repeats the last `dist` bytes:
// blocks of 8 where each reads only bytes already final, byte by byte below.
void copy_match_overlapping(uint8_t *p_to, uint32_t dist, uint32_t len) {
    const uint8_t *p_from = p_to - dist;
    if (dist == 1) {
        std::memset(p_to, p_from[0], write_ahead);
    } else if (dist >= 8) {
        for (uint32_t k = 0; k < len; k += 8) {
            copy_block<8>(p_to + k, p_from + k);
        }
    } else {
        for (uint32_t k = 0; k < len; ++k) {
            p_to[k] = p_from[k];
        }
    }
}

// A match in the fast loop. Only while fewer than N bytes are out
// (`early`) can it reach back before the output's start; later every source
// lies in the output.
template <bool early>
void copy_match_fast(uint8_t *dst, uint8_t *p_out, uint32_t pos, uint32_t len) {
    const auto out = static_cast<uint32_t>(p_out - dst);
    const uint32_t dist = match_distance(out, pos);
    if (early && out < dist) {
        copy_match_checked(dst, out, out + len, pos, len);
    } else if (dist >= len) {
        copy_match_apart(p_out, p_out - dist);
    } else {
        copy_match_overlapping(p_out, dist, len);
    }
}

// Decodes whole groups while there is room for a group's largest input and
// output and for the bytes written ahead, so no item tests a bound; `early`
// also stops once N bytes are out. The literals before each match, and
// those after the last, are copied as one 8-byte block.
template <bool early>
decode_pos decode_groups_fast(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen, decode_pos at) {
    if (srclen - at.in < fast_min_in || dstlen - at.out < fast_min_out) {
        return at;
    }
    const uint8_t *p_in = src + at.in;
    uint8_t *p_out = dst + at.out;
    const uint8_t *p_in_last = src + srclen - fast_min_in;
    const uint8_t *p_out_last = dst + dstlen - fast_min_out;
    while (p_in <= p_in_last && p_out <= p_out_last && (!early || p_out - dst < static_cast<ptrdiff_t>(N))) {
        [[maybe_unused]] const uint8_t *p_group_in = p_in;
        [[maybe_unused]] const uint8_t *p_group_out = p_out;
        const uint32_t flags = *p_in++;
        uint32_t matches = ~flags & 0xFF;
        uint32_t bit = 0;
        while (matches != 0) {
            const auto next = static_cast<uint32_t>(__builtin_ctz(matches));
            matches &= matches - 1;
            copy_block<8>(p_out, p_in);
            p_in += next - bit;
            p_out += next - bit;
            bit = next + 1;
            const uint32_t b0 = p_in[0];
            const uint32_t b1 = p_in[1];
            p_in += 2;
            const uint32_t len = (b1 & 0x0F) + min_match;
            copy_match_fast<early>(dst, p_out, b0 | ((b1 & 0xF0) << 4), len);
            p_out += len;
        }
        copy_block<8>(p_out, p_in);
        p_in += 8 - bit;
        p_out += 8 - bit;
        assert(p_in - p_group_in <= group_max_in && p_out - p_group_out <= group_max_out);
    }
    return decode_pos{static_cast<uint32_t>(p_in - src), static_cast<uint32_t>(p_out - dst)};
}

// The rest of a stream, from a group's start, with every stream byte and
// every output byte tested just before it is used.
uint32_t decode_tail(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen, decode_pos at) {
    uint32_t flags = 0;
    for (;;) {
        flags >>= 1;
        // The high byte counts the flag bits used: once shifted out, the
        // next stream byte is a flag byte.
        if ((flags & 0x100) == 0) {
            if (at.in == srclen) {
                break;
            }
            flags = src[at.in++] | 0xFF00u;
        }
        if (flags & 1) {
            if (at.in == srclen || at.out == dstlen) {
                break;
            }
            dst[at.out++] = src[at.in++];
            continue;
        }
        if (srclen - at.in < 2) {
            break;
        }
        const uint32_t b0 = src[at.in];
        const uint32_t b1 = src[at.in + 1];
        at.in += 2;
        at.out = copy_match_checked(dst, at.out, dstlen, b0 | ((b1 & 0xF0) << 4), (b1 & 0x0F) + min_match);
        if (at.out == dstlen) {
            break;
        }
    }
    return at.out;
}

}  // namespace

// Whole groups go through the fast loop while the room for a full group's
// input and output is there; the last groups, near either end, go through
// the checked tail, which also overwrites whatever the fast loop wrote
// ahead of the output.
uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen) {
    decode_pos at = decode_groups_fast<true>(dst, dstlen, src, srclen, decode_pos{0, 0});
    at = decode_groups_fast<false>(dst, dstlen, src, srclen, at);
    return decode_tail(dst, dstlen, src, srclen, at);
}

namespace {

// The largest count of bytes after which, starting from reduced sums, the
// second sum still fits in 32 bits: 255 n (n + 1) / 2 + (n + 1) 65520 < 2^32.
constexpr uint32_t adler_nmax = 5552;

// Adds `len` bytes (at most adler_nmax) to the sums, without reducing them.
void adler32_add_bytes(const uint8_t *p, uint32_t len, uint32_t *p_low, uint32_t *p_high) {
    uint32_t low = *p_low;
    uint32_t high = *p_high;
    for (; len >= 8; len -= 8, p += 8) {
        for (uint32_t i = 0; i < 8; ++i) {
            low += p[i];
            high += low;
        }
    }
    for (; len > 0; --len, ++p) {
        low += *p;
        high += low;
    }
    *p_low = low;
    *p_high = high;
}

#if defined(__x86_64__) || defined(__i386__)

// Whole 32-byte blocks summed between two reductions: 173 * 32 = 5536, the
// largest multiple of 32 within adler_nmax.
constexpr uint32_t adler_avx2_blocks = adler_nmax / 32;

__attribute__((target("avx2"))) uint32_t sum_lanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Over m blocks of 32 bytes, the first sum gains the bytes' total; the
// second gains 32 m times the old first sum, plus 32 times the sum, over the
// blocks, of the totals of the blocks before each one, plus each byte
// weighted by 32 less its place in its block.
__attribute__((target("avx2"))) uint32_t adler32_avx2(const uint8_t *buffer, uint32_t length) {
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    uint32_t low = 1;
    uint32_t high = 0;
    while (length >= 32) {
        uint32_t blocks = length / 32;
        if (blocks > adler_avx2_blocks) {
            blocks = adler_avx2_blocks;
        }
        length -= blocks * 32;
        __m256i v_low = zero;
        __m256i v_before = zero;
        __m256i v_weighted = zero;
        for (uint32_t i = 0; i < blocks; ++i, buffer += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buffer));
            v_before = _mm256_add_epi32(v_before, v_low);
            v_low = _mm256_add_epi32(v_low, _mm256_sad_epu8(bytes, zero));
            v_weighted = _mm256_add_epi32(v_weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        high += low * blocks * 32 + 32 * sum_lanes(v_before) + sum_lanes(v_weighted);
        low += sum_lanes(v_low);
        low %= adler_mod;
        high %= adler_mod;
    }
    adler32_add_bytes(buffer, length, &low, &high);
    return ((high % adler_mod) << 16) | (low % adler_mod);
}

#endif

}  // namespace

uint32_t adler32_portable(const uint8_t *buffer, uint32_t length) {
    uint32_t low = 1;
    uint32_t high = 0;
    while (length > 0) {
        const uint32_t len = length < adler_nmax ? length : adler_nmax;
        adler32_add_bytes(buffer, len, &low, &high);
        buffer += len;
        length -= len;
        low %= adler_mod;
        high %= adler_mod;
    }
    return (high << 16) | low;
}

int adler32_vector_available() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

uint32_t adler32_vector(const uint8_t *buffer, uint32_t length) {
#if defined(__x86_64__) || defined(__i386__)
    if (adler32_vector_available()) {
        return adler32_avx2(buffer, length);
    }
#endif
    return adler32_portable(buffer, length);
}

uint32_t local_adler32(const uint8_t *buffer, uint32_t length) { return adler32_vector(buffer, length); }
