// SPDX-License-Identifier: MIT
// The kernel has no call that hands back the directory and the name at which
// a path's last symbolic link ends, and a regular file can only be replaced
// atomically in that directory. So the walk is the kernel's own wherever it
// can be: every directory part is opened by the kernel, and only ordinary
// links in the last step are followed here, one at a time, each relative to
// the directory that holds it, exactly as the kernel would follow them.
// Links in /proc (/proc/self/fd/N, which /dev/fd/N and /dev/stdout lead to)
// are not paths: their text describes an open file ("pipe:[…]",
// "… (deleted)"). What they lead to is found by following them; only for a
// regular file is the text tried as the place of its name, and taken only
// when the kernel finds that very file (same device and inode) there.
#include "output_path.h"

#include <array>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// The kernel's limit on the symbolic links one path may pass through.
constexpr int max_link_depth = 40;

// `dir_part` keeps its final '/', so "/x" gives "/" and "x"; a bare name
// gives "" and the name; a path ending in '/' gives an empty name.
void split_path(const std::string &path, std::string *p_dir_part, std::string *p_name) {
    const size_t slash = path.rfind('/');
    *p_dir_part = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *p_name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Read access lets the directory be synced later; search access alone is
// enough to find the target, so a directory without read permission is
// still opened, as a path.
owned_fd open_directory(int at_fd, const std::string &dir_part) {
    const char *p_path = dir_part.empty() ? "." : dir_part.c_str();
    owned_fd dir(openat(at_fd, p_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() && errno == EACCES) {
        dir = owned_fd(openat(at_fd, p_path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return dir;
}

bool is_on_procfs(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int read_link(int dir_fd, const std::string &name, std::string *p_text) {
    std::array<char, PATH_MAX> text{};
    const ssize_t n = readlinkat(dir_fd, name.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
        return 0;
    }
    p_text->assign(text.data(), static_cast<size_t>(n));
    return 1;
}

int settle(owned_fd dir, const std::string &name, const struct stat *p_st,
           output_target *p_target) {
    if (p_st != nullptr && S_ISDIR(p_st->st_mode)) {
        return 0;
    }
    p_target->kind =
        p_st == nullptr || S_ISREG(p_st->st_mode) ? output_kind::replace : output_kind::in_place;
    p_target->dir = std::move(dir);
    p_target->name = name;
    p_target->exists = p_st != nullptr;
    if (p_st != nullptr) {
        p_target->st = *p_st;
    }
    return 1;
}

// Where the open regular file `open_st` has its name, if the link's text
// says so truly: an absolute path at which the kernel finds that same file.
int find_name_of_open_file(int link_dir_fd, const std::string &link, const struct stat &open_st,
                           output_target *p_target) {
    std::string text;
    if (!read_link(link_dir_fd, link, &text) || text[0] != '/') {
        return 0;
    }
    std::string dir_part;
    std::string name;
    split_path(text, &dir_part, &name);
    owned_fd dir = open_directory(AT_FDCWD, dir_part);
    struct stat st {};
    if (name.empty() || !dir.valid() ||
        fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != open_st.st_dev || st.st_ino != open_st.st_ino) {
        return 0;
    }
    return settle(std::move(dir), name, &st, p_target);
}

// A link in /proc leads to an open file. A regular file that still has its
// name is replaced there like any other; everything else (a pipe, a socket,
// a terminal, a deleted file) is written through the link, a directory
// excepted.
int settle_open_file(owned_fd dir, const std::string &name, output_target *p_target) {
    struct stat st {};
    if (fstatat(dir.fd, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) {
        return 0;
    }
    if (S_ISREG(st.st_mode) && find_name_of_open_file(dir.fd, name, st, p_target)) {
        return 1;
    }
    p_target->kind = output_kind::in_place;
    p_target->dir = std::move(dir);
    p_target->name = name;
    p_target->exists = true;
    p_target->st = st;
    return 1;
}

}  // namespace

int locate_output(const char *fname, output_target *p_target) {
    if (fname == nullptr || fname[0] == '\0') {
        return 0;
    }
    // The kernel's own walk of the whole path sets the limits: a chain it
    // refuses, a name too long, a step that is not a directory.
    struct stat followed {};
    if (stat(fname, &followed) != 0 && errno != ENOENT) {
        return 0;
    }
    std::string dir_part;
    std::string name;
    split_path(fname, &dir_part, &name);
    owned_fd dir = open_directory(AT_FDCWD, dir_part);
    for (int links = 0; dir.valid() && !name.empty(); ++links) {
        struct stat st {};
        if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? settle(std::move(dir), name, nullptr, p_target) : 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            return settle(std::move(dir), name, &st, p_target);
        }
        if (is_on_procfs(dir.fd)) {
            return settle_open_file(std::move(dir), name, p_target);
        }
        std::string text;
        if (links == max_link_depth || !read_link(dir.fd, name, &text)) {
            return 0;
        }
        std::string next_dir;
        split_path(text, &next_dir, &name);
        if (!next_dir.empty()) {
            dir = open_directory(dir.fd, next_dir);
        }
    }
    return 0;
}
