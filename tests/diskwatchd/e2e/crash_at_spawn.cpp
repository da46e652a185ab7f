// SPDX-License-Identifier: MIT
// Preloaded into the daemon for the crash cases only: SIGKILL, which
// nothing can catch, just before the first script is started or just
// after it has started, as DISKWATCHD_E2E_CRASH_AT_SPAWN says ("before" or
// "after"). The script itself is started normally.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>

#include <cstdlib>
#include <cstring>

namespace {

using posix_spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                               const posix_spawnattr_t *, char *const[], char *const[]);

bool crashes(const char *p_moment) {
    const char *p_wanted = std::getenv("DISKWATCHD_E2E_CRASH_AT_SPAWN");
    return p_wanted != nullptr && std::strcmp(p_wanted, p_moment) == 0;
}

}  // namespace

extern "C" int posix_spawn(pid_t *p_pid, const char *p_path,
                           const posix_spawn_file_actions_t *p_actions,
                           const posix_spawnattr_t *p_attributes, char *const p_argv[],
                           char *const p_envp[]) {
    static const auto real = reinterpret_cast<posix_spawn_fn>(dlsym(RTLD_NEXT, "posix_spawn"));
    if (crashes("before")) {
        raise(SIGKILL);
    }
    const int result = real(p_pid, p_path, p_actions, p_attributes, p_argv, p_envp);
    if (crashes("after")) {
        raise(SIGKILL);
    }
    return result;
}
