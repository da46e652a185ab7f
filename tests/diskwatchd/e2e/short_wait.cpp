// SPDX-License-Identifier: MIT
// Preloaded into the daemon for the flood case only: its five-second wait
// before each connect lasts five milliseconds instead, so that a hundred
// drives take seconds and not minutes. The wait is still a real sleep on
// the same clock; only its length is divided.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr std::int64_t nanoseconds_per_second = 1000000000;
constexpr std::int64_t shortening = 1000;

using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);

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

// The daemon sleeps towards a deadline on the monotonic clock and sleeps
// again after a signal, so the remaining time is what is shortened.
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *p_request,
                               timespec *p_remain) {
    static const auto p_real =
        reinterpret_cast<clock_nanosleep_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    if (p_real == nullptr)
        return ENOSYS;
    if (clock != CLOCK_MONOTONIC || (flags & TIMER_ABSTIME) == 0 || p_request == nullptr)
        return p_real(clock, flags, p_request, p_remain);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t left = to_nanoseconds(*p_request) - to_nanoseconds(now);
    if (left <= 0)
        return p_real(clock, flags, p_request, p_remain);
    const timespec shortened = from_nanoseconds(to_nanoseconds(now) + left / shortening);
    return p_real(clock, flags, &shortened, p_remain);
}
