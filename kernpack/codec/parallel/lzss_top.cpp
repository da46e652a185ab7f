// SPDX-License-Identifier: MIT
#include "lzss_top.h"

#include <bitset>
#include <cassert>

inline namespace kernpack {

using namespace lzss_tree;
using lzss_run::match_record;
using lzss_run::tree_links;

namespace lzss_top {

namespace {

// Every node of tree `first`, through fn(node, parent), from the links in
// `child`.
template <typename visit_fn>
void walk_tree(const std::array<std::array<uint16_t, 2>, N + 257> &child, uint32_t first,
               visit_fn visit) {
    std::array<uint16_t, N + 1> stack;
    uint32_t top = 0;
    const auto root = static_cast<uint16_t>(root_base + first);
    // A root has only its right link.
    if (child[root][right] != NIL) {
        visit(child[root][right], root);
        stack[top++] = child[root][right];
    }
    while (top != 0) {
        const uint16_t p = stack[--top];
        for (const uint16_t next : child[p]) {
            if (next != NIL) {
                visit(next, p);
                assert(top < stack.size());
                stack[top++] = next;
            }
        }
    }
}

// The last node of a plain walk for key k from node q down, below which
// the key hangs; there is no node equal to it in all F bytes.
size_t descend(const encode_state *sp, const search_key &k, size_t q) {
    for (;;) {
        bool greater = k.head > sp->head[q];
        if (k.head == sp->head[q]) {
            shared_tail(k, &sp->text_buf[q], &greater);
        }
        const size_t next = sp->child[q][greater ? right : left];
        if (next == NIL) {
            return q;
        }
        q = next;
    }
}

// The first node of the top on the key's walk that shares `length` bytes
// with it: the highest of the nodes that share that many.
size_t first_in_top(const encode_state *sp, const search_key &k, size_t root, int32_t length,
                    const carried_top &top) {
    size_t p = sp->child[root][right];
    while (p != NIL && top.in_top[p] != 0) {
        bool greater = false;
        if (shared_length(sp, k, p, &greater) >= length) {
            return p;
        }
        p = sp->child[p][greater ? right : left];
    }
    assert(false && "the carried copy's match lies in its top");
    return NIL;
}

}  // namespace

// A tree is what its root's links reach, so comparing each node's links
// covers it; the walk stops at the first that differs.
bool same_tree(const encode_state *sp, const tree_links &snapshot, uint32_t first) {
    const uint32_t root = root_base + first;
    if (sp->child[root][right] != snapshot.child[root][right]) {
        return false;
    }
    std::array<uint16_t, N + 1> stack;
    uint32_t top = 0;
    if (sp->child[root][right] != NIL) {
        stack[top++] = sp->child[root][right];
    }
    while (top != 0) {
        const uint16_t p = stack[--top];
        if (sp->child[p] != snapshot.child[p]) {
            return false;
        }
        for (const uint16_t next : sp->child[p]) {
            if (next != NIL) {
                assert(top < stack.size());
                stack[top++] = next;
            }
        }
    }
    return true;
}

void clear_top(const encode_state *sp, uint32_t first, carried_top *p_top) {
    walk_tree(sp->child, first, [&](uint16_t node, uint16_t) { p_top->in_top[node] = 0; });
}

agreement find_top(const encode_state *sp, const tree_links &snapshot, uint32_t first,
                   carried_top *p_top) {
    clear_top(sp, first, p_top);
    if (same_tree(sp, snapshot, first)) {
        return agreement::same;
    }
    // The worker's copy: its nodes, and each one's parent there.
    std::bitset<N> worker_nodes;
    std::array<uint16_t, N> worker_parent;
    uint32_t worker_count = 0;
    walk_tree(snapshot.child, first, [&](uint16_t node, uint16_t parent) {
        worker_nodes.set(node);
        worker_parent[node] = parent;
        ++worker_count;
    });
    std::array<uint16_t, N> pending;
    uint32_t pending_count = 0;
    uint32_t count = 0;
    bool same_nodes = true;
    walk_tree(sp->child, first, [&](uint16_t node, uint16_t) {
        ++count;
        same_nodes = same_nodes && worker_nodes[node];
        if (same_nodes && sp->child[node] != snapshot.child[node]) {
            p_top->in_top[node] = 1;
            pending[pending_count++] = node;
        }
    });
    if (!same_nodes || count != worker_count) {
        clear_top(sp, first, p_top);
        return agreement::different_nodes;
    }
    // Every node above a differing one, in either copy.
    while (pending_count != 0) {
        const uint16_t node = pending[--pending_count];
        for (const uint16_t above : {sp->parent[node], worker_parent[node]}) {
            if (above < N && p_top->in_top[above] == 0) {
                p_top->in_top[above] = 1;
                pending[pending_count++] = above;
            }
        }
    }
    return agreement::same_nodes;
}

void delete_carried(encode_state *sp, int32_t p, carried_top *p_top) {
    if (p_top->in_top[p] != 0) {
        // Its place may go to its predecessor, the end of that spine.
        for (uint16_t q = sp->child[p][left]; q != NIL; q = sp->child[q][right]) {
            p_top->in_top[q] = 1;
        }
        p_top->in_top[p] = 0;
    }
    delete_node(sp, p);
}

void insert_carried(encode_state *sp, int32_t r, uint32_t t, match_record *p_record,
                    placement *p_placement, carried_top *p_top) {
    const search_key k = load_key(&sp->text_buf[r]);
    const size_t root = root_base + k.first;
    const match_record current = *p_record;
    const placement placed = *p_placement;
    const bool moved = (placed & placement_moved) != 0;
    sp->child[r] = {NIL, NIL};
    sp->head[r] = k.head;
    const carried_top &top = *p_top;
    // The worker's placement holds unless its node is in the top (then
    // nothing of the key's range lies below the top) or it was given up for
    // the worker's match.
    const size_t placed_node = placed & lzss_top::placement_node;
    const bool placement_holds = !moved && (placed_node == N || top.in_top[placed_node] == 0);
    const size_t placed_parent = placed_node == N ? root : placed_node;
    if (lzss_run::is_literal(current, t)) {
        sp->match_length = 0;
        const size_t parent = placement_holds ? placed_parent
                              : sp->child[root][right] == NIL
                                  ? root
                                  : descend(sp, k, sp->child[root][right]);
        attach_node(sp, k, root, parent, r);
        return;
    }
    const int32_t length = (current >> 12) + min_match;
    const size_t worker_match = moved ? (placed & 0x0FFF) : (current & window_mask);
    if (length == static_cast<int32_t>(F)) {
        // The one node equal to it, whatever the shapes.
        sp->match_position = static_cast<int32_t>(worker_match);
        sp->match_length = length;
        p_top->in_top[r] = p_top->in_top[worker_match];
        p_top->in_top[worker_match] = 0;
        replace_node(sp, static_cast<int32_t>(worker_match), r);
        return;
    }
    const bool match_in_top = top.in_top[worker_match] != 0;
    const size_t match = match_in_top ? first_in_top(sp, k, root, length, top) : worker_match;
    size_t parent;
    if (placement_holds) {
        parent = placed_parent;
    } else if (!match_in_top) {
        parent = descend(sp, k, match);  // the walk passes the match
    } else {
        parent = descend(sp, k, sp->child[root][right]);
    }
    sp->match_position = static_cast<int32_t>(match);
    sp->match_length = length;
    attach_node(sp, k, root, parent, r);
    const auto record = static_cast<match_record>(match | (length - min_match) << 12);
    if (record != current) {
        if (!moved) {
            *p_placement = static_cast<placement>(worker_match | placement_moved);
        }
        *p_record = record;
    }
}

}  // namespace lzss_top

}  // namespace kernpack
