// SPDX-License-Identifier: MIT
// Whole-file load and save.
//
// Saving replaces a regular file atomically, and only by a complete copy
// that is on disk (replace_file.h), so a full disk, a failed write or an
// interruption leaves the old contents in place. Devices,
// FIFOs, sockets, terminals and files already open as descriptors cannot be
// replaced that way (and must never be unlinked), so they are written in
// place.
#include "file_helpers.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "large_buffer.h"
#include "output_path.h"
#include "owned_fd.h"
#include "read_to_end.h"
#include "replace_file.h"
#include "write_in_place.h"

namespace {

// A buffer length is a 32-bit count, but the load refuses 2 GiB and more so
// that a size never turns negative in a signed consumer.
static_assert(sizeof(off_t) == 8, "files are sized with 64-bit offsets");
constexpr off_t max_load_size = off_t{1} << 31;

// A regular file or a block device is sized by seeking; what cannot be
// (a pipe, a FIFO, a terminal, a character device, whose seek may even
// succeed and report nothing) is read to its end.
bool sized_by_seeking(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

int tell_stream_size(FILE *p_file, uint32_t *p_sz) {
    if (fseeko(p_file, 0, SEEK_END) != 0) {
        return 0;
    }
    const off_t end = ftello(p_file);
    if (end < 0 || end >= max_load_size || fseeko(p_file, 0, SEEK_SET) != 0) {
        return 0;
    }
    *p_sz = static_cast<uint32_t>(end);
    return 1;
}

int read_sized(FILE *p_file, uint8_t **pp_buf, uint32_t *p_sz) {
    uint32_t sz = 0;
    if (!tell_stream_size(p_file, &sz)) {
        return 0;
    }
    // An empty file loads as a buffer of one byte.
    uint8_t *p_buf = allocate_large_buffer(sz);
    if (p_buf == nullptr || std::fread(p_buf, 1, sz, p_file) != sz) {
        std::free(p_buf);
        return 0;
    }
    *pp_buf = p_buf;
    *p_sz = sz;
    return 1;
}

}  // namespace

int load_binary_file(const char *fname, uint8_t **pp_buf, uint32_t *p_sz) {
    // A FIFO waits here for a writer, as opening one for reading does.
    FILE *p_file = std::fopen(fname, "rbe");
    if (p_file == nullptr) {
        return 0;
    }
    struct stat st {};
    int ok = 0;
    if (fstat(fileno(p_file), &st) == 0 && !S_ISDIR(st.st_mode)) {
        ok = sized_by_seeking(st)
                 ? read_sized(p_file, pp_buf, p_sz)
                 : read_to_end(fileno(p_file), static_cast<uint32_t>(max_load_size - 1), pp_buf,
                               p_sz);
    }
    std::fclose(p_file);
    return ok;
}

int load_standard_input(uint8_t **pp_buf, uint32_t *p_sz) {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0 || S_ISDIR(st.st_mode)) {
        return 0;
    }
    return read_to_end(STDIN_FILENO, static_cast<uint32_t>(max_load_size - 1), pp_buf, p_sz);
}

int save_binary_file(const char *fname, const uint8_t *p_buf, uint32_t sz, int *p_unsynced) {
    if (p_unsynced != nullptr) {
        *p_unsynced = 0;
    }
    output_target target;
    if (!locate_output(fname, &target)) {
        return 0;
    }
    if (target.kind == output_kind::in_place) {
        return write_in_place(target, p_buf, sz);
    }
    return replace_file_in(target.dir.fd, target.name.c_str(), target.exists ? &target.st : nullptr,
                           p_buf, sz, p_unsynced);
}

int save_standard_output(const uint8_t *p_buf, uint32_t sz) {
    if (!write_all(STDOUT_FILENO, p_buf, sz)) {
        return 0;
    }
    struct stat st {};
    return fstat(STDOUT_FILENO, &st) == 0 && (!S_ISREG(st.st_mode) || fsync(STDOUT_FILENO) == 0);
}
