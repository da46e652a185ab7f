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

// Link direction: a node's children sit side by side, so one load brings
// both and the outcome of a compare only picks one of them.
constexpr uint32_t left = 0;
constexpr uint32_t right = 1;

// The encoder's whole working state. The nodes are the window positions
// themselves, so the trees need no allocation of their own. Every link value
// (a position, NIL or a root) is below 2^16, so 16-bit links keep the links
// and the window within 30 KiB; with the kept string heads and the guesses
// of the branching walk the record is about 78 KiB.
struct encode_state {
    // child[p][left] and child[p][right]; entries N+1 to N+256 are the
    // roots, which use only their right link.
    std::array<std::array<uint16_t, 2>, N + 257> child;
    std::array<uint16_t, N + 1> parent;  // entry NIL is the scratch slot
    // Entries N to N+F-2 repeat positions 0 to F-2, so an 18-byte string
    // can be compared at any position without wrapping.
    std::array<uint8_t, N + F - 1> text_buf;
    // Bytes 1 to 8 of each node's string as load_ordered gives them, kept
    // from its insertion: a string does not change while its node is in a
    // tree (bytes are stored only at s, past every node's last byte), and
    // the descent's chain is then one load and a compare.
    std::array<uint64_t, N> head;
    // For each node and root: the second and third node that the latest
    // walk through it in the branching form went on to. Only a guess,
    // checked against the links before it is used; any value is a valid
    // index.
    std::array<std::array<uint16_t, 2>, N + 257> ahead;
    int32_t match_position;
    int32_t match_length;
    // Per first byte: how many more descents of that tree take the
    // branching form; it chooses only how a walk runs, never its result.
    std::array<uint8_t, 256> chain_like;
};

constexpr uint32_t adler_mod = 65521;

void init_state(encode_state *sp) {
    // Links, kept heads and chain marks all start at 0. No decision reads a
    // node's links or head before its insertion sets them.
    std::memset(sp, 0, sizeof *sp);
    // The copy entries stay zero even though positions 0 to 16 now hold
    // spaces: they take part in comparisons until those positions receive
    // input, and so decide which of several equal matches is sent.
    std::memset(sp->text_buf.data(), window_fill, window_start);
    for (int32_t root = root_base; root < root_base + 256; ++root) {
        sp->child[root][right] = NIL;
    }
    for (uint32_t pos = 0; pos < N; ++pos) {
        sp->parent[pos] = NIL;
    }
}

// Eight bytes as one number, the first byte highest, so that numbers
// compare as the bytes do one after the other and the first differing byte
// is the highest differing one, on a host of either byte order.
uint64_t load_ordered(const uint8_t *p) {
#if defined(__BYTE_ORDER__) && \
    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
#else
    uint64_t v = 0;
    for (int32_t k = 0; k < 8; ++k) {
        v = v << 8 | p[k];
    }
    return v;
#endif
}

// Bytes 1 to 17 of the string being inserted, loaded once for the whole
// descent.
struct search_key {
    uint8_t first;  // byte 0, which picks the tree
    uint64_t head;  // bytes 1 to 8
    uint64_t body;  // bytes 9 to 16
    uint8_t last;   // byte 17
};

search_key load_key(const uint8_t *key) {
    return {key[0], load_ordered(key + 1), load_ordered(key + 9), key[17]};
}

// Number of leading bytes (9 to F) that the key's string and the string at
// `node` share, given that their bytes 0 to 8 are equal. `*p_greater` tells
// whether the key's string is the greater; it is left alone when all F
// bytes are equal, as the descent stops there.
int32_t shared_tail(const search_key &k, const uint8_t *node, bool *p_greater) {
    const uint64_t body = load_ordered(node + 9);
    if (body != k.body) {
        *p_greater = k.body > body;
        return 9 + __builtin_clzll(body ^ k.body) / 8;
    }
    if (node[17] != k.last) {
        *p_greater = k.last > node[17];
        return 17;
    }
    return F;
}

// Which link of `parent` leads to `p`: the right one unless `p` is not its
// right child.
uint16_t *link_to(encode_state *sp, int32_t p) {
    std::array<uint16_t, 2> &links = sp->child[sp->parent[p]];
    return links[right] == p ? &links[right] : &links[left];
}

// Puts `r` in the place of `p`, whose string equals r's in all F bytes, so
// runs of equal strings do not pile up in a tree.
void replace_node(encode_state *sp, int32_t p, int32_t r) {
    sp->parent[r] = sp->parent[p];
    sp->child[r] = sp->child[p];
    sp->parent[sp->child[p][left]] = static_cast<uint16_t>(r);
    sp->parent[sp->child[p][right]] = static_cast<uint16_t>(r);
    *link_to(sp, p) = static_cast<uint16_t>(r);
    sp->parent[p] = NIL;
}

// Hangs `r` below `p`, the node where a descent from `root` ended. The side
// is worked out again here rather than carried through the descent, where
// it would lengthen the chain from one node to the next.
void attach_node(encode_state *sp, const search_key &k, size_t root, size_t p, int32_t r) {
    bool greater = true;
    if (p != root) {
        greater = k.head > sp->head[p];
        if (k.head == sp->head[p]) {
            shared_tail(k, &sp->text_buf[p], &greater);
        }
    }
    sp->child[p][greater ? right : left] = static_cast<uint16_t>(r);
    sp->parent[r] = static_cast<uint16_t>(p);
}

// A node whose string equals r's in all F bytes ends the descent: it is the
// match, and r takes its place.
void take_full_match(encode_state *sp, size_t p, int32_t r) {
    sp->match_position = static_cast<int32_t>(p);
    sp->match_length = F;
    replace_node(sp, static_cast<int32_t>(p), r);
}

// A descent at least this long marks its tree as a chain (rising or falling
// strings, such as counters), walked by insert_branching for the next few
// descents: short ones in between, which cost little either way, do not
// undo the mark at once.
constexpr uint32_t chain_steps = 64;
constexpr uint8_t chain_memory = 16;

void note_descent(encode_state *sp, uint8_t first, uint32_t steps) {
    uint8_t &mark = sp->chain_like[first];
    if (steps >= chain_steps) {
        mark = chain_memory;
    } else if (mark != 0) {
        --mark;
    }
}

// The two descents below make the same walk from the root of the key's tree
// to its place, keeping the longest match met, the one nearest the root
// among equals; they differ only in how the direction is taken.
//
// On most data the direction at a node is hard to predict, so this one has
// no branch on it: both links of a node are loaded with its first string
// bytes, and the compare only selects one. The chain from one node to the
// next is then one load and a compare.
void insert_selecting(encode_state *sp, const search_key &k, size_t root, int32_t r) {
    int32_t best_length = 0;
    int32_t best_position = sp->match_position;
    uint32_t steps = 0;
    size_t p = root;
    size_t next = sp->child[p][right];  // a root has only a right child
    while (next != NIL) {
        p = next;
        ++steps;
        const size_t lower = sp->child[p][left];
        const size_t higher = sp->child[p][right];
        const uint64_t head = sp->head[p];
        int32_t i;
        if (head != k.head) {
            i = 1 + __builtin_clzll(head ^ k.head) / 8;
            next = k.head > head ? higher : lower;
        } else {
            bool greater = false;
            i = shared_tail(k, &sp->text_buf[p], &greater);
            if (i >= static_cast<int32_t>(F)) {
                take_full_match(sp, p, r);
                return;
            }
            next = greater ? higher : lower;
        }
        const bool longer = i > best_length;
        best_length = longer ? i : best_length;
        best_position = longer ? static_cast<int32_t>(p) : best_position;
    }
    sp->match_position = best_position;
    sp->match_length = best_length;
    note_descent(sp, k.first, steps);
    attach_node(sp, k, root, p, r);
}

// The longest match of a descent so far: the first node met among equals.
// On a chain most nodes match no longer than the best, so the test for a
// longer one is a single compare of the heads' XOR with a bound, and the
// length itself is worked out only for a node that beats it.
struct best_match {
    int32_t length;
    int32_t position;
    uint64_t longer_xor_max;  // XORs of heads up to this share > length bytes
};

void keep_match(best_match *p_best, int32_t i, size_t p) {
    p_best->length = i;
    p_best->position = static_cast<int32_t>(p);
    p_best->longer_xor_max = i >= 8 ? 0 : UINT64_MAX >> (8 * i);
}

// Compares the key with the string at node `p` and keeps the match if it is
// longer than the best so far. Returns the link to follow, or -1 when the
// strings are equal in all F bytes. Reads the window rather than the kept
// heads, so that a walk along a chain keeps only the links and the window
// in the first-level cache.
[[gnu::always_inline]] inline int32_t visit_node(const encode_state *sp, const search_key &k,
                                                 size_t p, best_match *p_best) {
    const uint64_t head = load_ordered(&sp->text_buf[p + 1]);
    const uint64_t diff = head ^ k.head;
    if (diff == 0) {
        bool greater = false;
        const int32_t i = shared_tail(k, &sp->text_buf[p], &greater);
        if (i >= static_cast<int32_t>(F)) {
            keep_match(p_best, i, p);
            return -1;
        }
        if (i > p_best->length) {
            keep_match(p_best, i, p);
        }
        return greater ? right : left;
    }
    if (diff <= p_best->longer_xor_max) {
        keep_match(p_best, 1 + __builtin_clzll(diff) / 8, p);
    }
    return k.head > head ? right : left;
}

// On a long chain the walk is bound by the time one link takes to load.
// Each node keeps the second and third node that the last walk through it
// went on to, so the walk loads the next group of three at once and only
// checks afterwards, against the real links, that it went the same way: a
// wrong guess costs a mispredicted branch, never a different result. The
// direction at a node is a branch, predicted on a chain.
void insert_branching(encode_state *sp, const search_key &k, size_t root, int32_t r) {
    best_match best = {0, sp->match_position, UINT64_MAX};
    uint32_t steps = 0;
    size_t p = root;
    int32_t side = right;  // a root has only a right child
    for (;;) {
        const size_t n1 = sp->child[p][side];
        if (n1 == NIL) {
            break;
        }
        const std::array<uint16_t, 2> guess = sp->ahead[p];
        const size_t g2 = guess[0];
        const size_t g3 = guess[1];
        steps += 3;  // counted a group at a time: it only picks the form
        const int32_t side1 = visit_node(sp, k, n1, &best);
        if (side1 < 0) {
            take_full_match(sp, n1, r);
            return;
        }
        const size_t n2 = sp->child[n1][side1];
        if (n2 != g2) {
            sp->ahead[p] = {static_cast<uint16_t>(n2), sp->ahead[n1][0]};
            p = n1;
            side = side1;
            continue;
        }
        if (g2 == NIL) {
            p = n1;
            side = side1;
            break;
        }
        const int32_t side2 = visit_node(sp, k, g2, &best);
        if (side2 < 0) {
            take_full_match(sp, g2, r);
            return;
        }
        const size_t n3 = sp->child[g2][side2];
        if (n3 != g3) {
            sp->ahead[p][1] = static_cast<uint16_t>(n3);
            p = g2;
            side = side2;
            continue;
        }
        if (g3 == NIL) {
            p = g2;
            side = side2;
            break;
        }
        side = visit_node(sp, k, g3, &best);
        if (side < 0) {
            take_full_match(sp, g3, r);
            return;
        }
        p = g3;
    }
    sp->match_position = best.position;
    sp->match_length = best.length;
    note_descent(sp, k.first, steps);
    attach_node(sp, k, root, p, r);
}

// Adds position `r` to the tree of its first byte and leaves the longest
// match met on the way down in match_position and match_length.
void insert_node(encode_state *sp, int32_t r) {
    const search_key k = load_key(&sp->text_buf[r]);
    sp->child[r] = {NIL, NIL};
    sp->head[r] = k.head;
    // Unsigned and as wide as a pointer, so a loaded link is an index as it
    // stands.
    const size_t root = root_base + k.first;
    if (sp->chain_like[k.first] != 0) {
        insert_branching(sp, k, root, r);
    } else {
        insert_selecting(sp, k, root, r);
    }
}

// The rightmost node of p's left subtree, unhooked and given p's left
// subtree, ready to take p's place.
int32_t unhook_predecessor(encode_state *sp, int32_t p) {
    int32_t q = sp->child[p][left];
    if (sp->child[q][right] == NIL) {
        return q;
    }
    while (sp->child[q][right] != NIL) {
        q = sp->child[q][right];
    }
    sp->child[sp->parent[q]][right] = sp->child[q][left];
    sp->parent[sp->child[q][left]] = sp->parent[q];
    sp->child[q][left] = sp->child[p][left];
    sp->parent[sp->child[p][left]] = static_cast<uint16_t>(q);
    return q;
}

// Removes position `p` from its tree, if it is in one. The trees are never
// rebalanced: their shapes decide which equal match is met first.
void delete_node(encode_state *sp, int32_t p) {
    const size_t up = sp->parent[p];
    if (up == NIL) {
        return;
    }
    const size_t lower = sp->child[p][left];
    const size_t higher = sp->child[p][right];
    size_t q;
    // One test for both one-child cases, a select between them: which one
    // comes up is hard to predict.
    if ((lower == NIL) | (higher == NIL)) {
        q = higher == NIL ? lower : higher;
    } else {
        q = static_cast<size_t>(unhook_predecessor(sp, p));
        sp->child[q][right] = static_cast<uint16_t>(higher);
        sp->parent[higher] = static_cast<uint16_t>(q);
    }
    sp->parent[q] = static_cast<uint16_t>(up);
    std::array<uint16_t, 2> &links = sp->child[up];
    links[links[right] == p ? right : left] = static_cast<uint16_t>(q);
    sp->parent[p] = NIL;
}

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
uint32_t match_distance(uint32_t out, uint32_t pos) {
    return ((window_start + out - pos - 1) & window_mask) + 1;
}

// Byte by byte, so a match just behind the write position repeats what it
// has written; bytes from before the output's start come from the window's
// starting content. Stops at `dstlen`.
uint32_t copy_match_checked(uint8_t *dst, uint32_t out, uint32_t dstlen, uint32_t pos,
                            uint32_t len) {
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
decode_pos decode_groups_fast(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                              decode_pos at) {
    if (srclen - at.in < fast_min_in || dstlen - at.out < fast_min_out) {
        return at;
    }
    const uint8_t *p_in = src + at.in;
    uint8_t *p_out = dst + at.out;
    const uint8_t *p_in_last = src + srclen - fast_min_in;
    const uint8_t *p_out_last = dst + dstlen - fast_min_out;
    while (p_in <= p_in_last && p_out <= p_out_last &&
           (!early || p_out - dst < static_cast<ptrdiff_t>(N))) {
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
uint32_t decode_tail(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen,
                     decode_pos at) {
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
        at.out = copy_match_checked(dst, at.out, dstlen, b0 | ((b1 & 0xF0) << 4),
                                    (b1 & 0x0F) + min_match);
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
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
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
            v_weighted = _mm256_add_epi32(
                v_weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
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

uint32_t local_adler32(const uint8_t *buffer, uint32_t length) {
    return adler32_vector(buffer, length);
}
