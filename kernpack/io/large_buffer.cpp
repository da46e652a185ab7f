// SPDX-License-Identifier: MIT
#include "large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr uintptr_t huge_page_size = uintptr_t{2} << 20;

}  // namespace

uint8_t *allocate_large_buffer(size_t sz) {
    auto *p_buf = static_cast<uint8_t *>(std::malloc(sz == 0 ? 1 : sz));
    if (p_buf == nullptr) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    const auto start = reinterpret_cast<uintptr_t>(p_buf);
    const uintptr_t first = (start + huge_page_size - 1) & ~(huge_page_size - 1);
    const uintptr_t last = (start + sz) & ~(huge_page_size - 1);
    if (last > first) {
        // Advice only: a kernel that does not take it leaves the buffer as
        // good as any other.
        (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return p_buf;
}
