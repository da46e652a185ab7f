// SPDX-License-Identifier: MIT
// The encoder's binary search trees: its working state and the insertion
// and deletion that find every match.
//
// Every window position that holds a string sits in one of 256 binary
// search trees, one per first byte, ordered by the string's bytes 1 to 17.
// Inserting the position of the bytes still to be coded walks one tree from
// its root and finds their longest earlier occurrence on the way down; among
// equally long matches the one nearest the root is kept. The trees are never
// rebalanced and change in one fixed way (a deleted node with two children
// gives its place to its predecessor, a node with one child to that child,
// a full 18-byte match replaces the older node), so their shapes, and with
// them the stream, are fixed by the input.
//
// How the walk runs never changes which match it finds:
// - links are 16 bits wide and a node's two children sit side by side, so
//   one load brings both and the compare only selects one;
// - strings are compared 8 bytes at a time as big-endian numbers (a byte
//   swap on little-endian hosts), the common length taken from the XOR's
//   leading zeros; bytes 1 to 8 of each node's string are kept from its
//   insertion, as a string never changes while its node is in a tree;
// - on a tree that has grown into a long chain (rising or falling strings,
//   such as counters) the walk loads three nodes at a time on guesses of
//   where the last walk through them went, each checked against the real
//   link before it is used;
// - a chain-like tree's least and greatest node are kept, and a key beyond
//   either end is hung below that end at once, its match found by climbing
//   from the end only as far as the match reaches: the walk down would have
//   gone to that end one node at a time.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lzss.h"

inline namespace kernpack {

// Shared by the encoder's single-threaded loop and its parallel passes, and
// defined here so that both inline the walk.
namespace lzss_tree {

using lzss::F;
using lzss::N;
using lzss::THRESHOLD;
using lzss::window_fill;
using lzss::window_start;

constexpr uint32_t window_mask = N - 1;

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
// and the window within 30 KiB; with the kept string heads, the guesses of
// the branching walk and the trees' ends the record is about 79 KiB.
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
    // Per first byte: the least and the greatest node of its tree
    // (ends[b][left], ends[b][right]), NIL when the tree is empty; kept
    // only while the tree is marked as a chain, and found afresh when it is
    // marked again. A chain of rising strings is walked only as far as its
    // match from its end.
    std::array<std::array<uint16_t, 2>, 256> ends;
};

inline void init_state(encode_state *sp) {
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
inline uint64_t load_ordered(const uint8_t *p) {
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

inline search_key load_key(const uint8_t *key) {
    return {key[0], load_ordered(key + 1), load_ordered(key + 9), key[17]};
}

// Number of leading bytes (9 to F) that the key's string and the string at
// `node` share, given that their bytes 0 to 8 are equal. `*p_greater` tells
// whether the key's string is the greater; it is left alone when all F
// bytes are equal, as the descent stops there.
inline int32_t shared_tail(const search_key &k, const uint8_t *node, bool *p_greater) {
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
inline uint16_t *link_to(encode_state *sp, int32_t p) {
    std::array<uint16_t, 2> &links = sp->child[sp->parent[p]];
    return links[right] == p ? &links[right] : &links[left];
}

// The last node reached from `q` by links of one side.
inline size_t farthest(const encode_state *sp, size_t q, uint32_t side) {
    while (sp->child[q][side] != NIL) {
        q = sp->child[q][side];
    }
    return q;
}

// Puts `r` in the place of `p`, whose string equals r's in all F bytes, so
// runs of equal strings do not pile up in a tree.
inline void replace_node(encode_state *sp, int32_t p, int32_t r) {
    const uint8_t first = sp->text_buf[r];
    if (sp->chain_like[first] != 0) {
        for (uint16_t &end : sp->ends[first]) {
            end = end == p ? static_cast<uint16_t>(r) : end;
        }
    }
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
inline void attach_node(encode_state *sp, const search_key &k, size_t root, size_t p, int32_t r) {
    bool greater = true;
    if (p != root) {
        greater = k.head > sp->head[p];
        if (k.head == sp->head[p]) {
            shared_tail(k, &sp->text_buf[p], &greater);
        }
    }
    const uint32_t side = greater ? right : left;
    sp->child[p][side] = static_cast<uint16_t>(r);
    sp->parent[r] = static_cast<uint16_t>(p);
    // A node hung on the far side of an end is the new end.
    if (sp->chain_like[k.first] != 0) {
        std::array<uint16_t, 2> &tree_ends = sp->ends[k.first];
        if (p == root) {
            tree_ends = {static_cast<uint16_t>(r), static_cast<uint16_t>(r)};
        } else if (tree_ends[side] == p) {
            tree_ends[side] = static_cast<uint16_t>(r);
        }
    }
}

// A node whose string equals r's in all F bytes ends the descent: it is the
// match, and r takes its place.
inline void take_full_match(encode_state *sp, size_t p, int32_t r) {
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

// The ends of a tree that was not marked, found from its top.
[[gnu::noinline]] inline void find_ends(encode_state *sp, uint8_t first, size_t root) {
    const size_t top = sp->child[root][right];
    sp->ends[first] = {static_cast<uint16_t>(farthest(sp, top, left)),
                       static_cast<uint16_t>(farthest(sp, top, right))};
}

// Called before the descent's node is hung in place, which then updates
// the ends. A tree marked anew gets its ends, which were not kept while it
// was unmarked.
inline void note_descent(encode_state *sp, uint8_t first, size_t root, uint32_t steps) {
    uint8_t &mark = sp->chain_like[first];
    if (steps >= chain_steps) {
        if (mark == 0) {
            find_ends(sp, first, root);
        }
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
inline void insert_selecting(encode_state *sp, const search_key &k, size_t root, int32_t r) {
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
    note_descent(sp, k.first, root, steps);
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

inline void keep_match(best_match *p_best, int32_t i, size_t p) {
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
    // One test on the way along a chain: equal heads (diff 0) pass it too,
    // as the bound is never below 0.
    if (diff <= p_best->longer_xor_max) {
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
        keep_match(p_best, 1 + __builtin_clzll(diff) / 8, p);
    }
    return k.head > head ? right : left;
}

// Number of leading bytes (1 to F) that the key's string and the string at
// node `p` share, and in `*p_greater` whether the key's is the greater
// (left alone when all F bytes are equal).
inline int32_t shared_length(const encode_state *sp, const search_key &k, size_t p,
                             bool *p_greater) {
    const uint64_t head = sp->head[p];
    if (head != k.head) {
        *p_greater = k.head > head;
        return 1 + __builtin_clzll(head ^ k.head) / 8;
    }
    return shared_tail(k, &sp->text_buf[p], p_greater);
}

// A key beyond the greatest node of its tree (or below the least) goes
// right (left) at every node down to it: its walk is the spine that ends
// there, and it is hung below that end. Along the spine the strings rise
// towards the key, so the bytes they share with it never decrease: the
// longest match is the end's, and the first node met with it is found by
// climbing from the end while a node shares as many. On rising counters
// that climb is a few nodes where the walk down was the whole window.
// Returns false, having changed nothing, when the key lies between the
// ends or equals one of them.
inline bool insert_past_end(encode_state *sp, const search_key &k, size_t root, int32_t r) {
    std::array<uint16_t, 2> &tree_ends = sp->ends[k.first];
    for (const uint32_t side : {right, left}) {
        const size_t end = tree_ends[side];
        if (end == NIL) {
            return false;
        }
        bool greater = false;
        const int32_t length = shared_length(sp, k, end, &greater);
        if (length >= static_cast<int32_t>(F)) {
            return false;
        }
        if (greater != (side == right)) {
            continue;
        }
        assert(sp->child[end][side] == NIL);
        size_t best = end;
        if (length == 1) {
            best = sp->child[root][right];  // every node shares byte 0 alone
        } else {
            bool ignored = false;
            for (size_t q = sp->parent[end]; q < N; q = sp->parent[q]) {
                if (shared_length(sp, k, q, &ignored) < length) {
                    break;
                }
                best = q;
            }
        }
        sp->match_position = static_cast<int32_t>(best);
        sp->match_length = length;
        sp->child[end][side] = static_cast<uint16_t>(r);
        sp->parent[r] = static_cast<uint16_t>(end);
        tree_ends[side] = static_cast<uint16_t>(r);
        sp->chain_like[k.first] = chain_memory;
        return true;
    }
    return false;
}

// On a long chain the walk is bound by the time one link takes to load.
// Each node keeps the second and third node that the last walk through it
// went on to, so the walk loads the next group of three at once and only
// checks afterwards, against the real links, that it went the same way: a
// wrong guess costs a mispredicted branch, never a different result. The
// direction at a node is a branch, predicted on a chain.
inline void insert_branching(encode_state *sp, const search_key &k, size_t root, int32_t r) {
    if (insert_past_end(sp, k, root, r)) {
        return;
    }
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
    note_descent(sp, k.first, root, steps);
    attach_node(sp, k, root, p, r);
}

// Adds position `r` to the tree of its first byte and leaves the longest
// match met on the way down in match_position and match_length.
inline void insert_node(encode_state *sp, int32_t r) {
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
inline int32_t unhook_predecessor(encode_state *sp, int32_t p) {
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

// When `p` has left its tree (its parent was `up`): an end has no child on
// its far side, so the next end is the farthest node of its one subtree, or
// else its parent (or none, when p was the tree's last node). A node with
// two children is no end.
inline void pass_on_ends(encode_state *sp, int32_t p, size_t up) {
    const uint8_t first = sp->text_buf[p];
    if (sp->chain_like[first] == 0) {
        return;
    }
    // A deletion leaves p's own links as they were.
    const size_t lower = sp->child[p][left];
    const size_t higher = sp->child[p][right];
    std::array<uint16_t, 2> &tree_ends = sp->ends[first];
    const size_t beside = up < N ? up : NIL;
    if (tree_ends[right] == p) {
        tree_ends[right] =
            static_cast<uint16_t>(lower != NIL ? farthest(sp, lower, right) : beside);
    }
    if (tree_ends[left] == p) {
        tree_ends[left] =
            static_cast<uint16_t>(higher != NIL ? farthest(sp, higher, left) : beside);
    }
}

// Removes position `p` from its tree, if it is in one. The trees are never
// rebalanced: their shapes decide which equal match is met first.
inline void delete_node(encode_state *sp, int32_t p) {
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
    // Afterwards, so that the select above stays one: the subtrees that an
    // end's successor is looked for in are as they were.
    pass_on_ends(sp, p, up);
}

}  // namespace lzss_tree

}  // namespace kernpack
