// LZSS decoder, the binary-tree LZSS encoder, and Adler-32.
#include "compression.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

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
// and the window within 30 KiB; with the kept string heads the record is
// about 61 KiB.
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
    int32_t match_position;
    int32_t match_length;
    // Per first byte: how many more descents of that tree take the
    // branching form; it chooses only how a walk runs, never its result.
    std::array<uint8_t, 256> chain_like;
};

constexpr uint32_t adler_mod = 65521;
// Starting from reduced sums, 5000 bytes of 0xFF leave highHalf at most
// 3,515,803,020, still below 2^32, so reducing once per block is enough.
constexpr uint32_t adler_block = 5000;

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
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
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

search_key load_key(const uint8_t *key) { return {key[0], load_ordered(key + 1), load_ordered(key + 9), key[17]}; }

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
                sp->match_position = static_cast<int32_t>(p);
                sp->match_length = i;
                replace_node(sp, static_cast<int32_t>(p), r);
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

// On a long chain whose nodes all turn one way the branch on the direction
// is predicted, and the next link's load starts before the compare is done.
void insert_branching(encode_state *sp, const search_key &k, size_t root, int32_t r) {
    int32_t best_length = 0;
    int32_t best_position = sp->match_position;
    uint32_t steps = 0;
    size_t p = root;
    size_t next = sp->child[p][right];  // a root has only a right child
    while (next != NIL) {
        p = next;
        ++steps;
        const uint64_t head = sp->head[p];
        int32_t i;
        bool greater;
        if (head != k.head) {
            i = 1 + __builtin_clzll(head ^ k.head) / 8;
            greater = k.head > head;
        } else {
            greater = false;
            i = shared_tail(k, &sp->text_buf[p], &greater);
            if (i >= static_cast<int32_t>(F)) {
                sp->match_position = static_cast<int32_t>(p);
                sp->match_length = i;
                replace_node(sp, static_cast<int32_t>(p), r);
                return;
            }
        }
        const bool longer = i > best_length;
        best_length = longer ? i : best_length;
        best_position = longer ? static_cast<int32_t>(p) : best_position;
        if (greater) {
            next = sp->child[p][right];
        } else {
            next = sp->child[p][left];
        }
    }
    sp->match_position = best_position;
    sp->match_length = best_length;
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

uint32_t decompress_lzss(uint8_t *dst, uint32_t dstlen, const uint8_t *src, uint32_t srclen) {
    // Sized like the encoder's window; only positions 0 to N-1 are addressed.
    std::array<uint8_t, N + F - 1> text_buf{};
    for (uint32_t pos = 0; pos < window_start; ++pos) {
        text_buf[pos] = window_fill;
    }
    uint32_t r = window_start;
    uint32_t flags = 0;
    uint32_t in = 0;
    uint32_t out = 0;
    for (;;) {
        flags >>= 1;
        // The high byte counts the flag bits used: once shifted out, the
        // next stream byte is a flag byte.
        if ((flags & 0x100) == 0) {
            if (in == srclen) {
                break;
            }
            flags = src[in++] | 0xFF00u;
        }
        if (flags & 1) {
            if (in == srclen || out == dstlen) {
                break;
            }
            const uint8_t c = src[in++];
            dst[out++] = c;
            text_buf[r] = c;
            r = (r + 1) & window_mask;
            continue;
        }
        if (in == srclen) {
            break;
        }
        uint32_t i = src[in++];
        if (in == srclen) {
            break;
        }
        uint32_t j = src[in++];
        i |= (j & 0xF0) << 4;
        j = (j & 0x0F) + THRESHOLD;
        // Byte by byte, so a match just behind r repeats what it has written.
        for (uint32_t k = 0; k <= j; ++k) {
            if (out == dstlen) {
                return out;
            }
            const uint8_t c = text_buf[(i + k) & window_mask];
            dst[out++] = c;
            text_buf[r] = c;
            r = (r + 1) & window_mask;
        }
    }
    return out;
}

uint32_t local_adler32(const uint8_t *buffer, uint32_t length) {
    uint32_t lowHalf = 1;
    uint32_t highHalf = 0;
    for (uint32_t cnt = 0; cnt < length; ++cnt) {
        if (cnt % adler_block == 0) {
            lowHalf %= adler_mod;
            highHalf %= adler_mod;
        }
        lowHalf += buffer[cnt];
        highHalf += lowHalf;
    }
    lowHalf %= adler_mod;
    highHalf %= adler_mod;
    return (highHalf << 16) | lowHalf;
}
