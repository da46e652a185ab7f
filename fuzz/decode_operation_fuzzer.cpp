// SPDX-License-Identifier: MIT
// decode_lzss_prelink_file on any file held in memory, the driver's path,
// with the output going to a file in a private temporary directory.
//
// The input is the whole file: a container, or one inside wrappers, which
// then print one line each before the container's own lines. Properties:
//   - no crash, no leak (libFuzzer's leak check runs after each input);
//   - the result is what the messages say: 1 exactly when the progress lines
//     end with "Wrote output file" and the file holds the decoded bytes;
//     0 exactly when one error line was printed and the output path is as
//     it was before the call (absent, or an older file left unchanged);
//   - each warning is printed exactly when its disagreement is there;
//   - no temporary file is left behind in the output's directory.
// The expected bytes come from the reference decoders (the plain LZSS coder
// and the plain walk of an LZVN stream, with where and why it stopped) and
// zlib's Adler-32, not from the product's own codecs.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "decode.h"
#include "fuzz_support.h"
#include "lzvn_walk.h"
#include "reference_lzss.h"
#include "wrappers.h"

namespace {

constexpr uint32_t header_size = 384;
constexpr uint32_t extra_room = 0x10000;
// An LZSS match of two stream bytes produces at most 18 output bytes; an
// LZVN large match of two bytes at most 271.
constexpr uint64_t max_lzss_output_per_stream_byte = 9;
constexpr uint64_t max_lzvn_output_per_stream_byte = 136;
constexpr uint32_t compress_type_lzvn = 0x6C7A766E;
#ifdef KERNPACK_FUZZ_ENGINE
// The address sanitizer poisons the shadow of a heap block as it is taken and
// given back, over a second for the 4 GiB that the largest stated size asks
// for; under the engine, containers that state more than this are passed
// over so the run is not spent there. Each stream byte yields at most nine
// output bytes, so the 12 KiB inputs of scripts/fuzz.sh decode to well
// under 1 MiB, and larger stated sizes change only the numbers in the
// messages. The replay still runs them, and the committed corpus holds such
// containers.
constexpr uint32_t engine_max_stated_size = 1u << 20;
#endif
const std::string old_content = "an older image that a failed decode must keep\n";

struct header_numbers {
    uint32_t signature;
    uint32_t compress_type;
    uint32_t adler32;
    uint32_t uncompressed_size;
    uint32_t compressed_size;
};

uint32_t big_endian_at(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

header_numbers parse_numbers(const uint8_t *p) {
    return {big_endian_at(p), big_endian_at(p + 4), big_endian_at(p + 8), big_endian_at(p + 12),
            big_endian_at(p + 16)};
}

std::string format(const char *fmt, auto... args) {
    char line[512];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

// A plain array, not a path object: the exit handler that removes the
// directory runs after the destructors of statics built before it was
// registered, and must still find the name.
char work_dir_name[4096];

void remove_work_dir() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir_name, ec);
}

const char *work_dir() {
    if (work_dir_name[0] == '\0') {
        const char *p_tmp = std::getenv("TMPDIR");
        std::snprintf(work_dir_name, sizeof work_dir_name, "%s/kernpack-fuzz-XXXXXX",
                      p_tmp != nullptr ? p_tmp : "/tmp");
        if (mkdtemp(work_dir_name) == nullptr) {
            fuzz_fail("cannot create the temporary directory");
        }
        std::atexit(remove_work_dir);
    }
    return work_dir_name;
}

bool read_file(const std::filesystem::path &path, std::string *p_content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    p_content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void write_file(const std::filesystem::path &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        fuzz_fail("cannot prepare the older output file");
    }
}

size_t entries_in(const std::filesystem::path &dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

struct console {
    std::string out;
    std::string err;
    int result;
};

// Runs the operation with standard output and standard error sent to memory.
// The sanitizers and libFuzzer write to file descriptor 2 directly, so their
// reports still reach the terminal.
console run_decode(const uint8_t *p_buf, uint32_t sz_buf, const char *out_fname) {
    char *p_out = nullptr;
    char *p_err = nullptr;
    size_t sz_out = 0;
    size_t sz_err = 0;
    FILE *const p_saved_out = stdout;
    FILE *const p_saved_err = stderr;
    stdout = open_memstream(&p_out, &sz_out);
    stderr = open_memstream(&p_err, &sz_err);
    if (stdout == nullptr || stderr == nullptr) {
        stdout = p_saved_out;
        stderr = p_saved_err;
        fuzz_fail("cannot capture the console");
    }
    const int result = decode_lzss_prelink_file(p_buf, sz_buf, out_fname);
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = p_saved_out;
    stderr = p_saved_err;
    console c{std::string(p_out, sz_out), std::string(p_err, sz_err), result};
    std::free(p_out);
    std::free(p_err);
    return c;
}

bool is_one_error_line(const std::string &err) {
    return (err.starts_with("Error") || err.starts_with("ERROR:")) && err.ends_with("\n") &&
           err.find('\n') == err.size() - 1;
}

// The output path must be exactly as it was before the call.
void check_untouched(const std::filesystem::path &out, bool had_old) {
    std::string content;
    const bool exists = read_file(out, &content);
    if (had_old && (!exists || content != old_content)) {
        fuzz_fail("a failed decode changed the older output file");
    }
    if (!had_old && std::filesystem::exists(out)) {
        fuzz_fail("a failed decode created an output file");
    }
    if (entries_in(work_dir()) != (had_old ? 1u : 0u)) {
        fuzz_fail("a failed decode left a file behind");
    }
}

// The warning of an LZVN stream that stopped before its end. The reference
// walk had room only for what the stream can produce: where it filled that
// room short of the operation's capacity, the operation goes on and stops
// where the walk would have, had it more room; a stream that can produce
// more than the capacity fills the operation's buffer, as it fills the walk's.
std::string lzvn_stop_warning(const lzvn_decode_result &r, const uint8_t *p_payload,
                              uint32_t sz_payload, uint64_t capacity) {
    std::string why;
    switch (r.stop) {
        case lzvn_stop::end_of_stream:
            return "";
        case lzvn_stop::undefined_opcode:
            why = format("undefined opcode 0x%02x", p_payload[r.sz_in]);
            break;
        case lzvn_stop::bad_distance:
            why = "match distance out of range";
            break;
        case lzvn_stop::truncated:
            why = r.sz_in == sz_payload ? "no end-of-stream instruction"
                                        : "the payload ends inside an instruction";
            break;
        case lzvn_stop::output_full:
            if (r.sz_out < capacity) {
                fuzz_fail("the walk's room is smaller than what the stream can produce");
            }
            why = "the decode buffer is full";
            break;
    }
    return format(
        "WARNING: LZVN stream stopped at payload offset 0x%x (%u), output offset 0x%x "
        "(%u): %s!\n",
        r.sz_in, r.sz_in, r.sz_out, r.sz_out, why.c_str());
}

// The outcome of a container whose signature and type are right.
void check_decoded(const uint8_t *p_buf, uint32_t sz_buf, const console &c,
                   const std::filesystem::path &out, bool had_old) {
    const header_numbers hdr = parse_numbers(p_buf);
    const uint32_t sz_payload = sz_buf - header_size;
    std::string warnings;
    if (hdr.compressed_size != sz_payload) {
        warnings += format(
            "WARNING: Actual compressed size (0x%x (%u)) != header compressed size (0x%x (%u))!\n",
            sz_payload, sz_payload, hdr.compressed_size, hdr.compressed_size);
    }
    const std::string alloc_error = "Error allocating buffer for decompression!\n";
    if (c.err == warnings + alloc_error) {
        if (c.result != 0 || !c.out.empty()) {
            fuzz_fail("a failed allocation did not stop the decode");
        }
        check_untouched(out, had_old);
        return;
    }

    // The reference decodes into a buffer no larger than the stream can
    // fill, with the capacity clipped where the operation's would clip it.
    const bool lzvn = hdr.compress_type == compress_type_lzvn;
    const uint64_t capacity =
        std::min<uint64_t>(uint64_t{hdr.uncompressed_size} + extra_room, UINT32_MAX);
    const uint64_t per_byte =
        lzvn ? max_lzvn_output_per_stream_byte : max_lzss_output_per_stream_byte;
    const auto ref_capacity = static_cast<uint32_t>(std::min(capacity, per_byte * sz_payload));
    const heap_bytes p_expected = make_exact_buffer(ref_capacity);
    const uint8_t *p_payload = p_buf + header_size;
    uint32_t count = 0;
    std::string stop_warning;
    if (lzvn) {
        const lzvn_decode_result r =
            walk_lzvn(p_expected.get(), ref_capacity, p_payload, sz_payload);
        count = r.sz_out;
        stop_warning = lzvn_stop_warning(r, p_payload, sz_payload, capacity);
    } else {
        count = reference_decompress_lzss(p_expected.get(), ref_capacity, p_payload, sz_payload);
    }
    const auto computed = static_cast<uint32_t>(adler32(1, p_expected.get(), count));
    if (count != hdr.uncompressed_size) {
        warnings += format(
            "WARNING: Actual decompressed size (0x%x (%u)) != header decompressed size (0x%x "
            "(%u))!\n",
            count, count, hdr.uncompressed_size, hdr.uncompressed_size);
    }
    warnings += stop_warning;
    if (computed != hdr.adler32) {
        warnings +=
            format("WARNING: Actual adler32 checksum (0x%x) != header adler32 checksum (0x%x)!\n",
                   computed, hdr.adler32);
    }
    const std::string progress =
        format("Decompressing 0x%x (%u) byte payload ... ", sz_payload, sz_payload) +
        format("Done\n\t(decompressed size = 0x%x (%u))\n", count, count);

    const std::string write_error = format("Error writing output file: '%s'!\n", out.c_str());
    if (c.err == warnings + write_error) {
        if (c.result != 0 || c.out != progress) {
            fuzz_fail("a failed write did not give result 0 after the progress lines");
        }
        check_untouched(out, had_old);
        return;
    }
    if (c.err != warnings) {
        fuzz_fail("the warnings on standard error are not those the container calls for");
    }
    if (c.out != progress + format("Wrote output file: '%s' (size = 0x%x (%u))\n", out.c_str(),
                                   count, count)) {
        fuzz_fail("the progress lines on standard output are not those of a decode");
    }
    if (c.result != 1) {
        fuzz_fail("a decode that reports its output file did not return 1");
    }
    std::string content;
    if (!read_file(out, &content) || content.size() != count ||
        (count != 0 &&
         content.compare(0, count, reinterpret_cast<const char *>(p_expected.get()), count) != 0)) {
        fuzz_fail("the output file does not hold the decoded bytes");
    }
    if (entries_in(work_dir()) != 1) {
        fuzz_fail("a decode left a temporary file behind");
    }
}

// A container, bare or found inside wrappers, and what its decode printed
// after the wrappers' lines.
void check_container(const uint8_t *p_buf, uint32_t sz_buf, const console &c,
                     const std::filesystem::path &out, bool had_old) {
    if (sz_buf < header_size) {
        if (c.result != 0 || !c.out.empty() || !is_one_error_line(c.err)) {
            fuzz_fail("a container shorter than its header was not refused with one error line");
        }
        check_untouched(out, had_old);
        return;
    }
    const header_numbers hdr = parse_numbers(p_buf);
    const bool lzss = hdr.compress_type == 0x6C7A7373;
    const bool lzvn = hdr.compress_type == compress_type_lzvn;
    if (hdr.signature != 0x636F6D70 || (!lzss && !lzvn)) {
        if (c.result != 0 || !c.out.empty() ||
            c.err != "ERROR: Header signature/compression type mismatch!\n") {
            fuzz_fail("a wrong signature or type was not refused with the mismatch error");
        }
        check_untouched(out, had_old);
        return;
    }
    check_decoded(p_buf, sz_buf, c, out, had_old);
}

// Each layer passed through prints one line first; a wrapper without a
// container to decode is one error line and nothing else.
void check_wrapped(const uint8_t *p_buf, const wrapper_walk &walk, console c,
                   const std::filesystem::path &out, bool had_old) {
    if (walk.status != wrap_status::container) {
        if (c.result != 0 || !c.out.empty() || !is_one_error_line(c.err)) {
            fuzz_fail("a wrapper without a container was not refused with one error line");
        }
        check_untouched(out, had_old);
        return;
    }
    for (uint32_t i = 0; i < walk.depth; ++i) {
        const size_t end = c.out.find('\n');
        const std::string line = c.out.substr(0, end);
        if (end == std::string::npos ||
            !(line.starts_with("Universal file: slice ") || line.starts_with("IMG4: IM4P at ") ||
              line.starts_with("IM4P '"))) {
            fuzz_fail("a layer passed through did not print its line first");
        }
        c.out.erase(0, end + 1);
    }
    check_container(p_buf + walk.container.offset, static_cast<uint32_t>(walk.container.size), c,
                    out, had_old);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    const auto sz_buf = static_cast<uint32_t>(size);
#ifdef KERNPACK_FUZZ_ENGINE
    if (sz_buf >= header_size && parse_numbers(data).uncompressed_size > engine_max_stated_size) {
        return -1;  // kept out of the corpus
    }
#endif
    const heap_bytes p_buf = copy_exact(data, sz_buf);
    const std::filesystem::path out = std::filesystem::path(work_dir()) / "image.raw";
    std::error_code ec;
    std::filesystem::remove(out, ec);
    // Half of the inputs (chosen by length, so a reproducer behaves the same)
    // find an older output file that a failed decode must leave as it was.
    const bool had_old = (sz_buf & 1) != 0;
    if (had_old) {
        write_file(out, old_content);
    }

    const console c = run_decode(p_buf.get(), sz_buf, out.c_str());

    wrapper_walk walk;
    find_container(p_buf.get(), sz_buf, nullptr, &walk);
    if (walk.depth != 0) {
        check_wrapped(p_buf.get(), walk, c, out, had_old);
    } else {
        check_container(p_buf.get(), sz_buf, c, out, had_old);
    }
    return 0;
}
