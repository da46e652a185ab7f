// SPDX-License-Identifier: MIT
// One chunk of the LZVN encoder (lzvn_encode.h): the hash chains, the
// search with its lazy step, and the instructions chosen for each match.
#include "lzvn_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "lzvn.h"
#include "lzvn_opcodes.h"

inline namespace kernpack {

using namespace lzvn;

namespace {

// Chains of positions with the same hash of their first four bytes, and
// the newest position for each hash of the first three, for short matches.
constexpr uint32_t hash_bits = 16;
constexpr uint32_t short_hash_bits = 12;
constexpr uint32_t hashed_bytes = 4;
constexpr uint32_t window_size = 1u << 16;
constexpr uint32_t window_mask = window_size - 1;
// The head of an empty chain: never below a position, so never a match.
constexpr uint32_t no_position = UINT32_MAX;
// Candidates from the chain: the newest at each position; one more for the
// lazy step, once a match is in hand, since that is where a longer match
// changes the parse. Each costs more time than it saves bytes beyond that.
constexpr uint32_t first_candidates = 1;
constexpr uint32_t lazy_candidates = 2;
// A match this long is taken as it is: no further candidate, no lazy step.
constexpr uint32_t nice_length = 64;
// After this many positions in a row without a match the search skips one
// more position at a time (every position still goes into the chains):
// data that does not compress costs little time.
constexpr uint32_t skip_shift = 6;

}  // namespace

struct lzvn_matcher {
    std::array<uint32_t, 1u << hash_bits> head;
    // Steps back to the position before with the same hash, 0 for none.
    std::array<uint16_t, window_size> chain;
    // The newest position for each hash of its first three bytes.
    std::array<uint32_t, 1u << short_hash_bits> short_head;
    // Every position from the warm-up up to this one is in the chains.
    uint32_t next;
    // The tables are set up by the first chunk, on the worker's own thread.
    bool ready;
};

lzvn_matcher *make_lzvn_matcher() {
    auto *p_matcher = static_cast<lzvn_matcher *>(std::malloc(sizeof(lzvn_matcher)));
    if (p_matcher == nullptr) {
        return nullptr;
    }
    p_matcher->next = no_position;
    p_matcher->ready = false;
    return p_matcher;
}

void free_lzvn_matcher(lzvn_matcher *p_matcher) { std::free(p_matcher); }

uint64_t lzvn_matcher_size() { return sizeof(lzvn_matcher); }

uint64_t lzvn_literal_size(uint64_t count) {
    const uint64_t pieces = count / max_large_count;
    const uint64_t rest = count % max_large_count;
    const uint64_t rest_op = rest == 0 ? 0 : rest < min_large_count ? 1 : 2;
    return count + 2 * pieces + rest_op;
}

namespace {

// Loads in little-endian order on every host, so the hashes, and with them
// the stream, are the same everywhere.
uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

uint32_t hash_of(uint32_t four) { return (four * 2654435761u) >> (32 - hash_bits); }

// The hash of the first three of the four bytes.
uint32_t short_hash_of(uint32_t four) {
    return ((four & 0xFFFFFF) * 2654435761u) >> (32 - short_hash_bits);
}

bool first_three_agree(uint32_t a, uint32_t b) { return ((a ^ b) & 0xFFFFFF) == 0; }

// How many bytes from p_a and p_b agree, up to `max`.
uint32_t common_length(const uint8_t *p_a, const uint8_t *p_b, uint32_t max) {
    uint32_t len = 0;
    while (max - len >= 8) {
        const uint64_t diff = load_le64(p_a + len) ^ load_le64(p_b + len);
        if (diff != 0) {
            return len + static_cast<uint32_t>(std::countr_zero(diff)) / 8;
        }
        len += 8;
    }
    while (len < max && p_a[len] == p_b[len]) {
        ++len;
    }
    return len;
}

// Puts position `pos`, whose first four bytes are `four`, at the head of
// its chain and of its short hash.
void insert_position(lzvn_matcher *p_m, uint32_t pos, uint32_t four) {
    const uint32_t h = hash_of(four);
    const uint32_t older = p_m->head[h];
    const bool near = older < pos && pos - older <= max_distance;
    p_m->chain[pos & window_mask] = static_cast<uint16_t>(near ? pos - older : 0);
    p_m->head[h] = pos;
    p_m->short_head[short_hash_of(four)] = pos;
}

// Puts every position from p_m->next up to `upto` into the chains; a
// position with fewer than four bytes after it starts no match and is left
// out.
void insert_until(lzvn_matcher *p_m, const uint8_t *p_src, uint32_t sz_src, uint32_t upto) {
    const uint32_t hashed_end = sz_src >= hashed_bytes ? sz_src - hashed_bytes + 1 : 0;
    const uint32_t stop = std::min(upto, hashed_end);
    for (uint32_t pos = p_m->next; pos < stop; ++pos) {
        insert_position(p_m, pos, load_le32(p_src + pos));
    }
    p_m->next = std::max(p_m->next, upto);
}

// The stream bytes of the matches at the previous distance that send the
// `len` bytes a distance form's head left over.
[[gnu::always_inline]] inline uint32_t rest_size(uint32_t len) {
    if (len <= max_large_count) {
        return len == 0 ? 0 : len < min_large_count ? 1 : 2;
    }
    const uint32_t pieces = len / max_large_count;
    const uint32_t rest = len % max_large_count;
    return 2 * pieces + (rest == 0 ? 0 : rest < min_large_count ? 1 : 2);
}

// The longest match a small, large or previous-distance form carries with
// `literals` literals.
constexpr uint32_t short_form_length(uint32_t literals) { return 10 - 2 * literals; }

enum class match_form : uint8_t { previous, small, medium, large };

// How a match goes out: its first instruction, the bytes that instruction
// carries, and the whole stream size of the match with its attached
// literals (not counting the literals themselves).
struct match_plan {
    match_form form;
    uint32_t head;
    uint32_t size;
};

[[gnu::always_inline]] inline match_plan plan_form(match_form form, uint32_t literals,
                                                   uint32_t len) {
    uint32_t op = 3;
    uint32_t head = std::min(len, short_form_length(literals));
    switch (form) {
        case match_form::previous:
            op = literals == 0 ? 0 : 1;
            head = literals == 0 ? 0 : head;
            break;
        case match_form::small:
            op = 2;
            break;
        case match_form::medium:
            head = std::min(len, max_medium_length);
            break;
        case match_form::large:
            break;
    }
    return match_plan{form, head, op + rest_size(len - head)};
}

// The cheapest way to send a match of `len` at `dist` after `literals`
// attached literals (0 to 3), the previous distance being `previous`.
[[gnu::always_inline]] inline match_plan plan_match(uint32_t literals, uint32_t len, uint32_t dist,
                                                    uint32_t previous) {
    if (dist == previous) {
        return plan_form(match_form::previous, literals, len);
    }
    if (dist > max_medium_distance) {
        return plan_form(match_form::large, literals, len);
    }
    const match_plan medium = plan_form(match_form::medium, literals, len);
    if (dist > max_small_distance) {
        return medium;
    }
    const match_plan small = plan_form(match_form::small, literals, len);
    return small.size <= medium.size ? small : medium;
}

struct found_match {
    uint32_t len;
    uint32_t dist;
    // Bytes the match saves against sending its bytes as literals, sent
    // with no literal attached: what the search compares candidates by.
    int32_t saving;
};

[[gnu::always_inline]] inline found_match make_found(uint32_t len, uint32_t dist,
                                                     uint32_t previous) {
    return found_match{
        len, dist,
        static_cast<int32_t>(len) - static_cast<int32_t>(plan_match(0, len, dist, previous).size)};
}

// The best match at `pos` (ending by `limit`) among the one at the previous
// distance, up to `candidates` of its chain (the second and later only while
// a match is in hand: a longer one may lie further back), and, where none of
// those matched, the newest position with the same first three bytes within
// a small distance. Puts `pos` into the tables. Of equal savings the first
// found is kept, so the nearest.
[[gnu::always_inline]] inline found_match find_match(lzvn_matcher *p_m, const uint8_t *p_src,
                                                     uint32_t pos, uint32_t limit,
                                                     uint32_t previous, uint32_t candidates) {
    found_match best{0, 0, 0};
    const uint8_t *p_here = p_src + pos;
    const uint32_t max = limit - pos;
    const uint32_t here4 = load_le32(p_here);
    if (previous != 0 && previous <= pos &&
        first_three_agree(load_le32(p_here - previous), here4)) {
        best = make_found(common_length(p_here - previous, p_here, max), previous, previous);
    }
    uint32_t cand = p_m->head[hash_of(here4)];
    const uint32_t short_cand = p_m->short_head[short_hash_of(here4)];
    insert_position(p_m, pos, here4);
    p_m->next = pos + 1;
    for (uint32_t k = 0; k < candidates && cand < pos && pos - cand <= max_distance; ++k) {
        const uint8_t *p_cand = p_src + cand;
        if (load_le32(p_cand) == here4 && best.len < max && p_cand[best.len] == p_here[best.len]) {
            const uint32_t len = common_length(p_cand, p_here, max);
            const found_match found = make_found(len, pos - cand, previous);
            if (len > best.len && found.saving > best.saving) {
                best = found;
            }
        }
        const uint32_t back = p_m->chain[cand & window_mask];
        if (best.len == 0 || best.len >= nice_length || back == 0) {
            break;
        }
        cand -= back;
    }
    if (best.len == 0 && short_cand < pos && pos - short_cand <= max_small_distance &&
        first_three_agree(load_le32(p_src + short_cand), here4)) {
        best =
            make_found(common_length(p_src + short_cand, p_here, max), pos - short_cand, previous);
    }
    return best;
}

// Writes instructions into [p, p_end); `full` once something did not fit.
struct stream_writer {
    uint8_t *p;
    uint8_t *p_end;
    bool full;
};

void put_literals(stream_writer *p_w, const uint8_t *p_lit, uint32_t count) {
    while (count != 0 && !p_w->full) {
        const uint32_t n = std::min(count, max_large_count);
        const uint32_t op = n < min_large_count ? 1 : 2;
        if (static_cast<uint64_t>(p_w->p_end - p_w->p) < uint64_t{op} + n) {
            p_w->full = true;
            return;
        }
        if (op == 1) {
            *p_w->p++ = static_cast<uint8_t>(0xE0 | n);
        } else {
            *p_w->p++ = 0xE0;
            *p_w->p++ = static_cast<uint8_t>(n - min_large_count);
        }
        std::memcpy(p_w->p, p_lit, n);
        p_w->p += n;
        p_lit += n;
        count -= n;
    }
}

bool has_room(stream_writer *p_w, uint32_t bytes) {
    if (static_cast<uint64_t>(p_w->p_end - p_w->p) < bytes) {
        p_w->full = true;
    }
    return !p_w->full;
}

// The rest of a match at the previous distance: small and large matches.
void put_rest(stream_writer *p_w, uint32_t len) {
    while (len != 0 && has_room(p_w, 2)) {
        const uint32_t n = std::min(len, max_large_count);
        if (n < min_large_count) {
            *p_w->p++ = static_cast<uint8_t>(0xF0 | n);
        } else {
            *p_w->p++ = 0xF0;
            *p_w->p++ = static_cast<uint8_t>(n - min_large_count);
        }
        len -= n;
    }
}

// A match's first instruction with its `literals` attached literals.
void put_head(stream_writer *p_w, const match_plan &plan, const uint8_t *p_lit, uint32_t literals,
              uint32_t dist) {
    if (!has_room(p_w, 3 + literals)) {
        return;
    }
    const uint32_t l = literals;
    const uint32_t m = plan.head - min_match_length;
    switch (plan.form) {
        case match_form::previous:
            if (plan.head == 0) {
                return;
            }
            *p_w->p++ = static_cast<uint8_t>((l << 6) | (m << 3) | 6);
            break;
        case match_form::small:
            *p_w->p++ = static_cast<uint8_t>((l << 6) | (m << 3) | (dist >> 8));
            *p_w->p++ = static_cast<uint8_t>(dist);
            break;
        case match_form::medium: {
            const uint32_t v = (dist << 2) | (m & 3);
            *p_w->p++ = static_cast<uint8_t>(0xA0 | (l << 3) | (m >> 2));
            *p_w->p++ = static_cast<uint8_t>(v);
            *p_w->p++ = static_cast<uint8_t>(v >> 8);
            break;
        }
        case match_form::large:
            *p_w->p++ = static_cast<uint8_t>((l << 6) | (m << 3) | 7);
            *p_w->p++ = static_cast<uint8_t>(dist);
            *p_w->p++ = static_cast<uint8_t>(dist >> 8);
            break;
    }
    std::memcpy(p_w->p, p_lit, literals);
    p_w->p += literals;
}

// Sends `count` pending literals and the match after them, with as many of
// the literals (up to 3) attached to the match's first instruction as makes
// the whole cheapest, the most of them among equals. Up to 3 literals all
// go with it: a literal instruction of their own costs a byte, and carrying
// them costs the match a byte at most.
void put_match(stream_writer *p_w, const uint8_t *p_lit, uint32_t count, uint32_t len,
               uint32_t dist, uint32_t previous) {
    uint32_t attached = count;
    match_plan plan = plan_match(std::min(count, max_attached_literals), len, dist, previous);
    if (count > max_attached_literals) {
        attached = 0;
        plan = plan_match(0, len, dist, previous);
        uint64_t best = lzvn_literal_size(count) + plan.size;
        for (uint32_t a = 1; a <= max_attached_literals; ++a) {
            const match_plan p = plan_match(a, len, dist, previous);
            const uint64_t size = lzvn_literal_size(count - a) + a + p.size;
            if (size <= best) {
                best = size;
                attached = a;
                plan = p;
            }
        }
    }
    const uint32_t sent = count - attached;
    put_literals(p_w, p_lit, sent);
    put_head(p_w, plan, p_lit + sent, attached, dist);
    put_rest(p_w, len - plan.head);
}

// The chunk's parse: at each position the best match, taken unless the one
// at the next position saves more.
void parse_chunk(lzvn_matcher *p_m, const uint8_t *p_src, uint32_t sz_src, uint32_t begin,
                 uint32_t end, stream_writer *p_w) {
    uint32_t previous = 0;
    uint32_t literal_start = begin;
    uint32_t pos = begin;
    uint32_t misses = 0;
    while (pos < end && !p_w->full) {
        if (end - pos < hashed_bytes) {
            break;
        }
        insert_until(p_m, p_src, sz_src, pos);
        found_match match = find_match(p_m, p_src, pos, end, previous, first_candidates);
        if (match.saving <= 0) {
            ++misses;
            pos += 1 + (misses >> skip_shift);
            continue;
        }
        misses = 0;
        // A match at the previous distance costs the least of all, and the
        // lazy step after it gains nothing measurable.
        while (match.len < nice_length && match.dist != previous &&
               end - (pos + 1) >= hashed_bytes) {
            const found_match next =
                find_match(p_m, p_src, pos + 1, end, previous, lazy_candidates);
            if (next.saving <= match.saving) {
                break;
            }
            ++pos;
            match = next;
        }
        // The bytes before a match often agree too: they join it rather
        // than go out as literals.
        while (pos > literal_start && pos > match.dist &&
               p_src[pos - 1] == p_src[pos - 1 - match.dist]) {
            --pos;
            ++match.len;
        }
        put_match(p_w, p_src + literal_start, pos - literal_start, match.len, match.dist, previous);
        previous = match.dist;
        pos += match.len;
        insert_until(p_m, p_src, sz_src, pos);
        literal_start = pos;
    }
    put_literals(p_w, p_src + literal_start, end - literal_start);
    insert_until(p_m, p_src, sz_src, end);
}

}  // namespace

uint32_t encode_lzvn_chunk(lzvn_matcher *p_matcher, const uint8_t *p_src, uint32_t sz_src,
                           uint32_t begin, uint32_t end, uint8_t *p_out) {
    if (!p_matcher->ready) {
        // no_position is all ones in every byte.
        std::memset(p_matcher->head.data(), 0xFF, sizeof p_matcher->head);
        std::memset(p_matcher->chain.data(), 0, sizeof p_matcher->chain);
        std::memset(p_matcher->short_head.data(), 0xFF, sizeof p_matcher->short_head);
        p_matcher->ready = true;
    }
    if (p_matcher->next != begin) {
        p_matcher->next = begin > max_distance ? begin - max_distance : 0;
        insert_until(p_matcher, p_src, sz_src, begin);
    }
    const uint64_t bound = lzvn_chunk_bound(end - begin);
    stream_writer w{p_out, p_out + bound, false};
    parse_chunk(p_matcher, p_src, sz_src, begin, end, &w);
    if (w.full) {
        // The instructions would take more than the literals alone.
        w = stream_writer{p_out, p_out + bound, false};
        put_literals(&w, p_src + begin, end - begin);
    }
    return static_cast<uint32_t>(w.p - p_out);
}

}  // namespace kernpack
