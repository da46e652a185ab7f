// SPDX-License-Identifier: MIT
// The kernpack program run as a user runs it: real files in, standard output,
// standard error, exit status and the output file checked byte for byte.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cli_messages.h"
#include "private_tmpfs.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;

// The test image of most cases in this file. Stored as literals, its eight bytes need one flag
// byte, so the payload is 9 bytes and the whole container 384 + 9 = 393. The figures in
// decompressing(9, 8) and in the 393-byte encode check follow from this length, so changing the
// string means changing them too.
const bytes image8 = to_bytes("abcdefgh");

// --- option scan ----------------------------------------------------------

enum class outcome { decodes, usage, encodes, tests, lists, help, version };

// One command line and the behaviour it must lead to. The expected outcome selects a whole block
// of checks in the test below, so a new row needs no expected text of its own.
struct scan_case {
    const char *name;
    // An element is replaced by a path when it is exactly "IN" or "OUT"; the rest is passed as
    // written.
    std::vector<std::string> args;  // "IN" and "OUT" stand for the two files
    outcome expected;
};

// gtest looks this function up by the type of the argument, so it has to stay in the same
// namespace as the struct. Without it a failing case would be shown as a dump of the object's raw
// bytes instead of its name.
void PrintTo(const scan_case &c, std::ostream *p_os) { *p_os << c.name; }

class OptionScan : public ::testing::TestWithParam<scan_case> {};

// Runs the program once per row on a valid container. Since the input is good, a wrong result
// points at the reading of the arguments and not at the data.
TEST_P(OptionScan, ChoosesModeOrPrintsUsage) {
    const scan_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    // A valid container also serves the encode rows, where it is simply 393 bytes of raw input.
    const bytes container = honest_container(image8);
    write_file(in, container);
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        // The comparison is with the whole argument, so "--like=OUT" in the row test_ignores_like
        // stays as it is and does not become the path of the test's output file.
        args.push_back(arg == "IN" ? in : arg == "OUT" ? out : arg);
    }
    const program_result res = run(args);
    switch (c.expected) {
        // The complete standard output is compared: the 9-byte payload, the 8-byte image and the
        // final write report, with nothing on standard error.
        case outcome::decodes:
            EXPECT_EQ(res.out,
                      banner + loaded(in, container.size()) + decompressing(9, 8) + wrote(out, 8));
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_EQ(read_file(out), image8);
            break;
        // The banner still goes to standard output while the usage line goes to standard error.
        // The absent output file shows that the run stopped before any result was written.
        case outcome::usage:
            EXPECT_EQ(res.out, banner);
            EXPECT_EQ(res.err, usage_line(kernpack_bin));
            EXPECT_EQ(res.status, 1);
            EXPECT_FALSE(file_exists(out));
            break;
        // Same text as a decode up to the decompression report, but without the "Wrote output
        // file" line, and no file appears.
        case outcome::tests:
            EXPECT_EQ(res.out, banner + loaded(in, container.size()) + decompressing(9, 8));
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_FALSE(file_exists(out));
            break;
        case outcome::lists:
            // The list is compared in two parts: the banner and load report as an exact prefix,
            // then a single field below. A change in the other listed fields therefore does not
            // fail these rows.
            EXPECT_EQ(res.out.substr(0, banner.size() + loaded(in, container.size()).size()),
                      banner + loaded(in, container.size()));
            // The leading newline ties the field to the start of a line, and the value is the
            // header's size of the 8-byte image.
            EXPECT_NE(res.out.find("\nuncompressed_size: 0x8 (8)\n"), std::string::npos) << res.out;
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_FALSE(file_exists(out));
            break;
        // Unlike the usage error, help puts the usage line on standard output and exits with 0.
        // The search with rfind at position 0 succeeds just when the text begins with that line,
        // so a banner printed before it would fail the check.
        case outcome::help:
            // The usage line first, then every option; nothing else is
            // printed and no file is touched.
            EXPECT_EQ(res.out.rfind(usage_line(kernpack_bin), 0), 0u) << res.out;
            // The trailing space in entries such as "-d " keeps them from matching a longer word
            // that merely starts with the same letters. A new option has to be added here by hand
            // to be covered.
            for (const char *option : {"-d ", "-e ", "-t ", "-l ", "--threads=N", "--threads N",
                                       "-T N", "-TN", "--format=lzss", "--format=lzvn",
                                       "--like=FILE", "--arch=NAME", "-h, --help", "--version"}) {
                EXPECT_NE(res.out.find(option), std::string::npos) << option;
            }
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_FALSE(file_exists(out));
            break;
        case outcome::version:
            // The whole output is this one line, without the banner. The version comes from a
            // macro that must be defined for this test and must agree with the program under test.
            EXPECT_EQ(res.out, "kernpack " KERNPACK_EXPECTED_VERSION "\n");
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_FALSE(file_exists(out));
            break;
        // The braces give the constants of this case their own scope; without them a later label
        // added to the switch would jump over their initialisation, which C++ does not allow.
        case outcome::encodes: {
            // The input is taken as a raw image: the output is a container
            // whose header names the 393-byte image it holds.
            const std::string compressing = "Compressing 0x189 (393) byte payload ... Done\n";
            // Only the start of the output is compared, since the lines after it report the
            // compressed size, which depends on the matches the encoder finds. The expected 0x189
            // is the input's own length, 384 + 9 = 393.
            EXPECT_EQ(res.out.substr(0, banner.size() + loaded(in, container.size()).size() +
                                            compressing.size()),
                      banner + loaded(in, container.size()) + compressing);
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            const bytes packed = read_file(out);
            // An ASSERT, because the iterator ranges below would run past the end of a shorter
            // file. It leaves the test function at once when it fails.
            ASSERT_GE(packed.size(), 16u);
            // The first eight bytes are the signature "comp" followed by the compression type
            // "lzss", so this also shows that LZSS is the stream used when no format is given.
            EXPECT_EQ(bytes(packed.begin(), packed.begin() + 8), to_bytes("complzss"));
            // Bytes 12 to 15 hold the uncompressed size with the most significant byte first:
            // 0x00000189 is 1 * 256 + 137 = 393.
            EXPECT_EQ(bytes(packed.begin() + 12, packed.begin() + 16), (bytes{0, 0, 0x01, 0x89}));
            break;
        }
    }
}

// The name of each row becomes part of the test's name. gtest accepts just letters, digits and
// underscores there and requires the names to be unique within the instantiation, so new rows must
// keep to that.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, OptionScan,
    ::testing::Values(
        scan_case{"no_arguments", {}, outcome::usage},
        scan_case{"default_mode", {"IN", "OUT"}, outcome::decodes},
        scan_case{"decode_option", {"-d", "IN", "OUT"}, outcome::decodes},
        scan_case{"last_option_wins_decode", {"-e", "-d", "IN", "OUT"}, outcome::decodes},
        scan_case{"last_option_wins_encode", {"-d", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{"unknown_option_skipped", {"-x", "IN", "OUT"}, outcome::decodes},
        scan_case{"lone_dash_skipped", {"-", "IN", "OUT"}, outcome::decodes},
        scan_case{"double_dash_skipped", {"--", "IN", "OUT"}, outcome::decodes},
        scan_case{"option_with_suffix_skipped", {"-dx", "IN", "OUT"}, outcome::decodes},
        scan_case{"upper_case_skipped", {"-E", "IN", "OUT"}, outcome::decodes},
        scan_case{"skipped_option_keeps_encode", {"-e", "-x", "IN", "OUT"}, outcome::encodes},
        scan_case{"option_after_names", {"IN", "OUT", "-e"}, outcome::usage},
        scan_case{"one_name", {"-d", "IN"}, outcome::usage},
        scan_case{"options_only", {"-d", "-e"}, outcome::usage},
        scan_case{"three_names", {"IN", "OUT", "OUT"}, outcome::usage},
        // The thread count comes before the names, as --threads=N,
        // --threads N, -T N or -TN; 0 stands for every CPU. A value that is
        // not a decimal count stops the run with the usage line before any
        // file is touched.
        scan_case{"threads_then_encode", {"--threads=2", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{"encode_then_threads", {"-e", "--threads=3", "IN", "OUT"}, outcome::encodes},
        scan_case{"threads_keep_default_mode", {"--threads=1", "IN", "OUT"}, outcome::decodes},
        scan_case{"threads_leading_zeros", {"-e", "--threads=007", "IN", "OUT"}, outcome::encodes},
        scan_case{"threads_beyond_any_cap",
                  {"-e", "--threads=99999999999999999999", "IN", "OUT"},
                  outcome::encodes},
        scan_case{"threads_zero_every_cpu", {"--threads=0", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{
            "threads_as_two_arguments", {"--threads", "2", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{
            "threads_as_two_arguments_decode", {"--threads", "2", "IN", "OUT"}, outcome::decodes},
        scan_case{"short_threads_apart", {"-e", "-T", "3", "IN", "OUT"}, outcome::encodes},
        scan_case{"short_threads_joined", {"-T3", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{"short_threads_zero", {"-e", "-T0", "IN", "OUT"}, outcome::encodes},
        scan_case{"threads_empty", {"--threads=", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_negative", {"--threads=-1", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_plus_sign", {"--threads=+2", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_trailing_junk", {"--threads=2x", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_hexadecimal", {"--threads=0x10", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_after_names", {"-e", "IN", "OUT", "--threads=2"}, outcome::usage},
        // A count of its own takes the next argument, whatever it is: the
        // name of a file is no count, and "4" is no longer a file name.
        scan_case{"threads_takes_the_next_argument", {"--threads", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_takes_an_option", {"--threads", "-e", "IN", "OUT"}, outcome::usage},
        scan_case{"threads_count_is_not_a_name", {"--threads", "4", "IN"}, outcome::usage},
        scan_case{"threads_missing_value", {"-e", "--threads"}, outcome::usage},
        scan_case{"short_threads_missing_value", {"-e", "-T"}, outcome::usage},
        scan_case{"short_threads_empty", {"-T", "", "IN", "OUT"}, outcome::usage},
        scan_case{"short_threads_junk", {"-Tx", "IN", "OUT"}, outcome::usage},
        scan_case{"short_threads_negative", {"-T", "-1", "IN", "OUT"}, outcome::usage},
        scan_case{"misspelt_threads_skipped", {"--thread=2", "IN", "OUT"}, outcome::decodes},
        scan_case{
            "threads_without_separator_skipped", {"--threads2", "IN", "OUT"}, outcome::decodes},
        scan_case{"lower_case_t_is_test_not_threads", {"-t2", "IN", "OUT"}, outcome::decodes},
        // The encode's stream, the file it takes the shape of and the slice
        // of a universal file follow the same rules: before the names, the
        // value in the argument or the next one, a bad or missing value a
        // bad command line; the modes that do not use them ignore them.
        scan_case{"format_lzss", {"-e", "--format=lzss", "IN", "OUT"}, outcome::encodes},
        scan_case{
            "format_as_two_arguments", {"--format", "lzss", "-e", "IN", "OUT"}, outcome::encodes},
        scan_case{"decode_ignores_format", {"--format=lzvn", "IN", "OUT"}, outcome::decodes},
        scan_case{"format_unknown", {"-e", "--format=zlib", "IN", "OUT"}, outcome::usage},
        scan_case{"format_upper_case", {"-e", "--format=LZSS", "IN", "OUT"}, outcome::usage},
        scan_case{"format_empty", {"-e", "--format=", "IN", "OUT"}, outcome::usage},
        scan_case{"format_missing_value", {"-e", "--format"}, outcome::usage},
        scan_case{"format_after_names", {"-e", "IN", "OUT", "--format=lzss"}, outcome::usage},
        scan_case{"misspelt_format_skipped", {"--formats=lzvn", "IN", "OUT"}, outcome::decodes},
        scan_case{"like_empty", {"-e", "--like=", "IN", "OUT"}, outcome::usage},
        scan_case{"like_missing_value", {"-e", "--like"}, outcome::usage},
        scan_case{"like_takes_the_next_argument", {"-e", "--like", "IN", "OUT"}, outcome::usage},
        scan_case{"test_ignores_like", {"-t", "--like=OUT", "IN"}, outcome::tests},
        scan_case{
            "standard_input_as_image_and_like", {"-e", "--like=-", "-", "OUT"}, outcome::usage},
        scan_case{"arch_named", {"--arch=x86_64", "IN", "OUT"}, outcome::decodes},
        scan_case{"arch_as_two_arguments", {"-l", "--arch", "arm64", "IN"}, outcome::lists},
        scan_case{"arch_unknown", {"--arch=x86-64", "IN", "OUT"}, outcome::usage},
        scan_case{"arch_empty", {"--arch=", "IN", "OUT"}, outcome::usage},
        scan_case{"arch_missing_value", {"-t", "--arch"}, outcome::usage},
        // Test and list read one name; the last mode option wins among all
        // four.
        scan_case{"test_mode", {"-t", "IN"}, outcome::tests},
        scan_case{"list_mode", {"-l", "IN"}, outcome::lists},
        scan_case{"test_after_encode", {"-e", "-t", "IN"}, outcome::tests},
        scan_case{"decode_after_test", {"-t", "-d", "IN", "OUT"}, outcome::decodes},
        scan_case{"list_after_test", {"-t", "-l", "IN"}, outcome::lists},
        scan_case{"test_ignores_threads", {"-t", "--threads=2", "IN"}, outcome::tests},
        scan_case{"test_with_two_names", {"-t", "IN", "OUT"}, outcome::usage},
        scan_case{"list_with_two_names", {"-l", "IN", "OUT"}, outcome::usage},
        scan_case{"test_without_name", {"-t"}, outcome::usage},
        scan_case{"list_after_names", {"IN", "OUT", "-l"}, outcome::usage},
        // Help and version answer where they stand among the options; after
        // the names they are names, and other spellings are skipped.
        scan_case{"help_short", {"-h"}, outcome::help},
        scan_case{"help_long", {"--help"}, outcome::help},
        scan_case{"help_before_names", {"-e", "--help", "IN", "OUT"}, outcome::help},
        scan_case{"help_before_bad_threads", {"--help", "--threads=x"}, outcome::help},
        scan_case{"bad_threads_before_help", {"--threads=x", "--help"}, outcome::usage},
        scan_case{"help_after_names", {"IN", "OUT", "--help"}, outcome::usage},
        scan_case{"help_upper_case_skipped", {"--HELP", "IN", "OUT"}, outcome::decodes},
        scan_case{"help_single_dash_skipped", {"-help", "IN", "OUT"}, outcome::decodes},
        scan_case{"version", {"--version"}, outcome::version},
        scan_case{"version_before_names", {"-d", "--version", "IN", "OUT"}, outcome::version},
        scan_case{"version_short_skipped", {"-V", "IN", "OUT"}, outcome::decodes},
        scan_case{"version_single_dash_skipped", {"-version", "IN", "OUT"}, outcome::decodes}),
    [](const ::testing::TestParamInfo<scan_case> &info) { return std::string(info.param.name); });

// The usage line names the program exactly as it was invoked.
TEST(CommandLine, UsageShowsInvocationName) {
    // The same executable is started three times, with a different argv[0] and working directory.
    // The single name "only-one" is too few for the default decode mode, which is what brings up
    // the usage line.
    scratch_dir dir;
    // Everything before the last slash, so that "./kernpack" is a true path to the program from
    // that directory.
    const std::string dir_of_bin = kernpack_bin.substr(0, kernpack_bin.rfind('/'));
    const struct {
        std::string argv0;
        std::string cwd;
    } cases[] = {{"./kernpack", dir_of_bin}, {"some-other-name", ""}, {kernpack_bin, dir.path}};
    for (const auto &c : cases) {
        run_options options;
        options.cwd = c.cwd;
        const program_result res = run_program(kernpack_bin, {c.argv0, "only-one"}, options);
        EXPECT_EQ(res.out, banner);
        // The expected line is built from argv[0] and not from the path that was executed; the
        // second case, a name that differs from the program's own, tells the two apart.
        EXPECT_EQ(res.err, usage_line(c.argv0));
        EXPECT_EQ(res.status, 1);
    }
}

// An input that fails to load ends the run after the banner: no load report, status 1 and no
// output file.
TEST(CommandLine, InputThatCannotBeLoaded) {
    scratch_dir dir;
    const std::string out = dir.file("out");
    // A file that does not exist, an empty name and a directory. The empty string still counts as
    // a name, so the run gets as far as loading instead of ending in the usage line.
    const std::string names[] = {dir.file("missing"), "", dir.path};
    for (const std::string &in : names) {
        const program_result res = run({in, out});
        EXPECT_EQ(res.out, banner);
        EXPECT_EQ(res.err, "Error loading input file: '" + in + "'!\n");
        EXPECT_EQ(res.status, 1);
        EXPECT_FALSE(file_exists(out));
    }
}

// --- what a decode reports -------------------------------------------------

struct decode_case {
    const char *name;
    bytes container;
    std::string progress;  // after the load report; "$OUT" is the output path
    // The complete standard error of either mode, empty when there is nothing to warn about.
    std::string err;
    // The status of the decode mode alone, where a warning still gives 0. The test mode's status
    // is worked out from writes and err.
    int status;
    // True also where warnings are expected: the image is written in spite of them. False marks
    // the containers that are refused, and from this the test mode derives its status 1.
    bool writes;
    // Compared only when writes is true; the refused rows leave it empty.
    bytes output;
};

// Keeps gtest from dumping the object's bytes when a row fails.
void PrintTo(const decode_case &c, std::ostream *p_os) { *p_os << c.name; }

// Puts the real output path into a row's text, which is written before the scratch directory
// exists. The text is taken by value, so the row itself stays unchanged for the next test.
std::string replace_out(std::string text, const std::string &out) {
    // The search goes on after the inserted path and not at its start. A path that itself
    // contained "$OUT" would otherwise be replaced again and again without end.
    for (size_t at = text.find("$OUT"); at != std::string::npos;
         at = text.find("$OUT", at + out.size())) {
        text.replace(at, 4, out);
    }
    return text;
}

class DecodeReports : public ::testing::TestWithParam<decode_case> {};

// Decodes the row's container with -d and compares both streams completely, so an extra or missing
// line fails as well as a wrong one.
TEST_P(DecodeReports, MessagesStatusAndOutput) {
    const decode_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out.bin");
    write_file(in, c.container);
    const program_result res = run({"-d", in, out});
    EXPECT_EQ(res.out, banner + loaded(in, c.container.size()) + replace_out(c.progress, out));
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.status, c.status);
    // Checked in both directions: a warning must not stop the file from being written, and a
    // refused container must not leave one behind.
    EXPECT_EQ(file_exists(out), c.writes);
    if (c.writes) {
        EXPECT_EQ(read_file(out), c.output);
    }
    EXPECT_EQ(read_file(in), c.container) << "the input was changed";
}

// The test mode runs the same checks with the same messages, writes
// nothing, and tells in its status what the decode mode only prints: an
// error 1, a warning 2.
TEST_P(DecodeReports, TestModeChecksWithoutWriting) {
    const decode_case &c = GetParam();
    scratch_dir dir;
    // A relative name, resolved through the working directory set below. The same string then
    // serves as the argument, as the name in the load report and as the expected directory
    // listing.
    const std::string in = "in.prelink";
    write_file(dir.file(in), c.container);
    run_options options;
    options.cwd = dir.path;
    const program_result res = run({"-t", in}, options);
    // Drops the write report from the decode's text. In rows without one, find returns npos and
    // substr keeps the text whole, which is right for the refused containers, whose progress is
    // empty.
    const std::string progress = c.progress.substr(0, c.progress.find("Wrote output file"));
    EXPECT_EQ(res.out, banner + loaded(in, c.container.size()) + progress);
    EXPECT_EQ(res.err, c.err);
    // A refusal gives 1, silence on standard error 0, and a decode with warnings 2. For example,
    // the row checksum_only has status 0 in the table but must give 2 here.
    EXPECT_EQ(res.status, !c.writes ? 1 : c.err.empty() ? 0 : 2);
    // The listing must hold the input alone, which also catches a temporary file left behind under
    // some other name.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{in});
    EXPECT_EQ(read_file(dir.file(in)), c.container) << "the input was changed";
}

// Header fields that truthfully describe the image. The compressed size is passed in because it
// depends on the stream the caller pairs with it; a row makes a mismatch by pairing the fields
// with a different payload.
container_fields fields_for(const bytes &image, uint32_t compressed_size) {
    container_fields f;
    f.adler32 = reference_adler32(image);
    f.uncompressed_size = static_cast<uint32_t>(image.size());
    f.compressed_size = compressed_size;
    return f;
}

// Takes the first operand by value and appends to that copy, so stream8 can be reused by the rows
// that follow.
bytes with(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sizes and the checksum fit image8, leaving the two tags as the sole reason for a refusal.
container_fields tagged(const char *signature, const char *compress_type) {
    container_fields f = fields_for(image8, 9);
    f.signature = signature;
    f.compress_type = compress_type;
    return f;
}

// Other than the reserved bytes, the fields are those of an honest container, and the row using
// them expects the same output without a warning.
container_fields filled_reserved() {
    container_fields f = fields_for(image8, 9);
    f.reserved_fill = 0xAA;
    return f;
}

// The real checksum of image8 is 0xe000325. As both sizes stay right, exactly one warning is
// expected.
container_fields wrong_checksum() {
    container_fields f = fields_for(image8, 9);
    f.adler32 = 0x12345678;
    return f;
}

// The header of an empty image: 1 is the Adler-32 of no bytes, and the uncompressed size keeps its
// default of 0. The compressed size is a parameter so that a row can state its real payload length
// and avoid a warning about that field.
container_fields claims_nothing(uint32_t compressed_size) {
    container_fields f;
    f.adler32 = 1;
    f.compressed_size = compressed_size;
    return f;
}

// The path is left as "$OUT" for replace_out to fill in. The test mode finds the start of this
// line by the words "Wrote output file", so the two must stay in step.
const std::string wrote8 = "Wrote output file: '$OUT' (size = 0x8 (8))\n";
const std::string mismatch = "ERROR: Header signature/compression type mismatch!\n";

// Builds the rows for both tests. Warnings are expected in the order compressed size, decompressed
// size, checksum, and a row lists just those whose values differ.
std::vector<decode_case> decode_cases() {
    const bytes stream8 = literal_stream(image8);
    // A header without payload is 384 bytes; with the last byte removed it is 383, the longest
    // input that is still too short.
    bytes header_less_one = make_container(fields_for(image8, 0), {});
    header_less_one.pop_back();
    // An image whose sizes read differently in hex and decimal. As literals it takes 1000 bytes
    // plus 1000 / 8 = 125 flag bytes, giving the 1125 (0x465) in its row.
    const bytes image1000 = [] {
        bytes b(1000);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(i % 253);
        }
        return b;
    }();
    // Each row gives name, container, standard output, standard error, status, writes and image.
    // In payload_cut_short, five bytes of stream8 are one flag byte and the literals "abcd", hence
    // 5 against 9, 4 against 8 and a checksum that differs: three warnings, yet status 0 and a
    // four-byte file.
    return {
        {"honest", honest_container(image8), decompressing(9, 8) + wrote8, "", 0, true, image8},
        {"sizes_in_hex_and_decimal", honest_container(image1000),
         "Decompressing 0x465 (1125) byte payload ... Done\n\t(decompressed size = 0x3e8 (1000))\n"
         "Wrote output file: '$OUT' (size = 0x3e8 (1000))\n",
         "", 0, true, image1000},
        {"reserved_fields_have_no_effect", make_container(filled_reserved(), stream8),
         decompressing(9, 8) + wrote8, "", 0, true, image8},
        {"checksum_only", make_container(wrong_checksum(), stream8), decompressing(9, 8) + wrote8,
         "WARNING: Actual adler32 checksum (0xe000325) != header adler32 checksum (0x12345678)!\n",
         0, true, image8},
        {"extra_flag_byte_after_payload",
         make_container(fields_for(image8, 9), with(stream8, {0x00})),
         decompressing(10, 8) + wrote8,
         "WARNING: Actual compressed size (0xa (10)) != header compressed size (0x9 (9))!\n", 0,
         true, image8},
        {"extra_literal_after_payload",
         make_container(fields_for(image8, 9), with(stream8, {0x01, 'Z'})),
         decompressing(11, 9) + "Wrote output file: '$OUT' (size = 0x9 (9))\n",
         "WARNING: Actual compressed size (0xb (11)) != header compressed size (0x9 (9))!\n"
         "WARNING: Actual decompressed size (0x9 (9)) != header decompressed size (0x8 (8))!\n"
         "WARNING: Actual adler32 checksum (0x117f037f) != header adler32 checksum (0xe000325)!\n",
         0, true, to_bytes("abcdefghZ")},
        {"payload_cut_short",
         make_container(fields_for(image8, 9), bytes(stream8.begin(), stream8.begin() + 5)),
         decompressing(5, 4) + "Wrote output file: '$OUT' (size = 0x4 (4))\n",
         "WARNING: Actual compressed size (0x5 (5)) != header compressed size (0x9 (9))!\n"
         "WARNING: Actual decompressed size (0x4 (4)) != header decompressed size (0x8 (8))!\n"
         "WARNING: Actual adler32 checksum (0x3d8018b) != header adler32 checksum (0xe000325)!\n",
         0, true, to_bytes("abcd")},
        {"empty_payload_consistent",
         make_container(claims_nothing(0), {}),
         "Decompressing 0x0 (0) byte payload ... Done\n\t(decompressed size = 0x0 (0))\n"
         "Wrote output file: '$OUT' (size = 0x0 (0))\n",
         "",
         0,
         true,
         {}},
        {"empty_payload_header_claims_image",
         make_container(fields_for(image8, 9), {}),
         decompressing(0, 0) + "Wrote output file: '$OUT' (size = 0x0 (0))\n",
         "WARNING: Actual compressed size (0x0 (0)) != header compressed size (0x9 (9))!\n"
         "WARNING: Actual decompressed size (0x0 (0)) != header decompressed size (0x8 (8))!\n"
         "WARNING: Actual adler32 checksum (0x1) != header adler32 checksum (0xe000325)!\n",
         0,
         true,
         {}},
        // 500 groups of 144 spaces would be 72000 bytes; the buffer holds
        // the stated size plus 65536.
        {"stream_past_capacity", make_container(claims_nothing(500 * 17), space_match_stream(500)),
         decompressing(8500, 65536) + "Wrote output file: '$OUT' (size = 0x10000 (65536))\n",
         "WARNING: Actual decompressed size (0x10000 (65536)) != header decompressed size (0x0 "
         "(0))!\n"
         "WARNING: Actual adler32 checksum (0xf0f01e1) != header adler32 checksum (0x1)!\n",
         0, true, bytes(65536, ' ')},
        {"signature_little_endian",
         make_container(tagged("pmoc", "sszl"), stream8),
         "",
         mismatch,
         1,
         false,
         {}},
        {"signature_upper_case",
         make_container(tagged("COMP", "LZSS"), stream8),
         "",
         mismatch,
         1,
         false,
         {}},
        {"type_upper_case",
         make_container(tagged("comp", "LZSS"), stream8),
         "",
         mismatch,
         1,
         false,
         {}},
        {"type_other", make_container(tagged("comp", "zlib"), stream8), "", mismatch, 1, false, {}},
        {"type_little_endian",
         make_container(tagged("comp", "sszl"), stream8),
         "",
         mismatch,
         1,
         false,
         {}},
        {"signature_only_wrong",
         make_container(tagged("pmoc", "lzss"), stream8),
         "",
         mismatch,
         1,
         false,
         {}},
        {"zero_bytes",
         {},
         "",
         "Error: input is too short for a container header (0 < 384 bytes)!\n",
         1,
         false,
         {}},
        {"one_byte",
         {'c'},
         "",
         "Error: input is too short for a container header (1 < 384 bytes)!\n",
         1,
         false,
         {}},
        {"one_short_of_header",
         header_less_one,
         "",
         "Error: input is too short for a container header (383 < 384 bytes)!\n",
         1,
         false,
         {}},
    };
}

// Both DecodeReports tests are run for each row returned by decode_cases(), and the row's name
// follows the same gtest rules as in the option table.
INSTANTIATE_TEST_SUITE_P(Containers, DecodeReports, ::testing::ValuesIn(decode_cases()),
                         [](const ::testing::TestParamInfo<decode_case> &info) {
                             return std::string(info.param.name);
                         });

// --- where the output goes -------------------------------------------------

TEST(OutputFile, UnwritablePathReportsAndCreatesNothing) {
    // The decode itself succeeds, as its complete report shows, and the failure comes with the
    // writing. The run must then end with status 1 and leave the directory as it was.
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const bytes container = honest_container(image8);
    write_file(in, container);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    // A path in a directory that does not exist, a path that is itself a directory, and an empty
    // name.
    for (const std::string &out : {dir.file("missing/out"), dir.file("subdir"), std::string()}) {
        const program_result res = run({in, out});
        EXPECT_EQ(res.out, banner + loaded(in, container.size()) + decompressing(9, 8)) << out;
        EXPECT_EQ(res.err, "Error writing output file: '" + out + "'!\n") << out;
        EXPECT_EQ(res.status, 1) << out;
    }
    // The listing proves that neither an output nor a temporary file was left, here or in the
    // subdirectory checked next.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.prelink", "subdir"}));
    EXPECT_TRUE(list_dir(dir.file("subdir")).empty());
}

// Decoding a file onto itself would replace the container by its image: it
// is refused before the input is read, and the container stays.
TEST(OutputFile, SamePathForInputAndOutput) {
    scratch_dir dir;
    const std::string path = dir.file("kernel");
    const bytes container = honest_container(image8);
    write_file(path, container);
    const program_result res = run({path, path});
    // The banner stands alone: a load report here would mean that the input had been read before
    // the refusal.
    EXPECT_EQ(res.out, banner);
    EXPECT_EQ(res.err, "Error: output file '" + path + "' is the input file itself!\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(path), container);
}

TEST(OutputFile, LongerOldFileIsReplacedWhole) {
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out");
    write_file(in, honest_container(image8));
    // Much longer than the 8-byte image, so writing over the old file without shortening it would
    // leave a tail of 'x' and fail the comparison.
    write_file(out, bytes(5000, 'x'));
    EXPECT_EQ(run({in, out}).status, 0);
    EXPECT_EQ(read_file(out), image8);
}

// A real "no space left" from a 64 KiB tmpfs: the old file must survive
// byte for byte and no temporary file may stay behind.
TEST(OutputFile, FullDiskKeepsTheOldFile) {
    scratch_dir dir;
    // The directory on which the small file system is mounted. The input lives in the other
    // scratch directory, so its size does not count against the 64 KiB.
    scratch_dir mount_point;
    private_tmpfs fs;
    // Where the mount cannot be made the test is skipped with the reason, and GTEST_SKIP returns
    // before anything below runs.
    if (!start_private_tmpfs(mount_point.path, "64k", &fs)) {
        GTEST_SKIP() << fs.why_not;
    }
    const std::string in = dir.file("in.prelink");
    // 700 groups of 144 spaces are 100800 bytes, more than the 65536 the file system holds. The
    // stream needs 17 bytes a group, 11900 in total, and the header states the true sizes, so the
    // decode is complete and without warnings before the write fails.
    const bytes image(700 * 144, ' ');
    const bytes container = make_container(fields_for(image, 700 * 17), space_match_stream(700));
    write_file(in, container);
    const std::string out = fs.root + "/kernel.raw";
    // Small enough to fit beside a partly written new file, so it is the new image that exhausts
    // the space.
    const bytes precious(2000, 'p');
    write_file(out, precious);
    const program_result res = run({in, out});
    EXPECT_EQ(res.out, banner + loaded(in, container.size()) + decompressing(700 * 17, 700 * 144));
    EXPECT_EQ(res.err, "Error writing output file: '" + out + "'!\n");
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(out), precious);
    EXPECT_EQ(list_dir(fs.root), std::vector<std::string>{"kernel.raw"});
    // The checks above are EXPECTs, which do not leave the function, so this call is reached even
    // when one of them fails.
    stop_private_tmpfs(&fs);
}

// A header near 2^32: the buffer size is formed in 64 bits, so it cannot wrap
// to a small buffer, and the failed allocation is reported.
TEST(DecodeBuffer, AllocationFailureIsReported) {
#ifdef KERNPACK_SANITIZED
    GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#else
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string out = dir.file("out");
    // With the extra 65536 bytes, 0xFFFFFFFF would wrap in 32 bits to 65535 and 0xFFFF0000 to 0. A
    // buffer of 65535 would even hold this image, and the run would seem to work. 0xC0000000 does
    // not wrap and asks for a little over 3 GiB.
    for (const uint32_t claimed : {0xFFFFFFFFu, 0xFFFF0000u, 0xC0000000u}) {
        container_fields f = fields_for(image8, 9);
        // The stream remains the valid nine bytes of image8, so the stated size alone causes the
        // failure.
        f.uncompressed_size = claimed;
        const bytes container = make_container(f, literal_stream(image8));
        write_file(in, container);
        run_options options;
        // One GiB, below all three requests. Without a limit the system might grant such a buffer,
        // since Linux commonly backs memory with pages only when it is touched, and the error path
        // would not be reached.
        options.address_space_limit = uint64_t{1} << 30;
        // The test mode decodes into the same buffer.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{in, out}, std::vector<std::string>{"-t", in}}) {
            const program_result res = run(args, options);
            // The output ends with the load report: the buffer is requested before any
            // decompression is reported.
            EXPECT_EQ(res.out, banner + loaded(in, container.size())) << claimed;
            EXPECT_EQ(res.err, "Error allocating buffer for decompression!\n") << claimed;
            EXPECT_EQ(res.status, 1) << claimed;
            EXPECT_FALSE(file_exists(out)) << claimed;
        }
    }
#endif
}

}  // namespace
