// SPDX-License-Identifier: MIT
// Whole-file load and save.
//
// Saving never destroys what the user had: a regular file is replaced only
// by a complete copy that is on disk (replace_file.h), so a full disk, a
// failed write or an interruption leaves the old contents in place. Devices,
// FIFOs, sockets, terminals and files already open as descriptors cannot be
// replaced that way (and must never be unlinked), so they are written in
// place.
#include "file_helpers.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_path.h"
#include "replace_file.h"
#include "write_in_place.h"

namespace {

// A buffer length is a 32-bit count, but the load refuses 2 GiB and more so
// that a size never turns negative in a signed consumer.
static_assert(sizeof(off_t) == 8, "files are sized with 64-bit offsets");
constexpr off_t max_load_size = off_t{1} << 31;

int tell_stream_size(FILE *p_file, uint32_t *p_sz) {
    struct stat st {};
    if (fstat(fileno(p_file), &st) != 0 || S_ISDIR(st.st_mode)) {
        return 0;
    }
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

// A plain open of a FIFO waits for a writer that may never come; opened
// without blocking, it fails the size check at once like any other stream
// that cannot seek. Reads block again, as a buffered stream expects.
FILE *open_for_loading(const char *fname) {
    const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    FILE *p_file = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        p_file = fdopen(fd, "rb");
    }
    if (p_file == nullptr) {
        close(fd);
    }
    return p_file;
}

}  // namespace

int load_binary_file(const char *fname, uint8_t **pp_buf, uint32_t *p_sz) {
    FILE *p_file = open_for_loading(fname);
    if (p_file == nullptr) {
        return 0;
    }
    uint32_t sz = 0;
    uint8_t *p_buf = nullptr;
    int ok = tell_stream_size(p_file, &sz);
    if (ok) {
        // malloc(0) may return null; an empty file must still load.
        p_buf = static_cast<uint8_t *>(std::malloc(sz == 0 ? 1 : sz));
        ok = p_buf != nullptr && std::fread(p_buf, 1, sz, p_file) == sz;
    }
    std::fclose(p_file);
    if (!ok) {
        std::free(p_buf);
        return 0;
    }
    *pp_buf = p_buf;
    *p_sz = sz;
    return 1;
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
