// SPDX-License-Identifier: MIT
// How a carried tree takes the worker's results where its copy and the
// worker's cannot differ, so that a carry-on or a fix costs far less than
// the search it follows.
//
// A carried copy (true at the run's start) and the worker's copy of one
// tree hold the same nodes once the worker's warm-up covers the window, and
// they differ only in the order in which their oldest nodes stand: a cold
// start puts other nodes at the top. The tree's top is the set of nodes
// whose links differ between the two copies, with every node above one of
// them in either copy. Below the top both copies hang the same subtrees at
// the same key ranges, and a change below the top changes both alike, so
// the top stays apart from the rest: a deletion of a top node may only draw
// the right spine of the subtree left of it into the top, and nothing else
// grows it. Then, for a position of the tree:
// - the longest match's length is the same in both copies (it is the
//   longest any node shares, and both walks pass the nodes next to the key);
// - the match sent is the first node of that length met on the way down,
//   which is the highest of the nodes sharing that length: when the
//   worker's lies below the top, none of them is in the top, and the
//   carried copy's is the same node; when it lies in the top, so does the
//   carried copy's, found by walking the top alone;
// - a new node hangs where the worker's search hung it when that node lies
//   below the top; else at the end of a walk of the top.
// The worker's search leaves beside each record where it hung the position
// (a placement); the snapshots at checkpoints give the top anew.
#pragma once

#include <array>
#include <cstdint>

#include "lzss_record.h"
#include "lzss_tree.h"

inline namespace kernpack {

namespace lzss_top {

// Beside a position's record: the node the worker's insertion hung it below
// (N for the tree's root) and the side; or, once a carry-on put a record of
// its own over the worker's, the worker's match position (its length is the
// carry-on's), marked `moved`.
using placement = uint16_t;
constexpr placement placement_node = 0x1FFF;
constexpr placement placement_moved = 0x4000;
constexpr placement placement_right = 0x8000;

// Where the worker's search hung position r, which it has just inserted.
inline placement placement_of(const lzss_tree::encode_state *sp, int32_t r) {
    const uint32_t parent = sp->parent[r];
    if (parent >= lzss::N) {
        return static_cast<placement>(lzss::N | placement_right);  // a root has only its right link
    }
    return static_cast<placement>(parent |
                                  (sp->child[parent][lzss_tree::right] == r ? placement_right : 0));
}

// The top of every carried tree, by window position.
struct carried_top {
    std::array<uint8_t, lzss::N> in_top;
};

// How tree `first` of a carried state stands against the worker's snapshot.
enum class agreement {
    same,             // the same links everywhere: the trees are equal
    same_nodes,       // the same nodes; p_top holds the tree's top
    different_nodes,  // the worker's warm-up has not covered the window yet
};

agreement find_top(const lzss_tree::encode_state *sp, const lzss_run::tree_links &snapshot,
                   uint32_t first, carried_top *p_top);

// Whether tree `first` has exactly the snapshot's links: find_top's
// `same`, without the top.
bool same_tree(const lzss_tree::encode_state *sp, const lzss_run::tree_links &snapshot,
               uint32_t first);

// Forgets the top of tree `first` (its nodes in sp).
void clear_top(const lzss_tree::encode_state *sp, uint32_t first, carried_top *p_top);

// delete_node, keeping the top: a top node's left subtree gives up its right
// spine to the top, where the node's place may go to its predecessor.
void delete_carried(lzss_tree::encode_state *sp, int32_t p, carried_top *p_top);

// insert_node of position r (input position t) into a carried tree whose
// top against the worker's copy is known, taking the worker's match and
// placement where they hold. The record at *p_record is the worker's, or
// one a carry-on before put over it (then *p_placement is moved); it ends
// as the carried tree's, and *p_placement keeps the worker's match position
// once it differs.
void insert_carried(lzss_tree::encode_state *sp, int32_t r, uint32_t t,
                    lzss_run::match_record *p_record, placement *p_placement, carried_top *p_top);

// The worker's own record at a position whose record a carry-on replaced
// (*p_placement moved), put back.
inline void restore_record(lzss_run::match_record *p_record, placement placed) {
    if ((placed & placement_moved) != 0) {
        *p_record = static_cast<lzss_run::match_record>((*p_record & 0xF000) | (placed & 0x0FFF));
    }
}

}  // namespace lzss_top

}  // namespace kernpack
