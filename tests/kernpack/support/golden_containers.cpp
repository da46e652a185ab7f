// SPDX-License-Identifier: MIT
#include "golden_containers.h"

#include <fstream>

#include "lzvn_builder.h"
#include "test_container.h"
#include "test_wrappers.h"

namespace {

// kernpack.h's values, written out so the table stands apart from it.
enum : int {
    // The sign carries meaning: from 0 up an image was produced, and write_golden_table stores it;
    // below 0 there is none.
    ok = 0,
    warning_size = 1,
    warning_checksum = 2,
    not_container = -1,
    wrapper_malformed = -2,
    payload_encrypted = -3,
    other_format = -4,
};
// Single bits, joined with | when several things disagree. The status holds one verdict, these
// hold the details: 0x1 | 0x2 | 0x8 is written to the table as 11.
enum : uint32_t {
    payload_size = 0x1,
    image_size = 0x2,
    stream_stop = 0x4,
    checksum = 0x8,
};

constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000C;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Takes `a` by value, so the caller's bytes stay as they were and one body can be extended in
// several ways.
bytes with(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checksum and image size are derived from `image`, while the compressed size is given by hand, so
// a case can state a length its payload does not have.
container_fields fields_for(const bytes &image, uint32_t compressed_size,
                            const char *type = "lzss") {
    container_fields f;
    f.compress_type = type;
    f.adler32 = reference_adler32(image);
    f.uncompressed_size = static_cast<uint32_t>(image.size());
    f.compressed_size = compressed_size;
    return f;
}

container_fields tagged(const char *signature, const char *compress_type, const bytes &image) {
    // 9 is the literal stream's length for an eight-byte image: one flag byte and eight literals.
    // Only the two tags are then off, so a refusal can be put down to them.
    container_fields f = fields_for(image, 9);
    f.signature = signature;
    f.compress_type = compress_type;
    return f;
}

void add_lzss(std::vector<golden_case> *p_cases) {
    const bytes image8 = text("abcdefgh");
    const bytes stream8 = literal_stream(image8);
    bytes image1000(1000);
    for (size_t i = 0; i < image1000.size(); ++i) {
        image1000[i] = static_cast<uint8_t>(i % 253);
    }
    container_fields reserved = fields_for(image8, 9);
    reserved.reserved_fill = 0xAA;
    container_fields wrong_sum = fields_for(image8, 9);
    wrong_sum.adler32 = 0x12345678;
    container_fields empty;
    container_fields claims_nothing;
    // 17 bytes are one flag byte and eight two-byte matches. At 18 spaces a match that makes 144 a
    // group, and 500 groups give 72000.
    claims_nothing.compressed_size = 500 * 17;
    // A header with no payload, less its last byte: the longest input that is still too short to
    // be a container.
    bytes header_less_one = make_container(fields_for(image8, 0), {});
    header_less_one.pop_back();
    // The columns are name, input, architecture, status, warning bits and image. Cutting the
    // payload to 5 bytes leaves the flag byte and four literals, so "abcd" comes out and both
    // sizes and the checksum disagree. A lone extra flag byte adds no output, so only the payload
    // size does. Where a size and the checksum are both wrong, the status is warning_size.
    const std::vector<golden_case> cases = {
        {"honest", honest_container(image8), "", ok, 0, image8},
        {"sizes_in_hex_and_decimal", honest_container(image1000), "", ok, 0, image1000},
        {"reserved_fields_have_no_effect", make_container(reserved, stream8), "", ok, 0, image8},
        {"checksum_only", make_container(wrong_sum, stream8), "", warning_checksum, checksum,
         image8},
        {"extra_flag_byte_after_payload", make_container(fields_for(image8, 9), with(stream8, {0})),
         "", warning_size, payload_size, image8},
        {"extra_literal_after_payload",
         make_container(fields_for(image8, 9), with(stream8, {0x01, 'Z'})), "", warning_size,
         payload_size | image_size | checksum, text("abcdefghZ")},
        {"payload_cut_short",
         make_container(fields_for(image8, 9), bytes(stream8.begin(), stream8.begin() + 5)), "",
         warning_size, payload_size | image_size | checksum, text("abcd")},
        {"empty_payload_consistent", make_container(empty, {}), "", ok, 0, {}},
        {"empty_payload_header_claims_image",
         make_container(fields_for(image8, 9), {}),
         "",
         warning_size,
         payload_size | image_size | checksum,
         {}},
        // 72000 spaces from 8500 stream bytes; the unpack bound of a header
        // that claims nothing holds 65536 of them.
        {"stream_past_capacity", make_container(claims_nothing, space_match_stream(500)), "",
         warning_size, image_size | stream_stop | checksum, bytes(65536, ' ')},
        {"signature_little_endian",
         make_container(tagged("pmoc", "sszl", image8), stream8),
         "",
         not_container,
         0,
         {}},
        {"signature_upper_case",
         make_container(tagged("COMP", "LZSS", image8), stream8),
         "",
         not_container,
         0,
         {}},
        {"type_other",
         make_container(tagged("comp", "zlib", image8), stream8),
         "",
         not_container,
         0,
         {}},
        {"zero_bytes", {}, "", not_container, 0, {}},
        {"one_byte", {'c'}, "", not_container, 0, {}},
        {"one_short_of_header", header_less_one, "", not_container, 0, {}},
    };
    p_cases->insert(p_cases->end(), cases.begin(), cases.end());
}

// Streams that stop before their end-of-stream instruction, assembled an
// instruction at a time.
void add_lzvn(std::vector<golden_case> *p_cases) {
    const bytes image8 = text("abcdefgh");
    lzvn_builder b;
    // Four literals, then four bytes from distance 4, which repeats them: "abcdabcd". The variants
    // below share this body and differ in what follows it.
    put_small_literal(&b, text("abcd"));
    put_small_distance(&b, {}, 4, 4);
    const bytes body = b.stream;
    const bytes abcdabcd = text("abcdabcd");
    const bytes whole = with(body, lzvn_end_of_stream);
    const bytes undefined = with(body, {0x1E});
    const bytes previous = with(body, {0xF3});  // three bytes at the previous distance, 4
    lzvn_builder bad;
    put_small_literal(&bad, text("ab"));
    put_small_distance(&bad, {}, 3, 9);  // 9 back from 2 bytes out
    // Headers mostly describe the output reached before the stop, so stream_stop stands alone. The
    // cut case differs: of 15 bytes, 7 of body and 8 of end marker, it keeps 6, which is the
    // five-byte literal instruction and half of the two-byte match. The match is not carried out,
    // and "abcd" disagrees with a header that promises eight bytes.
    const std::vector<golden_case> cases = {
        {"lzvn_honest", honest_lzvn_container(image8), "", ok, 0, image8},
        {"lzvn_matches", make_container(fields_for(abcdabcd, whole.size(), "lzvn"), whole), "", ok,
         0, abcdabcd},
        {"lzvn_no_end", make_container(fields_for(abcdabcd, body.size(), "lzvn"), body), "",
         warning_size, stream_stop, abcdabcd},
        {"lzvn_undefined_opcode",
         make_container(fields_for(abcdabcd, undefined.size(), "lzvn"), undefined), "",
         warning_size, stream_stop, abcdabcd},
        {"lzvn_cut_inside_instruction",
         make_container(fields_for(abcdabcd, whole.size(), "lzvn"),
                        bytes(whole.begin(), whole.begin() + 6)),
         "", warning_size, payload_size | image_size | stream_stop | checksum, text("abcd")},
        {"lzvn_distance_out_of_range",
         make_container(fields_for(text("ab"), bad.stream.size() + 8, "lzvn"),
                        with(bad.stream, lzvn_end_of_stream)),
         "", warning_size, stream_stop, text("ab")},
        {"lzvn_previous_distance",
         make_container(fields_for(text("abcdabcdabc"), previous.size() + 8, "lzvn"),
                        with(previous, lzvn_end_of_stream)),
         "", ok, 0, text("abcdabcdabc")},
    };
    p_cases->insert(p_cases->end(), cases.begin(), cases.end());
}

void add_wrappers(std::vector<golden_case> *p_cases) {
    const bytes image8 = text("abcdefgh");
    const bytes image10 = text("ABCDEFGHIJ");
    const bytes kernel8 = honest_container(image8);
    const bytes lzvn10 = honest_lzvn_container(image10);
    const bytes other = text("no kernel here, other bytes");
    const bytes im4p = make_im4p({.payload = kernel8});
    // The two slices hold different images in different compressions, so the result shows which
    // one the architecture name picked.
    const bytes two = make_universal(false, {{x86_64, 3, 12, kernel8}, {arm64, 0, 14, lzvn10}});
    // With no architecture given, a slice without a container is passed over for a later one that
    // has it. With a name given there is no such fallback: asking for arm64 fails although the
    // x86_64 slice would unpack. The encrypted case wraps a perfectly readable payload, so the
    // keybag alone must decide. The indefinite length 0x80 is refused because DER does not permit
    // it.
    const std::vector<golden_case> cases = {
        {"universal_32_first_container",
         make_universal(false, {{x86_64, 3, 12, other}, {arm64, 0, 12, kernel8}}), "", ok, 0,
         image8},
        {"universal_64", make_universal(true, {{x86_64, 3, 12, kernel8}}), "", ok, 0, image8},
        {"universal_arch_lzvn", two, "arm64", ok, 0, image10},
        {"universal_arch_lzss", two, "x86_64", ok, 0, image8},
        {"universal_no_such_arch", two, "i386", not_container, 0, {}},
        {"universal_slice_holds_no_container",
         make_universal(false, {{x86_64, 3, 12, kernel8}, {arm64, 0, 12, other}}),
         "arm64",
         not_container,
         0,
         {}},
        {"universal_no_container",
         make_universal(false, {{x86_64, 3, 12, other}}),
         "",
         not_container,
         0,
         {}},
        {"universal_count_past_the_table",
         universal_table(false, 44, {{x86_64, 3, 4096, 400}}),
         "",
         wrapper_malformed,
         0,
         {}},
        {"universal_slice_holds_im4p", make_universal(false, {{arm64, 0, 14, im4p}}), "arm64", ok,
         0, image8},
        {"im4p", im4p, "", ok, 0, image8},
        {"im4p_second_image_after", make_im4p({.payload = with(kernel8, text("second"))}), "", ok,
         0, image8},
        {"img4", make_img4(im4p, true), "", ok, 0, image8},
        {"img4_lzvn", make_img4(make_im4p({.payload = lzvn10}), false), "", ok, 0, image10},
        {"im4p_encrypted",
         make_im4p({.payload = kernel8, .has_keybag = true}),
         "",
         payload_encrypted,
         0,
         {}},
        {"im4p_other_format",
         make_im4p({.payload = text("bvx2 and then its blocks")}),
         "",
         other_format,
         0,
         {}},
        {"im4p_indefinite_length",
         der_raw(0x30, {0x80}, with(der_ia5("IM4P"), {0, 0})),
         "",
         wrapper_malformed,
         0,
         {}},
    };
    p_cases->insert(p_cases->end(), cases.begin(), cases.end());
}

// Binary mode keeps newline bytes from being translated. A file that could not be opened leaves
// the stream failed, so that case returns false as well.
bool write_bytes(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

}  // namespace

// The order of these calls is the order of the rows in the written table.
std::vector<golden_case> golden_cases() {
    std::vector<golden_case> cases;
    add_lzss(&cases);
    add_lzvn(&cases);
    add_wrappers(&cases);
    return cases;
}

// Writes name.in for each case, name.out where an image is expected, and one row per case, for
// example checksum_only, -, 2, 8 separated by tabs. `dir` must exist already. It returns 0 at the
// first file that fails, leaving the earlier ones in place.
int write_golden_table(const std::string &dir) {
    std::ofstream table(dir + "/table.tsv");
    for (const golden_case &c : golden_cases()) {
        if (!write_bytes(dir + "/" + c.name + ".in", c.file) ||
            (c.status >= 0 && !write_bytes(dir + "/" + c.name + ".out", c.image))) {
            return 0;
        }
        // An empty architecture becomes "-", so that no column is blank for a reader that splits
        // on whitespace.
        table << c.name << '\t' << (c.arch.empty() ? "-" : c.arch) << '\t' << c.status << '\t'
              << c.warnings << '\n';
    }
    // A stream stays failed once an operation on it has failed, so this one test covers the
    // opening and the rows before it.
    return static_cast<bool>(table) ? 1 : 0;
}
