// SPDX-License-Identifier: MIT
#include "lzvn_walk.h"

#include <array>
#include <cstring>
#include <functional>
#include <sstream>

namespace {

// Decodes a stream one instruction at a time and, for encoder output, checks its layout on the
// way. The opcode table, expanded once, gives each first byte its form; the reader turns that
// form's bytes into lengths and a distance; the walk then checks the distance, copies literals and
// match, and remembers the distance for later instructions. An optional observer sees each
// instruction before it takes effect and may stop the walk. The stream check supplies such an
// observer, then compares the walk's result and output with the expected image.
enum class form : uint8_t { sd, md, ld, pd, sl, ll, sm, lm, nop, eos, ud };

// The first byte's meaning, eight values a row from 00 to FF, as the
// stream's table lists them: sd, md, ld, pd small, medium, large, previous
// distance; sl, ll small and large literal; sm, lm small and large match;
// nop, eos, ud no operation, end of stream, undefined.
constexpr std::array<const char *, 32> opcode_rows = {
    "sd sd sd sd sd sd eos ld", "sd sd sd sd sd sd nop ld",  // 00 08
    "sd sd sd sd sd sd nop ld", "sd sd sd sd sd sd ud ld",   // 10 18
    "sd sd sd sd sd sd ud ld",  "sd sd sd sd sd sd ud ld",   // 20 28
    "sd sd sd sd sd sd ud ld",  "sd sd sd sd sd sd ud ld",   // 30 38
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // 40 48
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // 50 58
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // 60 68
    "ud ud ud ud ud ud ud ud",  "ud ud ud ud ud ud ud ud",   // 70 78
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // 80 88
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // 90 98
    "md md md md md md md md",  "md md md md md md md md",   // A0 A8
    "md md md md md md md md",  "md md md md md md md md",   // B0 B8
    "sd sd sd sd sd sd pd ld",  "sd sd sd sd sd sd pd ld",   // C0 C8
    "ud ud ud ud ud ud ud ud",  "ud ud ud ud ud ud ud ud",   // D0 D8
    "ll sl sl sl sl sl sl sl",  "sl sl sl sl sl sl sl sl",   // E0 E8
    "lm sm sm sm sm sm sm sm",  "sm sm sm sm sm sm sm sm",   // F0 F8
};

// Expands the text table into one form per byte value. Row 28, column 0 holds "ll", so forms[224],
// opcode E0, becomes a large literal. A word missing from the names would leave its entry at sd,
// the zero value.
std::array<form, 256> read_opcode_rows() {
    static const std::array<std::pair<const char *, form>, 11> names = {{{"sd", form::sd},
                                                                         {"md", form::md},
                                                                         {"ld", form::ld},
                                                                         {"pd", form::pd},
                                                                         {"sl", form::sl},
                                                                         {"ll", form::ll},
                                                                         {"sm", form::sm},
                                                                         {"lm", form::lm},
                                                                         {"nop", form::nop},
                                                                         {"eos", form::eos},
                                                                         {"ud", form::ud}}};
    std::array<form, 256> forms{};
    for (size_t row = 0; row < opcode_rows.size(); ++row) {
        std::istringstream words(opcode_rows[row]);
        std::string word;
        for (size_t col = 0; col < 8 && words >> word; ++col) {
            for (const auto &[name, f] : names) {
                if (word == name) {
                    forms[row * 8 + col] = f;
                }
            }
        }
    }
    return forms;
}

form form_of(uint8_t b) {
    // Built on the first call and only read afterwards; initialisation of a local static is
    // thread-safe.
    static const std::array<form, 256> forms = read_opcode_rows();
    return forms[b];
}

// One instruction as read from its bytes.
struct instruction {
    form f;
    uint32_t head;      // bytes before its literals
    uint32_t literals;  // L
    uint32_t match;     // M, 0 for none
    uint32_t distance;  // D when the instruction carries one
    bool previous;      // the match is at the previous distance
};

uint32_t le16(const uint8_t *p) { return p[0] | (uint32_t{p[1]} << 8); }

// Reads the instruction whose first byte is at p, `left` bytes being left in
// the stream. Returns false when the bytes that give its lengths are
// missing.
bool read_instruction(const uint8_t *p, uint32_t left, instruction *p_ins) {
    // Needs at least one byte at p, which the walk ensures. Each longer form checks `left` before
    // it touches its further bytes, and on a false return from there *p_ins is left unset.
    const uint32_t b = p[0];
    instruction ins{form_of(p[0]), 1, 0, 0, 0, false};
    switch (ins.f) {
        case form::sd:
            ins.head = 2;
            if (left < 2) {
                return false;
            }
            // Bytes 91 20 give 2 literals, a match of 2 + 3 = 5 and a distance of 0x120 = 288.
            ins.literals = b >> 6;
            ins.match = ((b >> 3) & 7) + 3;
            ins.distance = ((b & 7) << 8) | p[1];
            break;
        case form::md:
            ins.head = 3;
            if (left < 3) {
                return false;
            }
            ins.literals = (b >> 3) & 3;
            // The match length is split over the opcode and the low two bits of the 16-bit value.
            // Bytes A9 03 01 give 1 literal, a length of (4 | 3) + 3 = 10 and a distance of 259 >>
            // 2 = 64.
            ins.match = (((b & 7) << 2) | (le16(p + 1) & 3)) + 3;
            ins.distance = le16(p + 1) >> 2;
            break;
        case form::ld:
            ins.head = 3;
            if (left < 3) {
                return false;
            }
            ins.literals = b >> 6;
            ins.match = ((b >> 3) & 7) + 3;
            ins.distance = le16(p + 1);
            break;
        case form::pd:
            ins.literals = b >> 6;
            ins.match = ((b >> 3) & 7) + 3;
            ins.previous = true;
            break;
        case form::sl:
            ins.literals = b & 0x0F;
            break;
        case form::ll:
            ins.head = 2;
            if (left < 2) {
                return false;
            }
            ins.literals = p[1] + 16u;
            break;
        case form::sm:
            ins.match = b & 0x0F;
            ins.previous = true;
            break;
        case form::lm:
            ins.head = 2;
            if (left < 2) {
                return false;
            }
            ins.match = p[1] + 16u;
            ins.previous = true;
            break;
        case form::eos:
            // All eight bytes must be present, but their values are not looked at here; the stream
            // check tests the seven zeros.
            ins.head = 8;
            if (left < 8) {
                return false;
            }
            break;
        case form::nop:
        case form::ud:
            break;
    }
    *p_ins = ins;
    // The subtraction cannot wrap, since `left` covers the head by now. Missing literal bytes
    // count as truncation too, so the walk may copy them without a further check.
    return left - ins.head >= ins.literals;
}

// Called before each instruction is carried out, with the output's length
// then; returning false stops the walk (the observer says why).
using observer = std::function<bool(const instruction &, const uint8_t *p_op, uint32_t out)>;

lzvn_decode_result walk(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src, uint32_t sz_src,
                        const observer &observe) {
    uint32_t in = 0;
    uint32_t out = 0;
    uint32_t previous = 0;
    for (;;) {
        // A stream has to end with its own instruction; running out of bytes between two
        // instructions is truncation, as is an empty stream.
        if (in == sz_src) {
            return {out, in, lzvn_stop::truncated};
        }
        // Tested before the instruction is read and shown to the observer, so an undefined opcode
        // gets its own stop.
        if (form_of(p_src[in]) == form::ud) {
            return {out, in, lzvn_stop::undefined_opcode};
        }
        instruction ins{};
        if (!read_instruction(p_src + in, sz_src - in, &ins)) {
            return {out, in, lzvn_stop::truncated};
        }
        // The stop value is only a filler when the observer refuses; the stream check looks at its
        // message before it looks at the result.
        if (observe && !observe(ins, p_src + in, out)) {
            return {out, in, lzvn_stop::truncated};
        }
        if (ins.f == form::eos) {
            return {out, in + 8, lzvn_stop::end_of_stream};
        }
        const uint32_t dist = ins.previous ? previous : ins.distance;
        // Literals count because they are written before the match: at output 0 with 3 literals,
        // distance 3 is valid and 4 is not. A previous distance still at 0 means no match has set
        // one. The test comes before any copying, so a bad instruction leaves no output, and the
        // 64-bit sum cannot overflow.
        if (ins.match != 0 && (dist == 0 || uint64_t{dist} > uint64_t{out} + ins.literals)) {
            return {out, in, lzvn_stop::bad_distance};
        }
        const uint8_t *p_lit = p_src + in + ins.head;
        for (uint32_t k = 0; k < ins.literals; ++k) {
            // Full is reported only when another byte has to be written, so a stream that fills
            // the buffer exactly can still reach its end instruction. On this stop `out` includes
            // the part already copied, while `in` stays at the start of the instruction.
            if (out == sz_dst) {
                return {out, in, lzvn_stop::output_full};
            }
            p_dst[out++] = p_lit[k];
        }
        for (uint32_t k = 0; k < ins.match; ++k) {
            if (out == sz_dst) {
                return {out, in, lzvn_stop::output_full};
            }
            // Byte by byte, so a match longer than its distance reads what it has just written; a
            // block copy would break such repeats.
            p_dst[out] = p_dst[out - dist];
            ++out;
        }
        // Instructions without a match leave the previous distance as it was.
        if (ins.match != 0) {
            previous = dist;
        }
        in += ins.head + ins.literals;
    }
}

}  // namespace

lzvn_decode_result walk_lzvn(uint8_t *p_dst, uint32_t sz_dst, const uint8_t *p_src,
                             uint32_t sz_src) {
    return walk(p_dst, sz_dst, p_src, sz_src, nullptr);
}

std::string check_lzvn_stream(const bytes &stream, const bytes &image, uint32_t chunk) {
    std::ostringstream problem;
    // Starts at 0 so that the first instruction opens the first chunk and moves the boundary on to
    // `chunk`.
    uint64_t next_boundary = 0;
    bool distance_in_chunk = false;
    const observer observe = [&](const instruction &ins, const uint8_t *p_op, uint32_t out) {
        // Valid because the walk below is given this same stream, so p_op points into its data.
        const auto at = static_cast<size_t>(p_op - stream.data());
        if (ins.f == form::nop) {
            problem << "a no-operation byte at " << at;
            return false;
        }
        if (ins.f == form::eos) {
            for (uint32_t k = 1; k < 8; ++k) {
                if (p_op[k] != 0) {
                    problem << "end of stream at " << at << " with byte " << k << " not zero";
                    return false;
                }
            }
        }
        if (chunk != 0) {
            // A crossing shows up one instruction late. With chunk 100, an instruction that takes
            // the output from 95 to 105 is found when the next one starts at 105. The end
            // instruction passes here as well, so the last data instruction is covered.
            if (out > next_boundary) {
                problem << "the instruction before " << at << " crosses output offset "
                        << next_boundary;
                return false;
            }
            // The reset has to come before the test of `previous`, or the first match in a chunk
            // could rely on the chunk before. The walk itself would accept that, as it keeps its
            // distance across chunks.
            if (out == next_boundary) {
                distance_in_chunk = false;
                next_boundary += chunk;
            }
            if (ins.previous && !distance_in_chunk) {
                problem << "the match at " << at << " (output " << out
                        << ") uses the previous distance of the chunk before";
                return false;
            }
            // Set after the test, so an instruction cannot vouch for itself. Literals alone do not
            // count.
            distance_in_chunk = distance_in_chunk || ins.match != 0;
        }
        return true;
    };
    // Sized to the image exactly: a stream that decodes to more stops as output full, so the later
    // length test only finds output that is too short.
    bytes out(image.size());
    const lzvn_decode_result r = walk(out.data(), static_cast<uint32_t>(out.size()), stream.data(),
                                      static_cast<uint32_t>(stream.size()), observe);
    // The observer's message goes first, because the stop that comes with it would read as
    // truncation.
    if (!problem.str().empty()) {
        return problem.str();
    }
    if (r.stop != lzvn_stop::end_of_stream) {
        problem << "stopped (" << lzvn_stop_name(r.stop) << ") at stream byte " << r.sz_in
                << ", output " << r.sz_out;
        return problem.str();
    }
    // The walk returns at the end instruction, so bytes behind it are left unread and show up only
    // in this count.
    if (r.sz_in != stream.size()) {
        problem << stream.size() - r.sz_in << " bytes after the end of stream";
        return problem.str();
    }
    if (r.sz_out != image.size()) {
        problem << "decodes to " << r.sz_out << " bytes, not " << image.size();
        return problem.str();
    }
    for (size_t k = 0; k < image.size(); ++k) {
        if (out[k] != image[k]) {
            problem << "output byte " << k << " differs from the image";
            return problem.str();
        }
    }
    return "";
}

const char *lzvn_stop_name(lzvn_stop stop) {
    switch (stop) {
        case lzvn_stop::end_of_stream:
            return "end of stream";
        case lzvn_stop::undefined_opcode:
            return "undefined opcode";
        case lzvn_stop::bad_distance:
            return "bad distance";
        case lzvn_stop::truncated:
            return "truncated";
        case lzvn_stop::output_full:
            return "output full";
    }
    // Reached for a value that no case names.
    return "?";
}
