// SPDX-License-Identifier: MIT
// Preloaded into the daemon on the kernel's uevent socket: the sysfs it
// reads is a tmpfs that the test wrote over /sys/devices and /sys/bus, and
// libudev takes only a sysfs for sysfs. Only what lies below /sys is
// reported as one; everything else is left as it is.
// Both names are wrapped, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

namespace {

bool below_sys(const char *p_path) {
    return p_path != nullptr && std::strncmp(p_path, "/sys/", 5) == 0;
}

bool descriptor_below_sys(int fd) {
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t sz_target = readlink(link.c_str(), target.data(), target.size() - 1);
    return sz_target > 0 && below_sys(target.data());
}

template <typename stat_type>
void as_sysfs(bool below, stat_type *p_buffer) {
    if (below && static_cast<unsigned long>(p_buffer->f_type) == TMPFS_MAGIC) {
        p_buffer->f_type = SYSFS_MAGIC;
    }
}

template <typename function_type>
function_type real(const char *p_name) {
    return reinterpret_cast<function_type>(dlsym(RTLD_NEXT, p_name));
}

}  // namespace

extern "C" int statfs(const char *p_path, struct statfs *p_buffer) {
    static const auto p_real = real<int (*)(const char *, struct statfs *)>("statfs");
    const int result = p_real(p_path, p_buffer);
    if (result == 0) {
        as_sysfs(below_sys(p_path), p_buffer);
    }
    return result;
}

extern "C" int fstatfs(int fd, struct statfs *p_buffer) {
    static const auto p_real = real<int (*)(int, struct statfs *)>("fstatfs");
    const int result = p_real(fd, p_buffer);
    if (result == 0) {
        as_sysfs(descriptor_below_sys(fd), p_buffer);
    }
    return result;
}

extern "C" int statfs64(const char *p_path, struct statfs64 *p_buffer) {
    static const auto p_real = real<int (*)(const char *, struct statfs64 *)>("statfs64");
    const int result = p_real(p_path, p_buffer);
    if (result == 0) {
        as_sysfs(below_sys(p_path), p_buffer);
    }
    return result;
}

extern "C" int fstatfs64(int fd, struct statfs64 *p_buffer) {
    static const auto p_real = real<int (*)(int, struct statfs64 *)>("fstatfs64");
    const int result = p_real(fd, p_buffer);
    if (result == 0) {
        as_sysfs(descriptor_below_sys(fd), p_buffer);
    }
    return result;
}
