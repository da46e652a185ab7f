// SPDX-License-Identifier: MIT
#include "replace_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "interrupt_cleanup.h"
#include "owned_fd.h"

namespace {

// ".kernpack." and six characters: short whatever the target's name, so a
// target with the longest name a directory allows can still be replaced.
constexpr char temp_prefix[] = ".kernpack.";
constexpr int temp_name_tries = 100;
using temp_name = std::array<char, 32>;

void make_temp_name(int attempt, temp_name *p_name) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(attempt);
    std::array<char, 7> suffix{};
    for (size_t i = 0; i + 1 < suffix.size(); ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        suffix[i] = letters[(x >> 33) % (sizeof letters - 1)];
    }
    std::snprintf(p_name->data(), p_name->size(), "%s%s", temp_prefix, suffix.data());
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Opening without O_TRUNC tests the permission and leaves the contents alone:
// the directory's permission alone would let a rename replace a file its
// owner made read-only.
int can_open_for_writing(int dir_fd, const char *p_name) {
    owned_fd probe(openat(dir_fd, p_name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return probe.valid();
}

// The mode and owner the target is to have, then the bytes, on disk.
int fill(int fd, const struct stat *p_old, const uint8_t *p_buf, uint32_t sz) {
    mode_t mode = 0666 & ~current_umask();
    if (p_old != nullptr) {
        mode = p_old->st_mode & 07777;
        if (fchown(fd, p_old->st_uid, p_old->st_gid) != 0) {
            // Only root may give a file away; the bytes matter more.
        }
    }
    return fchmod(fd, mode) == 0 && write_all(fd, p_buf, sz) && fsync(fd) == 0;
}

// A file system that cannot sync a directory (EINVAL) has nothing more to
// write for it.
int sync_directory(int dir_fd, int *p_unsynced) {
    if (fsync(dir_fd) == 0 || errno == EINVAL) {
        return 1;
    }
    if (p_unsynced != nullptr) {
        *p_unsynced = 1;
    }
    return 0;
}

// Returns 1 when named, 0 on failure (errno tells), -1 when this kernel
// cannot name a file that has none: linking a descriptor needs a recent
// kernel or CAP_DAC_READ_SEARCH, linking through /proc needs /proc.
int link_unnamed(int fd, int dir_fd, const char *p_name) {
    if (linkat(fd, "", dir_fd, p_name, AT_EMPTY_PATH) == 0) {
        return 1;
    }
    if (errno != ENOENT) {
        return 0;
    }
    std::array<char, 32> self{};
    std::snprintf(self.data(), self.size(), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self.data(), dir_fd, p_name, AT_SYMLINK_FOLLOW) == 0) {
        return 1;
    }
    return errno == ENOENT ? -1 : 0;
}

// Renames `tmp` over the target, or removes it when that fails. Called with
// the signals held; armed for a signal that another thread might take.
int rename_into_place(int dir_fd, const temp_name &tmp, const char *p_name) {
    const int renamed = renameat(dir_fd, tmp.data(), dir_fd, p_name) == 0;
    if (!renamed) {
        unlinkat(dir_fd, tmp.data(), 0);
    }
    disarm_name_removal();
    return renamed;
}

// A new target gets the name at once; an existing one (or one created
// meanwhile) is replaced through a temporary name that lives for exactly one
// rename, with the signals held, so no catchable signal can strike while it
// exists.
int name_unnamed(int fd, int dir_fd, const char *p_name, bool exists) {
    const interrupts_held held;
    if (!exists) {
        const int linked = link_unnamed(fd, dir_fd, p_name);
        if (linked != 0 || errno != EEXIST) {
            return linked;
        }
    }
    temp_name tmp{};
    for (int attempt = 0; attempt < temp_name_tries; ++attempt) {
        make_temp_name(attempt, &tmp);
        const int linked = link_unnamed(fd, dir_fd, tmp.data());
        if (linked < 0) {
            return -1;
        }
        if (linked == 1) {
            arm_name_removal(dir_fd, tmp.data());
            return rename_into_place(dir_fd, tmp, p_name);
        }
        if (errno != EEXIST) {
            return 0;
        }
    }
    return 0;
}

owned_fd create_named_temp(int dir_fd, temp_name *p_tmp) {
    for (int attempt = 0; attempt < temp_name_tries; ++attempt) {
        make_temp_name(attempt, p_tmp);
        owned_fd fd(openat(dir_fd, p_tmp->data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.valid() || errno != EEXIST) {
            return fd;
        }
    }
    return owned_fd();
}

int replace_through_named_temp(int dir_fd, const char *p_name, const struct stat *p_old,
                               const uint8_t *p_buf, uint32_t sz, int *p_unsynced) {
    temp_name tmp{};
    owned_fd file;
    {
        const interrupts_held held;
        file = create_named_temp(dir_fd, &tmp);
        if (!file.valid()) {
            return 0;
        }
        arm_name_removal(dir_fd, tmp.data());
    }
    int ok = fill(file.fd, p_old, p_buf, sz);
    // A full disk often shows only when the file is closed.
    ok = file.close_now() && ok;
    {
        const interrupts_held held;
        if (!ok) {
            unlinkat(dir_fd, tmp.data(), 0);
            disarm_name_removal();
            return 0;
        }
        if (!rename_into_place(dir_fd, tmp, p_name)) {
            return 0;
        }
    }
    return sync_directory(dir_fd, p_unsynced);
}

// File systems and kernels without O_TMPFILE answer with one of these.
bool unnamed_files_unsupported(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

int replace_file_in(int dir_fd, const char *p_name, const struct stat *p_old, const uint8_t *p_buf,
                    uint32_t sz, int *p_unsynced) {
    if (p_unsynced != nullptr) {
        *p_unsynced = 0;
    }
    if (p_old != nullptr && !can_open_for_writing(dir_fd, p_name)) {
        return 0;
    }
    const interrupt_scope interrupts;
    owned_fd file(openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return unnamed_files_unsupported(errno)
                   ? replace_through_named_temp(dir_fd, p_name, p_old, p_buf, sz, p_unsynced)
                   : 0;
    }
    if (!fill(file.fd, p_old, p_buf, sz)) {
        return 0;
    }
    const int named = name_unnamed(file.fd, dir_fd, p_name, p_old != nullptr);
    if (named < 0) {
        file.close_now();
        return replace_through_named_temp(dir_fd, p_name, p_old, p_buf, sz, p_unsynced);
    }
    // The bytes were synced before the file got its name; closing it cannot
    // lose them any more.
    file.close_now();
    return named == 1 && sync_directory(dir_fd, p_unsynced);
}
