// SPDX-License-Identifier: MIT
#include "fifo_waits.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string first_line(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

struct task_status {
    char state = '?';
    pid_t parent = 0;
};

// A thread of this process is looked at below /proc/self/task: qemu-user
// answers for /proc/<its own pid>/stat itself, with a state of its making.
std::string proc_dir_of(pid_t task) {
    const std::string thread = "/proc/self/task/" + std::to_string(task);
    return access(thread.c_str(), F_OK) == 0 ? thread : "/proc/" + std::to_string(task);
}

// The fields after the command name, which may hold spaces and parentheses.
task_status status_of(pid_t task) {
    const std::string stat = first_line(proc_dir_of(task) + "/stat");
    task_status status;
    const std::size_t name_end = stat.rfind(')');
    if (name_end != std::string::npos) {
        std::istringstream fields(stat.substr(name_end + 1));
        fields >> status.state >> status.parent;
    }
    return status;
}

bool is_number(const char *p_text) {
    if (*p_text == '\0') {
        return false;
    }
    for (; *p_text != '\0'; ++p_text) {
        if (*p_text < '0' || *p_text > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool sleeps_in_fifo_open(pid_t task) {
    if (status_of(task).state != 'S') {
        return false;
    }
    // The kernel's function that holds an open of a FIFO until the other
    // end comes; "0" where the kernel keeps such names to itself.
    const std::string where = first_line(proc_dir_of(task) + "/wchan");
    return where.rfind("wait_for_partner", 0) == 0 || where == "0" || where.empty();
}

std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> children;
    DIR *p_proc = opendir("/proc");
    if (p_proc == nullptr) {
        return children;
    }
    const pid_t self = getpid();
    while (const dirent *p_entry = readdir(p_proc)) {
        if (is_number(p_entry->d_name)) {
            const auto pid = static_cast<pid_t>(std::atol(p_entry->d_name));
            if (status_of(pid).parent == self) {
                children.push_back(pid);
            }
        }
    }
    closedir(p_proc);
    return children;
}
