// SPDX-License-Identifier: MIT
// The daemon's files over POSIX: the check of its control script, the read
// of its state file, which is trusted no more than the script, and the
// durable replacement of that file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptor_io.h"
#include "process_calls.h"

namespace {

// Writable by group or others is refused even with the sticky bit: in such
// a directory another user may still place a file of their own.
std::string judged(const std::string &path, const struct stat &status, unsigned uid,
                   const char *p_kind) {
    if (status.st_uid != 0 && status.st_uid != uid) {
        return std::string(p_kind) + path + " is owned by uid " + std::to_string(status.st_uid);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(p_kind) + path + " is writable by group or others";
    }
    return {};
}

std::string directories_refusal(const std::string &path, unsigned uid) {
    std::string directory = path;
    while (directory.size() > 1) {
        const std::size_t slash = directory.rfind('/');
        directory = slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
        struct stat status {};
        if (stat(directory.c_str(), &status) != 0) {
            return "directory " + directory + ": " + std::strerror(errno);
        }
        const std::string refusal = judged(directory, status, uid, "directory ");
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

// The directories above a file of the daemon's own, from the nearest up:
// each must be a directory itself, not a link to one elsewhere. ENOENT in
// `*p_error` when one is missing.
std::string unlinked_directories_refusal(const std::string &path, unsigned uid, int *p_error) {
    std::string directory = path;
    while (directory.size() > 1) {
        const std::size_t slash = directory.rfind('/');
        directory = slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
        struct stat status {};
        if (lstat(directory.c_str(), &status) != 0) {
            *p_error = errno;
            return "directory " + directory + ": " + std::strerror(errno);
        }
        if (S_ISLNK(status.st_mode)) {
            return "directory " + directory + " is a symbolic link";
        }
        if (!S_ISDIR(status.st_mode)) {
            return directory + " is not a directory";
        }
        const std::string refusal = judged(directory, status, uid, "directory ");
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string failed_step(const char *p_step, int error) {
    return std::string(p_step) + ": " + std::strerror(error);
}

std::string larger_than(std::size_t sz_limit) {
    return "it is larger than " + std::to_string(sz_limit) + " bytes";
}

}  // namespace

std::string process_check_script(const std::string &path) {
    const auto uid = static_cast<unsigned>(geteuid());
    if (path.empty() || path[0] != '/') {
        return "the path is not absolute";
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return std::strerror(errno);
    }
    struct stat status {};
    if (stat(resolved, &status) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "it is not a regular file";
    }
    if (access(resolved, X_OK) != 0) {
        return "it is not executable";
    }
    std::string refusal = judged(resolved, status, uid, "");
    if (refusal.empty()) {
        refusal = directories_refusal(path, uid);
    }
    if (refusal.empty()) {
        refusal = directories_refusal(resolved, uid);
    }
    return refusal;
}

// The file is looked at before it is opened, since opening a device may
// already do something; the open then neither follows a link nor waits.
int process_read_file(const std::string &path, std::string *p_text, std::size_t sz_limit) {
    p_text->clear();
    const owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0) {
        return errno;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return EINVAL;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t sz_read = read(file.fd, buffer, sizeof buffer);
        if (sz_read < 0 && errno == EINTR) {
            continue;
        }
        if (sz_read < 0) {
            return errno;
        }
        if (sz_read == 0) {
            return 0;
        }
        if (static_cast<std::size_t>(sz_read) > sz_limit - p_text->size()) {
            p_text->clear();
            return EFBIG;
        }
        p_text->append(buffer, static_cast<std::size_t>(sz_read));
    }
}

state_read process_read_state_file(const std::string &path, std::size_t sz_limit,
                                   std::string *p_text, std::string *p_reason) {
    const auto uid = static_cast<unsigned>(geteuid());
    p_text->clear();
    if (path.empty() || path[0] != '/') {
        *p_reason = "the path is not absolute";
        return state_read::refused;
    }
    int error = 0;
    *p_reason = unlinked_directories_refusal(path, uid, &error);
    if (error == ENOENT) {
        return state_read::missing;
    }
    if (!p_reason->empty()) {
        return state_read::refused;
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        error = errno;
        *p_reason = std::strerror(error);
        return error == ENOENT ? state_read::missing : state_read::refused;
    }
    if (S_ISLNK(status.st_mode)) {
        *p_reason = "it is a symbolic link";
    } else if (!S_ISREG(status.st_mode)) {
        *p_reason = "it is not a regular file";
    } else if (static_cast<std::uintmax_t>(status.st_size) > sz_limit) {
        *p_reason = larger_than(sz_limit);
    } else {
        *p_reason = judged(path, status, uid, "");
    }
    if (!p_reason->empty()) {
        return state_read::refused;
    }
    error = process_read_file(path, p_text, sz_limit);
    if (error == 0) {
        return state_read::whole;
    }
    *p_reason = error == EFBIG ? larger_than(sz_limit) : std::strerror(error);
    return error == ENOENT ? state_read::missing : state_read::refused;
}

// The new file has a fixed name of its own. Whatever is there by that name
// (what a crash left, or anything else) is removed, and the new one made
// exclusively, so that the write neither waits on a FIFO nor follows a
// link; a directory there is not removed, and the write fails.
std::string process_replace_file(const std::string &path, const std::string &text) {
    const std::string directory = directory_of(path);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return failed_step("cannot make its directory", errno);
    }
    const std::string new_path = path + ".new";
    unlink(new_path.c_str());
    {
        const owned_fd file(
            open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.fd < 0) {
            return failed_step("cannot create the new file", errno);
        }
        if (!write_all_bytes(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
            const int error = errno;
            unlink(new_path.c_str());
            return failed_step("cannot write the new file", error);
        }
    }
    if (rename(new_path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(new_path.c_str());
        return failed_step("cannot rename the new file over the old", error);
    }
    const owned_fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || fsync(dir.fd) != 0) {
        return failed_step("cannot sync its directory", errno);
    }
    return {};
}
