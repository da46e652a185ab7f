// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <cstring>

// max_encoder_threads and default_encoder_threads()
#include "encode.h"

namespace {

constexpr char threads_option[] = "--threads";
constexpr char short_threads_option[] = "-T";

// N of a thread option: decimal digits only, at least one. 0 stands for
// every CPU; a larger count than the encoder uses is taken as its largest.
int parse_thread_count(const char *p_text, uint32_t *p_threads) {
    if (*p_text == '\0') {
        return 0;
    }
    uint32_t value = 0;
    for (; *p_text != '\0'; ++p_text) {
        if (*p_text < '0' || *p_text > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(*p_text - '0');
        if (value > max_encoder_threads) {
            value = max_encoder_threads;
        }
    }
    *p_threads = value == 0 ? default_encoder_threads() : value;
    return 1;
}

// The value of a thread option at argv[*p_argx], in the same argument or
// in the next one, which it then takes. Null when it is not a thread
// option; "" stands in for a missing value.
const char *thread_option_value(int argc, char **argv, int *p_argx) {
    const char *p_arg = argv[*p_argx];
    const char *p_value = nullptr;
    if (std::strcmp(p_arg, threads_option) == 0 || std::strcmp(p_arg, short_threads_option) == 0) {
        if (*p_argx + 1 >= argc) {
            return "";
        }
        return argv[++*p_argx];
    }
    if (std::strncmp(p_arg, threads_option, sizeof threads_option - 1) == 0 &&
        p_arg[sizeof threads_option - 1] == '=') {
        p_value = p_arg + sizeof threads_option;
    } else if (std::strncmp(p_arg, short_threads_option, sizeof short_threads_option - 1) == 0) {
        p_value = p_arg + sizeof short_threads_option - 1;
    }
    return p_value;
}

int mode_option(const char *p_arg, run_mode *p_mode) {
    static constexpr struct {
        const char *p_option;
        run_mode mode;
    } modes[] = {{"-d", run_mode::decode},
                 {"-e", run_mode::encode},
                 {"-t", run_mode::test},
                 {"-l", run_mode::list}};
    for (const auto &m : modes) {
        if (std::strcmp(p_arg, m.p_option) == 0) {
            *p_mode = m.mode;
            return 1;
        }
    }
    return 0;
}

int names_wanted(run_mode mode) {
    return mode == run_mode::decode || mode == run_mode::encode ? 2 : 1;
}

}  // namespace

command_line read_command_line(int argc, char **argv) {
    command_line cl;
    int argx = 1;
    for (; argx < argc && argv[argx][0] == '-'; ++argx) {
        const char *p_arg = argv[argx];
        if (std::strcmp(p_arg, "-h") == 0 || std::strcmp(p_arg, "--help") == 0) {
            cl.what = request::help;
            return cl;
        }
        if (std::strcmp(p_arg, "--version") == 0) {
            cl.what = request::version;
            return cl;
        }
        if (mode_option(p_arg, &cl.mode)) {
            continue;
        }
        const char *p_value = thread_option_value(argc, argv, &argx);
        if (p_value != nullptr && !parse_thread_count(p_value, &cl.threads)) {
            return cl;
        }
    }
    if (argc - argx != names_wanted(cl.mode)) {
        return cl;
    }
    cl.what = request::run;
    cl.in_fname = argv[argx];
    cl.out_fname = names_wanted(cl.mode) == 2 ? argv[argx + 1] : nullptr;
    return cl;
}
