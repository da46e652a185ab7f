// SPDX-License-Identifier: MIT
#include "cli_messages.h"

#include <algorithm>
#include <cstdio>

// Builds the exact text that tests expect from the program, and starts the program itself. A test
// joins the pieces in print order, from the banner through the loaded and progress lines to the
// final wrote line, and compares the whole string, so one changed space or newline here fails it.
// The path below is shared by both functions that launch or probe the program.
const std::string kernpack_bin = KERNPACK_BIN;

const std::string banner =
    std::string(48, '=') +
    "\nkernpack: mach_kernel.prelink file processor\n\tkernpack maintainers\n" +
    std::string(48, '=') + "\n\n";

namespace {

// Every size is printed twice, in hexadecimal and in decimal.
std::string sized(const char *p_fmt, size_t size) {
    char line[256];
    // The format must hold two unsigned conversions, hexadecimal first: 384 gives "0x180 (384)". A
    // size of 4 GiB or more wraps here.
    const auto value = static_cast<unsigned>(size);
    std::snprintf(line, sizeof line, p_fmt, value, value);
    return line;
}

}  // namespace

std::string usage_line(const std::string &argv0) {
    return "Usage: " + argv0 + " [-d|-e] [--threads=N] in_fname out_fname\n";
}

std::string loaded(const std::string &path, size_t size) {
    return "Loaded input file: '" + path + "', size = " + std::to_string(size) + "\n";
}

std::string decompressing(size_t payload_size, size_t image_size) {
    return sized("Decompressing 0x%x (%u) byte payload ... ", payload_size) +
           sized("Done\n\t(decompressed size = 0x%x (%u))\n", image_size);
}

std::string compressing(size_t image_size) {
    return sized("Compressing 0x%x (%u) byte payload ... ", image_size);
}

std::string compressed(size_t payload_size) {
    return sized("Done\n\t(compressed size = 0x%x (%u))\n", payload_size);
}

std::string wrote(const std::string &path, size_t size) {
    return "Wrote output file: '" + path + "'" + sized(" (size = 0x%x (%u))\n", size);
}

std::string hex_dec(uint64_t value) {
    // The longest result, for a full 64-bit value, is 41 characters plus the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "0x%llx (%llu)", static_cast<unsigned long long>(value),
                  static_cast<unsigned long long>(value));
    return text;
}

std::string compressed_size_warning(uint32_t actual, uint32_t header) {
    return "WARNING: Actual compressed size (" + hex_dec(actual) + ") != header compressed size (" +
           hex_dec(header) + ")!\n";
}

std::string decompressed_size_warning(uint32_t actual, uint32_t header) {
    return "WARNING: Actual decompressed size (" + hex_dec(actual) +
           ") != header decompressed size (" + hex_dec(header) + ")!\n";
}

std::string checksum_warning(uint32_t actual, uint32_t header) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                  actual, header);
    return line;
}

program_result run(const std::vector<std::string> &args, const run_options &options) {
    std::vector<std::string> argv{kernpack_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the executed path may change to the copy; argv[0] stays the built path, so text that
    // shows the invoked name is the same either way.
    std::string exe = kernpack_bin;
    std::string why_not;
    // If no copy can be had, the reason is dropped and the original path is run, so callers check
    // runs_as_nobody first.
    if (options.as_nobody && runs_as_nobody(&why_not)) {
        exe = program_copy_for_nobody(kernpack_bin, &why_not);
    }
    return run_program(exe, argv, options);
}

bool runs_as_nobody(std::string *p_why_not) {
    return !program_copy_for_nobody(kernpack_bin, p_why_not).empty();
}

::testing::AssertionResult same_bytes(const std::vector<uint8_t> &actual,
                                      const std::vector<uint8_t> &expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // The four-iterator form stops at the shorter end: 3 bytes against 5 that begin alike report
    // offset 3.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return ::testing::AssertionFailure()
           << "lengths " << actual.size() << " and " << expected.size()
           << ", first difference at offset " << (diff.first - actual.begin());
}
