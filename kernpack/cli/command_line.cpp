// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <cstring>

#include "kernpack.h"

namespace {

// An option with a value: `p_long` as "--name=V" or "--name V", and
// `p_short`, when it has one, as "-XV" or "-X V".
struct valued_option {
    const char *p_long;
    const char *p_short;
};

constexpr valued_option threads_option = {"--threads", "-T"};
constexpr valued_option format_option = {"--format", nullptr};
constexpr valued_option like_option = {"--like", nullptr};
constexpr valued_option arch_option = {"--arch", nullptr};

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
        if (value > KERNPACK_MAX_THREADS) {
            value = KERNPACK_MAX_THREADS;
        }
    }
    *p_threads = value;
    return 1;
}

int parse_format(const char *p_text, payload_format *p_format) {
    if (std::strcmp(p_text, "lzss") == 0) {
        *p_format = payload_format::lzss;
        return 1;
    }
    if (std::strcmp(p_text, "lzvn") == 0) {
        *p_format = payload_format::lzvn;
        return 1;
    }
    return 0;
}

// The value of `option` at argv[*p_argx], in the same argument or in the
// next one, which it then takes. Null when it is not that option; ""
// stands in for a missing value.
const char *option_value(const valued_option &option, int argc, char **argv, int *p_argx) {
    const char *p_arg = argv[*p_argx];
    const bool is_short = option.p_short != nullptr;
    if (std::strcmp(p_arg, option.p_long) == 0 ||
        (is_short && std::strcmp(p_arg, option.p_short) == 0)) {
        if (*p_argx + 1 >= argc) {
            return "";
        }
        return argv[++*p_argx];
    }
    const size_t sz_long = std::strlen(option.p_long);
    if (std::strncmp(p_arg, option.p_long, sz_long) == 0 && p_arg[sz_long] == '=') {
        return p_arg + sz_long + 1;
    }
    if (is_short && std::strncmp(p_arg, option.p_short, std::strlen(option.p_short)) == 0) {
        return p_arg + std::strlen(option.p_short);
    }
    return nullptr;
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

// Reads the option with a value at argv[*p_argx] into `*p_cl`. Returns 1
// when it was one and its value is good or when it was none of them (it is
// then skipped), 0 for a bad or missing value.
int valued_option_read(int argc, char **argv, int *p_argx, command_line *p_cl) {
    if (const char *p_value = option_value(threads_option, argc, argv, p_argx)) {
        return parse_thread_count(p_value, &p_cl->threads);
    }
    if (const char *p_value = option_value(format_option, argc, argv, p_argx)) {
        return parse_format(p_value, &p_cl->format);
    }
    if (const char *p_value = option_value(like_option, argc, argv, p_argx)) {
        p_cl->like_fname = p_value;
        return *p_value != '\0';
    }
    if (const char *p_value = option_value(arch_option, argc, argv, p_argx)) {
        p_cl->arch = p_value;
        return kernpack_arch_known(p_value);
    }
    return 1;
}

}  // namespace

bool is_standard_stream(const char *p_fname) {
    return p_fname != nullptr && std::strcmp(p_fname, standard_stream_name) == 0;
}

command_line read_command_line(int argc, char **argv) {
    command_line cl;
    int argx = 1;
    for (; argx < argc && argv[argx][0] == '-'; ++argx) {
        const char *p_arg = argv[argx];
        if (is_standard_stream(p_arg) && argc - argx == names_wanted(cl.mode)) {
            break;
        }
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
        if (!valued_option_read(argc, argv, &argx, &cl)) {
            return cl;
        }
    }
    if (argc - argx != names_wanted(cl.mode)) {
        return cl;
    }
    cl.in_fname = argv[argx];
    cl.out_fname = names_wanted(cl.mode) == 2 ? argv[argx + 1] : nullptr;
    if (is_standard_stream(cl.in_fname) && is_standard_stream(cl.like_fname)) {
        return cl;
    }
    cl.what = request::run;
    return cl;
}
