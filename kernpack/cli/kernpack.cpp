// SPDX-License-Identifier: MIT
// kernpack: packs and unpacks compressed prelinked kernel images.
//
//   kernpack [-d|-e] [--threads=N] in_fname out_fname
//   kernpack -t in_fname
//   kernpack -l in_fname
//   kernpack -h | --help | --version
//
// Exit status: 0 when the operation succeeded (warnings included, but for
// -t), 1 for a bad command line, an input that cannot be loaded or a failed
// operation, 2 when -t printed a size or checksum warning.
#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "decode.h"
#include "encode.h"
#include "file_helpers.h"
#include "list.h"

namespace {

const char *Pname = nullptr;

constexpr const char *banner_rule = "================================================";

// What -t gives when the container decodes but disagrees with its header.
constexpr int status_warned = 2;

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

void print_help() {
    std::printf(
        "Usage: %s [-d|-e] [--threads=N] in_fname out_fname\n"
        "       %s -t in_fname\n"
        "       %s -l in_fname\n"
        "       %s -h | --help | --version\n"
        "\n"
        "  -d              decode (the default): in_fname is a container, out_fname\n"
        "                  receives the raw image\n"
        "  -e              encode: in_fname is a raw image, out_fname receives a\n"
        "                  container\n"
        "  -t              test: decode in_fname in memory with every check, write\n"
        "                  nothing\n"
        "  -l              list the fields of in_fname's header, without decoding\n"
        "  --threads=N, --threads N, -T N, -TN\n"
        "                  encode on N threads (at most %u are used); 0, the\n"
        "                  default, means every CPU the process may use\n"
        "  -h, --help      show this help\n"
        "  --version       show the version\n"
        "\n"
        "An input that is a pipe, such as /dev/stdin, is read to its end.\n"
        "Exit status: 0 on success, warnings included; 1 for a bad command line, an\n"
        "input that cannot be loaded or an error; 2 when -t found a size or checksum\n"
        "that disagrees with the header.\n",
        Pname, Pname, Pname, Pname, max_encoder_threads);
    std::fflush(stdout);
}

void print_version() {
    std::printf("kernpack %s\n", KERNPACK_VERSION);
    std::fflush(stdout);
}

int run_operation(const command_line &cl, const uint8_t *p_infile, uint32_t sz_infile) {
    int warned = 0;
    switch (cl.mode) {
        case run_mode::decode:
            return decode_lzss_prelink_file(p_infile, sz_infile, cl.out_fname) ? 0 : 1;
        case run_mode::encode:
            return encode_lzss_prelink_file(
                       p_infile, sz_infile, cl.out_fname,
                       cl.threads != 0 ? cl.threads : default_encoder_threads())
                       ? 0
                       : 1;
        case run_mode::test:
            if (!test_lzss_prelink_file(p_infile, sz_infile, &warned)) {
                return 1;
            }
            return warned ? status_warned : 0;
        case run_mode::list:
            return list_lzss_prelink_file(p_infile, sz_infile) ? 0 : 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    Pname = argv[0];
    const command_line cl = read_command_line(argc, argv);
    // The help and the version are the whole output, for scripts to read.
    if (cl.what == request::help) {
        print_help();
        return 0;
    }
    if (cl.what == request::version) {
        print_version();
        return 0;
    }
    print_banner();
    if (cl.what == request::usage) {
        usage();
        return 1;
    }

    uint8_t *p_infile = nullptr;
    uint32_t sz_infile = 0;
    if (!load_binary_file(cl.in_fname, &p_infile, &sz_infile)) {
        std::fprintf(stderr, "Error loading input file: '%s'!\n", cl.in_fname);
        return 1;
    }
    std::printf("Loaded input file: '%s', size = %u\n", cl.in_fname, sz_infile);
    std::fflush(stdout);

    const int status = run_operation(cl, p_infile, sz_infile);
    std::free(p_infile);
    return status;
}
