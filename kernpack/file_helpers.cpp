// Whole-file load and save.
//
// Saving never destroys what the user had: a regular file is replaced only
// by renaming a complete, flushed copy over it, so a full disk or a failed
// write leaves the old contents in place. Devices and FIFOs cannot be
// replaced that way (and must never be unlinked), so they are written in
// place.
#include "file_helpers.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A buffer length is a 32-bit count, but the load refuses 2 GiB and more so
// that a size never turns negative in a signed consumer.
static_assert(sizeof(off_t) == 8, "files are sized with 64-bit offsets");
constexpr off_t max_load_size = off_t{1} << 31;
// Same limit the kernel puts on symbolic link chains.
constexpr int max_link_depth = 40;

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

// Everything up to and including the last '/', or "" for a bare name.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links in the last component, dangling ones included, so
// that the file a link names is the one replaced and the link itself stays.
int resolve_link_chain(const char *fname, std::string *p_path) {
    std::string path = fname;
    for (int depth = 0; depth < max_link_depth; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return 0;
            }
            *p_path = path;
            return 1;
        }
        if (!S_ISLNK(st.st_mode)) {
            *p_path = path;
            return 1;
        }
        std::array<char, PATH_MAX> link{};
        const ssize_t sz_link = readlink(path.c_str(), link.data(), link.size());
        if (sz_link <= 0 || static_cast<size_t>(sz_link) >= link.size()) {
            return 0;
        }
        const std::string target(link.data(), static_cast<size_t>(sz_link));
        path = target[0] == '/' ? target : directory_of(path) + target;
    }
    return 0;
}

int write_all(int fd, const uint8_t *p_buf, uint32_t sz) {
    uint32_t done = 0;
    while (done < sz) {
        const ssize_t n = write(fd, p_buf + done, sz - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        done += static_cast<uint32_t>(n);
    }
    return 1;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Opening without O_TRUNC tests the permission and leaves the contents alone.
int can_open_for_writing(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    close(fd);
    return 1;
}

int write_in_place(const std::string &path, const uint8_t *p_buf, uint32_t sz) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const int written = write_all(fd, p_buf, sz);
    const int closed = close(fd) == 0;
    return written && closed;
}

// `p_old` is the target's status when it exists, null for a new file.
int replace_file(const std::string &path, const uint8_t *p_buf, uint32_t sz,
                 const struct stat *p_old) {
    std::string tmp_path = directory_of(path) + ".kernpack.XXXXXX";
    const int fd = mkstemp(tmp_path.data());
    if (fd < 0) {
        return 0;
    }
    // mkstemp creates 0600; give the file the mode fopen(..., "wb") would
    // have given it, or keep the one the user had.
    mode_t mode = 0666 & ~current_umask();
    if (p_old != nullptr) {
        mode = p_old->st_mode & 07777;
        if (fchown(fd, p_old->st_uid, p_old->st_gid) != 0) {
            // Only root may give a file away; the bytes matter more.
        }
    }
    int ok = fchmod(fd, mode) == 0 && write_all(fd, p_buf, sz) && fsync(fd) == 0;
    // A full disk often shows only when the file is closed.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp_path.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp_path.c_str());
    }
    return ok;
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

int save_binary_file(const char *fname, const uint8_t *p_buf, uint32_t sz) {
    std::string path;
    if (fname == nullptr || fname[0] == '\0' || !resolve_link_chain(fname, &path)) {
        return 0;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? replace_file(path, p_buf, sz, nullptr) : 0;
    }
    if (S_ISDIR(st.st_mode)) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        return write_in_place(path, p_buf, sz);
    }
    if (!can_open_for_writing(path)) {
        return 0;
    }
    return replace_file(path, p_buf, sz, &st);
}
