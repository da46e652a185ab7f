// SPDX-License-Identifier: MIT
// kernpack: packs and unpacks compressed prelinked kernel images.
//
//   kernpack [-d|-e] [--threads=N] in_fname out_fname
//
// --threads=N sets how many threads an encode uses (N >= 1; by default the
// CPUs the process may run on).
//
// Exit status: 0 when the operation succeeded (warnings included), 1 for a
// bad command line, an input that cannot be loaded or a failed operation.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decode.h"
#include "encode.h"
#include "file_helpers.h"

namespace {

const char *Pname = nullptr;

constexpr const char *banner_rule = "================================================";

// Every write to standard output is flushed at once, so progress shows
// before a long decode and interleaves correctly with standard error.
void put_stdout_line(const char *p_text) {
    std::printf("%s\n", p_text);
    std::fflush(stdout);
}

void print_banner() {
    put_stdout_line(banner_rule);
    put_stdout_line("kernpack: mach_kernel.prelink file processor\n\tkernpack maintainers");
    std::printf("%s\n\n", banner_rule);
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr, "Usage: %s [-d|-e] [--threads=N] in_fname out_fname\n", Pname);
}

constexpr char threads_option[] = "--threads=";

// N of --threads=N: decimal digits only, at least 1. A larger count than the
// encoder uses is taken as its largest.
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
            value = max_encoder_threads + 1;
        }
    }
    if (value == 0) {
        return 0;
    }
    *p_threads = value > max_encoder_threads ? max_encoder_threads : value;
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    print_banner();
    int want_decode = 1;
    Pname = argv[0];

    // Options come only before the file names; the last mode option wins and
    // anything else that begins with '-' is skipped.
    uint32_t threads = 0;
    int argx = 1;
    int narg = argc - 1;
    while (narg > 0 && argv[argx][0] == '-') {
        if (std::strcmp(argv[argx], "-d") == 0) {
            want_decode = 1;
        } else if (std::strcmp(argv[argx], "-e") == 0) {
            want_decode = 0;
        } else if (std::strncmp(argv[argx], threads_option, sizeof threads_option - 1) == 0) {
            if (!parse_thread_count(argv[argx] + sizeof threads_option - 1, &threads)) {
                usage();
                return 1;
            }
        }
        ++argx;
        --narg;
    }
    if (narg != 2) {
        usage();
        return 1;
    }
    const char *in_fname = argv[argx];
    const char *out_fname = argv[argx + 1];

    uint8_t *p_infile = nullptr;
    uint32_t sz_infile = 0;
    if (!load_binary_file(in_fname, &p_infile, &sz_infile)) {
        std::fprintf(stderr, "Error loading input file: '%s'!\n", in_fname);
        return 1;
    }
    std::printf("Loaded input file: '%s', size = %u\n", in_fname, sz_infile);
    std::fflush(stdout);

    const int ok =
        want_decode ? decode_lzss_prelink_file(p_infile, sz_infile, out_fname)
                    : encode_lzss_prelink_file(p_infile, sz_infile, out_fname,
                                               threads != 0 ? threads : default_encoder_threads());
    std::free(p_infile);
    return ok ? 0 : 1;
}
