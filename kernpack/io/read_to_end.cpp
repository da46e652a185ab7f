// SPDX-License-Identifier: MIT
#include "read_to_end.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace {

// The buffer starts at this size and doubles, so a large input costs a few
// reallocations, not one per read.
constexpr uint32_t first_capacity = 64 * 1024;

// Makes room for at least one more byte, at most `sz_most` in all.
int grow(uint8_t **pp_buf, uint32_t *p_capacity, uint32_t sz_most) {
    const uint64_t doubled = uint64_t{*p_capacity} * 2;
    const uint32_t capacity = static_cast<uint32_t>(doubled < sz_most ? doubled : sz_most);
    auto *p_grown = static_cast<uint8_t *>(std::realloc(*pp_buf, capacity));
    if (p_grown == nullptr) {
        return 0;
    }
    *pp_buf = p_grown;
    *p_capacity = capacity;
    return 1;
}

}  // namespace

int read_to_end(int fd, uint32_t sz_limit, uint8_t **pp_buf, uint32_t *p_sz) {
    // One byte beyond the limit is read, if it comes, to know the input is
    // too long.
    const uint32_t sz_most = sz_limit < UINT32_MAX ? sz_limit + 1 : sz_limit;
    uint32_t capacity = first_capacity < sz_most ? first_capacity : sz_most;
    auto *p_buf = static_cast<uint8_t *>(std::malloc(capacity));
    uint32_t sz = 0;
    int ok = p_buf != nullptr;
    while (ok) {
        if (sz == capacity && (capacity == sz_most || !grow(&p_buf, &capacity, sz_most))) {
            ok = 0;
            break;
        }
        const ssize_t n = read(fd, p_buf + sz, capacity - sz);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        sz += static_cast<uint32_t>(n);
    }
    if (!ok) {
        std::free(p_buf);
        return 0;
    }
    *pp_buf = p_buf;
    *p_sz = sz;
    return 1;
}
