// SPDX-License-Identifier: MIT
// kernpack: packs and unpacks compressed prelinked kernel images.
//
//   kernpack [-d|-e] [--threads=N] [--format=lzss|lzvn] [--like=FILE]
//            [--arch=NAME] in_fname out_fname
//   kernpack -t [--arch=NAME] in_fname
//   kernpack -l [--arch=NAME] in_fname
//   kernpack -h | --help | --version
//
// "-" names standard input or standard output. Exit status: 0 when the
// operation succeeded (warnings included, but for -t), 1 for a bad command
// line, an input that cannot be loaded, a failed operation or, for -t, -l,
// the help and the version, a standard output that does not take what is
// printed; 2 when -t printed a warning.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "command_line.h"
#include "decode.h"
#include "encode.h"
#include "input_file.h"
#include "kernpack.h"
#include "like_file.h"
#include "list.h"
#include "output_check.h"
#include "report.h"

namespace {

const char *Pname = nullptr;

constexpr const char *banner_rule = "================================================";

// What -t gives when the container decodes but disagrees with its header.
constexpr int status_warned = 2;

void print_banner() {
    print_progress("%s\n", banner_rule);
    print_progress("%s\n", "kernpack: mach_kernel.prelink file processor\n\tkernpack maintainers");
    print_progress("%s\n\n", banner_rule);
}

void usage() {
    std::fprintf(stderr, "Usage: %s [-d|-e] [--threads=N] in_fname out_fname\n", Pname);
}

void print_help() {
    std::printf(
        "Usage: %s [-d|-e] [--threads=N] in_fname out_fname\n"
        "       %s -e [--format=lzss|lzvn] [--like=FILE] [--arch=NAME] in_fname out_fname\n"
        "       %s -t [--arch=NAME] in_fname\n"
        "       %s -l [--arch=NAME] in_fname\n"
        "       %s -h | --help | --version\n"
        "\n"
        "  -d              decode (the default): in_fname is a container, bare or in a\n"
        "                  universal file, an IMG4 or an IM4P; out_fname receives the\n"
        "                  raw image\n"
        "  -e              encode: in_fname is a raw image, out_fname receives a\n"
        "                  container\n"
        "  -t              test: decode in_fname in memory with every check, write\n"
        "                  nothing\n"
        "  -l              list the fields of in_fname's wrappers and header, without\n"
        "                  decoding\n"
        "  --threads=N, --threads N, -T N, -TN\n"
        "                  encode on N threads (at most %u are used); 0, the\n"
        "                  default, means every CPU the process may use\n"
        "  --format=lzss, --format=lzvn\n"
        "                  encode: the payload's stream (lzss by default)\n"
        "  --like=FILE     encode: shape the output as FILE, a container bare or in a\n"
        "                  universal file: its compression type, reserved fields and\n"
        "                  name, and its universal file with the container's slice\n"
        "                  replaced; --format still chooses the stream\n"
        "  --arch=NAME     the slice of a universal file to read, or to replace with\n"
        "                  --like (x86_64, arm64, i386, ...); by default the first\n"
        "                  slice that holds a container\n"
        "  -h, --help      show this help\n"
        "  --version       show the version\n"
        "\n"
        "A file name \"-\" is standard input or standard output; while the output goes\n"
        "to standard output, the progress lines go to standard error. An input that\n"
        "is a pipe is read to its end. The output may not be the input file itself.\n"
        "Exit status: 0 on success, warnings included; 1 for a bad command line, an\n"
        "input that cannot be loaded or an error; 2 when -t found a size or checksum\n"
        "that disagrees with the header, or a stream that stops before its end.\n",
        Pname, Pname, Pname, Pname, Pname, KERNPACK_MAX_THREADS);
    std::fflush(stdout);
}

void print_version() {
    std::printf("kernpack %s\n", kernpack_version_string());
    std::fflush(stdout);
}

// What the help, the version, -t and -l print is their result: a standard
// output that does not take it (full, or closed) fails the run.
int with_standard_output_checked(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Error writing standard output!\n");
        return 1;
    }
    return status;
}

int identify(const char *p_fname, int standard_fd, file_identity *p_id) {
    return is_standard_stream(p_fname) ? identify_descriptor(standard_fd, p_id)
                                       : identify_path(p_fname, p_id);
}

// Writing the output over the input would lose the input before it is read
// whole (standard output) or replace it by what was made from it.
bool output_is_input(const command_line &cl) {
    file_identity in;
    file_identity out;
    return cl.out_fname != nullptr && identify(cl.in_fname, STDIN_FILENO, &in) &&
           identify(cl.out_fname, STDOUT_FILENO, &out) && same_stored_file(in, out);
}

int encode(const command_line &cl, const uint8_t *p_infile, uint32_t sz_infile) {
    like_file like;
    if (cl.like_fname != nullptr && !read_like_file(cl.like_fname, cl.arch, &like)) {
        return 0;
    }
    if (cl.format != payload_format::unset) {
        like.shape.options.format =
            cl.format == payload_format::lzvn ? KERNPACK_FORMAT_LZVN : KERNPACK_FORMAT_LZSS;
    }
    return encode_lzss_prelink_file(p_infile, sz_infile, cl.out_fname, cl.threads, like.shape);
}

int run_operation(const command_line &cl, const input_bytes &in) {
    // Only the list reads a file that may not have been loaded whole.
    const auto sz_loaded = static_cast<uint32_t>(in.sz);
    int warned = 0;
    switch (cl.mode) {
        case run_mode::decode:
            return decode_lzss_prelink_file(in.p_data, sz_loaded, cl.out_fname, cl.arch) ? 0 : 1;
        case run_mode::encode:
            return encode(cl, in.p_data, sz_loaded) ? 0 : 1;
        case run_mode::test:
            if (!test_lzss_prelink_file(in.p_data, sz_loaded, &warned, cl.arch)) {
                return 1;
            }
            return warned ? status_warned : 0;
        case run_mode::list:
            return list_lzss_prelink_file(in.p_data, in.sz, cl.arch) ? 0 : 1;
    }
    return 1;
}

int run(const command_line &cl) {
    if (output_is_input(cl)) {
        std::fprintf(stderr, "Error: output file '%s' is the input file itself!\n", cl.out_fname);
        return 1;
    }
    input_bytes in;
    if (!read_input(cl.in_fname, cl.mode == run_mode::list, &in)) {
        std::fprintf(stderr, "Error loading input file: '%s'!\n", cl.in_fname);
        return 1;
    }
    print_progress("Loaded input file: '%s', size = %" PRIu64 "\n", cl.in_fname, in.sz);
    return run_operation(cl, in);
}

}  // namespace

int main(int argc, char **argv) {
    Pname = argv[0];
    const command_line cl = read_command_line(argc, argv);
    // The help and the version are the whole output, for scripts to read.
    if (cl.what == request::help) {
        print_help();
        return with_standard_output_checked(0);
    }
    if (cl.what == request::version) {
        print_version();
        return with_standard_output_checked(0);
    }
    if (cl.what == request::run && is_standard_stream(cl.out_fname)) {
        progress_to_standard_error();
    }
    print_banner();
    if (cl.what == request::usage) {
        usage();
        return 1;
    }
    const int status = run(cl);
    const bool prints_result = cl.mode == run_mode::test || cl.mode == run_mode::list;
    return prints_result ? with_standard_output_checked(status) : status;
}
