// SPDX-License-Identifier: MIT
// Preloaded into the daemon for the flood case only: its five-second wait
// before each connect lasts five milliseconds instead, so that a hundred
// drives take seconds and not minutes. The wait is still a real wait for
// the stop signals; only its length is divided.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr std::int64_t nanoseconds_per_second = 1000000000;
constexpr std::int64_t shortening = 1000;

using sigtimedwait_fn = int (*)(const sigset_t *, siginfo_t *, const timespec *);

std::int64_t to_nanoseconds(const timespec &value) {
    return static_cast<std::int64_t>(value.tv_sec) * nanoseconds_per_second + value.tv_nsec;
}

timespec from_nanoseconds(std::int64_t value) {
    timespec result{};
    result.tv_sec = static_cast<time_t>(value / nanoseconds_per_second);
    result.tv_nsec = static_cast<long>(value % nanoseconds_per_second);
    return result;
}

}  // namespace

// The daemon waits for its stop signals with the time left as the time-out,
// so that time-out is what is shortened.
extern "C" int sigtimedwait(const sigset_t *p_set, siginfo_t *p_info, const timespec *p_timeout) {
    static const auto p_real = reinterpret_cast<sigtimedwait_fn>(dlsym(RTLD_NEXT, "sigtimedwait"));
    if (p_real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (p_timeout == nullptr) {
        return p_real(p_set, p_info, p_timeout);
    }
    const timespec shortened = from_nanoseconds(to_nanoseconds(*p_timeout) / shortening);
    return p_real(p_set, p_info, &shortened);
}
