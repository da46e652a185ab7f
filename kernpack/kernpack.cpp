// kernpack: packs and unpacks compressed prelinked kernel images.
//
//   kernpack [-d|-e] in_fname out_fname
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

void usage() { std::fprintf(stderr, "Usage: %s [-d|-e] in_fname out_fname\n", Pname); }

}  // namespace

int main(int argc, char **argv) {
    print_banner();
    int want_decode = 1;
    Pname = argv[0];

    // Options come only before the file names; the last mode option wins and
    // anything else that begins with '-' is skipped.
    int argx = 1;
    int narg = argc - 1;
    while (narg > 0 && argv[argx][0] == '-') {
        if (std::strcmp(argv[argx], "-d") == 0) {
            want_decode = 1;
        } else if (std::strcmp(argv[argx], "-e") == 0) {
            want_decode = 0;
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

    const int ok = want_decode ? decode_lzss_prelink_file(p_infile, sz_infile, out_fname)
                               : encode_lzss_prelink_file(p_infile, sz_infile, out_fname);
    std::free(p_infile);
    return ok ? 0 : 1;
}
