// SPDX-License-Identifier: MIT
#include "mapped_file.h"

#include <cstddef>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "owned_fd.h"

namespace {

// Where an empty file's bytes begin: a valid pointer to read nothing from.
constexpr uint8_t no_bytes[1] = {0};

}  // namespace

mapped_file::~mapped_file() {
    if (p_mapping != nullptr) {
        munmap(p_mapping, static_cast<size_t>(sz));
    }
}

map_result map_regular_file(const char *fname, mapped_file *p_map) {
    struct stat st {};
    if (stat(fname, &st) != 0) {
        return map_result::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return map_result::not_regular;
    }
    // The path may have changed between the two looks; the descriptor's own
    // is the one that counts.
    const owned_fd fd(open(fname, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid() || fstat(fd.fd, &st) != 0) {
        return map_result::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return map_result::not_regular;
    }
    const auto sz = static_cast<uint64_t>(st.st_size);
    if (sz == 0) {
        p_map->p_data = no_bytes;
        p_map->sz = 0;
        return map_result::mapped;
    }
    if (sz > SIZE_MAX) {
        return map_result::failed;
    }
    void *p_mapping = mmap(nullptr, static_cast<size_t>(sz), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (p_mapping == MAP_FAILED) {
        return map_result::failed;
    }
    p_map->p_mapping = p_mapping;
    p_map->p_data = static_cast<const uint8_t *>(p_mapping);
    p_map->sz = sz;
    return map_result::mapped;
}
