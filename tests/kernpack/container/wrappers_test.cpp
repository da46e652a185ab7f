// SPDX-License-Identifier: MIT
// The walk to the container: every layer the reader accepts, every broken
// or foreign file it refuses with its reason, and every cut of a sound file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_wrappers.h"
#include "wrappers.h"

namespace {

// The first two are CPU types as a universal file stores them. The 64-bit ones carry 0x01000000 on
// top of the base number, so x86_64 is i386's 7 with that bit set. A reader that compared the low
// byte alone would take one for the other.
constexpr uint32_t x86_64 = 0x01000007;
constexpr uint32_t arm64 = 0x0100000C;
constexpr uint32_t i386 = 7;
// The expected slice index for a file with no universal layer. It has to differ from 0, because 0
// is a real answer: the first slice of the table.
constexpr uint32_t none = wrapper_walk::no_slice_chosen;

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Takes `a` by value and appends to that copy, so a shared constant such as `lzss` can be passed
// in and stays as it was.
bytes join(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Walks an exact-sized copy, so a read past the end shows under the
// sanitizer.
wrapper_walk walk(const bytes &file, const char *p_arch = nullptr) {
    // The copy is freed when this function returns. Tests may therefore read only offsets, sizes
    // and bytes held in the result itself, never anything that would point into the file.
    const auto p_copy = std::make_unique<uint8_t[]>(file.size());
    std::copy(file.begin(), file.end(), p_copy.get());
    wrapper_walk result;
    const int found = find_container(p_copy.get(), file.size(), p_arch, &result);
    // Ties the return value to the status on every walk a test makes: 1 when a container was
    // found, 0 for each kind of refusal. Being an EXPECT, it records a mismatch and still hands
    // the result back.
    EXPECT_EQ(found, result.status == wrap_status::container ? 1 : 0);
    return result;
}

// Gives the first place where `part` occurs, so a case must not hold an earlier copy of the same
// bytes. When nothing matches, the check fails and the file's size comes back, which is not a
// usable offset.
uint64_t offset_of(const bytes &file, const bytes &part) {
    const auto at = std::search(file.begin(), file.end(), part.begin(), part.end());
    EXPECT_NE(at, file.end());
    return static_cast<uint64_t>(at - file.begin());
}

// Lists the layers the walk went through, outermost first. Only the first `depth` entries are
// read; the rest of the array says nothing about the file.
std::vector<layer_kind> kinds(const wrapper_walk &w) {
    std::vector<layer_kind> out;
    for (uint32_t i = 0; i < w.depth; ++i) {
        out.push_back(w.layers[i].kind);
    }
    return out;
}

// The tables below count on this one being 400 bytes long: 0x190 is spelled out as the length
// {0x82, 0x01, 0x90}, and slice entries give 400 as a size. Changing its arguments means changing
// those numbers too.
const bytes lzss = small_container("lzss", 16, 16);
const bytes lzvn = small_container("lzvn", 24, 24);

// An IM4P that differs from the helper's defaults in its payload alone: no keybag or compression
// is asked for.
bytes im4p_of(const bytes &payload) { return make_im4p({.payload = payload}); }

// One file the walk must accept, with what it must report. `layers` runs from the outside in and
// is empty for a bare container. `slice` is the table index of the slice taken, or `none`.
// `container` is counted from the start of the whole file, not from the layer that holds it. A
// null `p_arch` asks for no particular architecture.
struct accepted_case {
    const char *name;
    bytes file;
    const char *p_arch;
    std::vector<layer_kind> layers;
    uint32_t slice;
    file_range container;
};

// GoogleTest picks this overload up by argument-dependent lookup when it prints a parameter, so a
// listing shows the case's name and not kilobytes of file bytes.
void PrintTo(const accepted_case &c, std::ostream *p_os) { *p_os << c.name; }

// A universal file and where the container of slice `index` lies in it.
accepted_case universal_case(const char *name, bool wide, const std::vector<slice_part> &slices,
                             const char *p_arch, uint32_t index) {
    // make_universal reports here where it placed each slice, and that entry becomes the expected
    // range as it stands. This holds only when slice `index` is itself the bare container. A slice
    // with a wrapper inside needs its range worked out separately, as the im4p-in-a-slice case
    // does.
    std::vector<slice_entry> entries;
    bytes file = make_universal(wide, slices, &entries);
    return {name,   file,
            p_arch, {layer_kind::universal},
            index,  {entries[index].offset, entries[index].size}};
}

// The expected size is that of `container`, not of the payload around it. A payload with more
// bytes behind the container must therefore still give the container's own end.
accepted_case im4p_case(const char *name, const bytes &file, const bytes &container) {
    return {name,    file,
            nullptr, {layer_kind::im4p},
            none,    {offset_of(file, container), container.size()}};
}

// Builds the accepted rows. Files whose expected range has to be searched for are made first, so
// that the same bytes serve as input and as the place to search.
std::vector<accepted_case> accepted_cases() {
    // Neither a container nor a wrapper. As the first slice, it makes a walk without an
    // architecture move on to slice 1.
    const bytes other = text("not a kernel, just some bytes");
    const bytes with_second_image = join(lzss, text("a second small image"));
    bytes long_lengths = der_raw(0x30, {0x84, 0, 0, 0, 0}, {});
    {
        // Every long form of a length: 81, 82 and 84 bytes of it.
        bytes content =
            join(der_raw(0x16, {0x81, 4}, text("IM4P")), der_raw(0x16, {0x82, 0, 4}, text("krnl")));
        content = join(content, der_raw(0x16, {0x84, 0, 0, 0, 1}, text("d")));
        // 0x0190 is 400, the size of `lzss`. The length is written by hand, so it does not follow
        // if the container's size changes.
        content = join(content, der_raw(0x04, {0x82, 0x01, 0x90}, lzss));
        // The content is 7 + 8 + 7 + 404 = 426 bytes, or 0x01AA, so the length bytes come out as
        // 84 00 00 01 AA. The fixed 0x01 and the subtraction of 256 are right only while the
        // content stays between 256 and 511 bytes.
        long_lengths =
            der_raw(0x30, {0x84, 0, 0, 0x01, static_cast<uint8_t>(content.size() - 256)}, content);
    }
    const bytes in_slice = im4p_of(lzvn);
    std::vector<slice_entry> entries;
    // Slice 0 is a bare container that a walk ignoring "arm64" would settle for. The expected
    // slice 1 and the extra im4p layer show that the request was followed into the wrapped slice.
    const bytes universal_im4p =
        make_universal(false, {{x86_64, 3, 12, lzss}, {arm64, 0, 14, in_slice}}, &entries);
    const bytes img4 = make_img4(im4p_of(lzss), true);
    // The rows fix how a slice is chosen. With no architecture, the first slice in table order
    // that holds a container wins. With one, the subtype counts too: "x86_64h" passes over subtype
    // 3 for 8, and "arm64e" matches 0x80000002 despite its top bit. On a bare container the
    // request changes nothing. The 17-byte "complzss 40 bytes" row shows that the opening bytes
    // are enough to be accepted; its range is then the whole payload, while a container followed
    // by a second image ends at its own 400 bytes.
    return {
        {"bare_lzss", lzss, nullptr, {}, none, {0, lzss.size()}},
        {"bare_lzvn", lzvn, nullptr, {}, none, {0, lzvn.size()}},
        {"bare_with_an_arch_asked", lzss, "arm64", {}, none, {0, lzss.size()}},
        universal_case("universal_32_one_slice", false, {{x86_64, 3, 12, lzss}}, nullptr, 0),
        universal_case("universal_64_first_of_two", true,
                       {{arm64, 0, 14, lzvn}, {x86_64, 3, 12, lzss}}, nullptr, 0),
        universal_case("universal_first_slice_holding_one", false,
                       {{i386, 3, 12, other}, {x86_64, 3, 12, lzss}}, nullptr, 1),
        universal_case("universal_arch_x86_64", true, {{arm64, 0, 14, lzvn}, {x86_64, 3, 12, lzss}},
                       "x86_64", 1),
        universal_case("universal_arch_x86_64h_not_x86_64", false,
                       {{x86_64, 3, 12, lzss}, {x86_64, 8, 12, lzvn}}, "x86_64h", 1),
        universal_case("universal_arch_arm64e_with_capability_bits", true,
                       {{arm64, 0, 14, lzss}, {arm64, 0x80000002, 14, lzvn}}, "arm64e", 1),
        universal_case("universal_arch_i386", false, {{x86_64, 3, 12, lzss}, {i386, 3, 0, lzvn}},
                       "i386", 1),
        universal_case("universal_slice_without_alignment", false, {{i386, 3, 0, lzss}}, nullptr,
                       0),
        {"universal_slice_holding_an_im4p",
         universal_im4p,
         "arm64",
         {layer_kind::universal, layer_kind::im4p},
         1,
         {offset_of(universal_im4p, lzvn), lzvn.size()}},
        im4p_case("im4p_payload_the_container", im4p_of(lzss), lzss),
        im4p_case("im4p_lzvn", im4p_of(lzvn), lzvn),
        im4p_case("im4p_container_then_a_second_image", im4p_of(with_second_image), lzss),
        im4p_case("im4p_payload_shorter_than_a_header", im4p_of(text("complzss 40 bytes")),
                  text("complzss 40 bytes")),
        im4p_case(
            "im4p_compression_declared",
            make_im4p({.payload = lzss, .has_compression = true, .compression_size = 0x1234567890}),
            lzss),
        im4p_case("im4p_elements_after_the_known_ones",
                  make_im4p({.payload = lzss, .more = {der_ia5("later"), {0x05, 0x00}}}), lzss),
        im4p_case("im4p_every_long_length_form", long_lengths, lzss),
        im4p_case("im4p_followed_by_other_bytes", join(im4p_of(lzss), text("trailer")), lzss),
        {"img4_with_manifest",
         img4,
         nullptr,
         {layer_kind::img4, layer_kind::im4p},
         none,
         {offset_of(img4, lzss), lzss.size()}},
        {"img4_without_manifest",
         make_img4(im4p_of(lzvn), false),
         nullptr,
         {layer_kind::img4, layer_kind::im4p},
         none,
         {offset_of(make_img4(im4p_of(lzvn), false), lzvn), lzvn.size()}},
    };
}

// Runs both tests below on each accepted row: once on the whole file, then on its prefixes.
class AcceptedFile : public ::testing::TestWithParam<accepted_case> {};

TEST_P(AcceptedFile, FindsTheContainerThroughEachLayer) {
    const accepted_case &c = GetParam();
    const wrapper_walk w = walk(c.file, c.p_arch);
    // Stops here on a wrong status, since the layers and ranges checked next mean something only
    // after a successful walk.
    ASSERT_EQ(w.status, wrap_status::container);
    EXPECT_EQ(kinds(w), c.layers);
    EXPECT_EQ(w.slice, c.slice);
    EXPECT_EQ(w.container.offset, c.container.offset);
    EXPECT_EQ(w.container.size, c.container.size);
    // Each layer lies inside the one around it, and the container inside all.
    file_range outer = {0, c.file.size()};
    for (uint32_t i = 0; i < w.depth; ++i) {
        const file_range r = w.layers[i].range;
        // Equal bounds are allowed because a wrapper may fill what surrounds it. An IMG4 that is
        // the entire file has the file's own range.
        EXPECT_GE(r.offset, outer.offset);
        EXPECT_LE(r.offset + r.size, outer.offset + outer.size);
        outer = r;
    }
    EXPECT_GE(w.container.offset, outer.offset);
    EXPECT_LE(w.container.offset + w.container.size, outer.offset + outer.size);
}

// Every cut of a sound file is refused or read inside the cut; the sanitizer
// catches any read past it.
TEST_P(AcceptedFile, EveryCutStaysInsideTheCut) {
    const accepted_case &c = GetParam();
    // Starts at the empty file and stops one byte short of the whole, which the test above covers.
    // Each row costs one copy and one walk per byte of file, and a slice aligned to 2^14 already
    // puts 16384 bytes in front of it, so large rows slow this test down quickly.
    for (size_t n = 0; n < c.file.size(); ++n) {
        const bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(n));
        const wrapper_walk w = walk(cut, c.p_arch);
        // A cut file may still be accepted. Taking the 7 bytes of "trailer" off the
        // im4p_followed_by_other_bytes row leaves exactly the im4p_payload_the_container file.
        // What must hold then is that the reported range ends within the n bytes given.
        if (w.status == wrap_status::container) {
            EXPECT_LE(w.container.offset + w.container.size, n) << "cut at " << n;
        }
    }
}

// The lambda turns the row's name into the end of the test name, as in
// Layers/AcceptedFile.EveryCutStaysInsideTheCut/bare_lzss. GoogleTest accepts only letters, digits
// and underscores there, and each name must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Layers, AcceptedFile, ::testing::ValuesIn(accepted_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// One file the walk must refuse. `layers` holds those entered before the refusal, including the
// one found broken: an IM4P with a bad type gives {P}, but an IMG4 whose inner element is no IM4P
// gives only {G}. `field`, `fault` and `slice` are compared for malformed files only, and `found`
// for other_format only, so other rows leave them at their defaults.
struct refused_case {
    const char *name;
    bytes file;
    const char *p_arch;
    wrap_status status;
    std::vector<layer_kind> layers;
    wrap_field field = wrap_field::none;
    wrap_fault fault = wrap_fault::none;
    uint32_t slice = 0;  // for the slice fields
    bytes found = {};    // for other_format
};

void PrintTo(const refused_case &c, std::ostream *p_os) { *p_os << c.name; }

// Class files open with the same CA FE BA BE as a 32-bit universal file, and the next four bytes,
// read as a slice count, give the major version: 45 or 52 here. The rows draw the line between the
// two: 44 is still judged as a universal table, 45 is not. The 64-bit form has its own magic, so
// there a count of 45 stays a universal file with too many slices.
bytes java_class(uint16_t major) {
    return {0xCA,
            0xFE,
            0xBA,
            0xBE,
            0x00,
            0x00,
            static_cast<uint8_t>(major >> 8),
            static_cast<uint8_t>(major),
            0x00,
            0x10,
            0x0A,
            0x00,
            0x03,
            0x00,
            0x0D};
}

// A universal file whose table is written as given, the container after it.
bytes universal_with(bool wide, uint32_t count, const std::vector<slice_entry> &entries) {
    // `count` goes into the header as given and need not match `entries`, which is how a table can
    // claim more slices than it has. The container always sits at 0x1000, so the file ends at 4096
    // + 400 = 4496 whatever the entries say.
    bytes file = universal_table(wide, count, entries);
    put_at(file, 0x1000, lzss);
    return file;
}

// Only the range varies between the broken tables. The alignment stays at 2^12 even for offsets
// such as 27 or 0x1000 + 399, and the reason expected for those is still the overlap.
slice_entry at(uint64_t offset, uint64_t size) { return {x86_64, 3, offset, size, 12, 0}; }

// An IM4P whose element `index` (0 the name, 3 the payload) is replaced, or
// added when it is the next one.
bytes im4p_with(size_t index, const bytes &element, const im4p_parts &parts = {.payload = lzss}) {
    std::vector<bytes> elements = im4p_elements(parts);
    // Grows the list by one when `index` is the next free place and leaves it alone otherwise.
    // With the default parts, index 4 adds an element after the payload; with has_keybag set, the
    // same index replaces the keybag. An index further out would leave empty elements in between.
    elements.resize(std::max(elements.size(), index + 1));
    elements[index] = element;
    return der_sequence(elements);
}

constexpr auto U = layer_kind::universal;
constexpr auto G = layer_kind::img4;
constexpr auto P = layer_kind::im4p;

// Builds the refused rows, each with the one reason the walk must give. Where a file could be
// refused on two grounds, the row settles which comes first: a keybag is reported as encrypted
// even when the payload opens with bvx2.
std::vector<refused_case> refused_cases() {
    using s = wrap_status;
    using f = wrap_field;
    using e = wrap_fault;
    // One past the last byte of a universal_with file, 4496. A slice at big + 1 is refused even
    // with size 0, so the offset has to be checked on its own and not only the end.
    const uint64_t big = 0x1000 + lzss.size();
    // The payload's length, 8 bytes past what the sequence holds.
    bytes payload_past_sequence = im4p_of(lzss);
    // Drops the payload's last 8 bytes. Its own length still says 400, but only 392 are left.
    payload_past_sequence.resize(payload_past_sequence.size() - 8);
    // Byte 3 is the low byte of the sequence's length, after the tag, 0x82 and the high byte.
    // Lowering it by 8 makes the sequence end where its data now ends. There is no borrow from the
    // high byte, so the low byte must be at least 8.
    payload_past_sequence[3] = static_cast<uint8_t>(payload_past_sequence[3] - 8);
    // Puts 8 bytes back behind the sequence, so the payload's 400 bytes fit in the file again but
    // not in the sequence. A reader that checked the length against the file alone would accept
    // this.
    payload_past_sequence = join(payload_past_sequence, bytes(8, 0));
    // In slice_end_wraps, 0x1000 + 0xFFFFFFFFFFFFF000 is 0 in 64 bits, so a check that adds offset
    // and size would let it through. slice_over_the_table starts at byte 27, the last of the 8 +
    // 20 bytes of a one-entry table. The last two rows hold the same encrypted slice: with no
    // architecture named, the walk passes over it and reports not_container with only {U}; once
    // "arm64" is named, its own reason and layer come through.
    return {
        {"empty_file", {}, nullptr, s::not_container, {}},
        {"plain_text", text("hello, world"), nullptr, s::not_container, {}},
        {"container_of_another_type", small_container("zzzz"), nullptr, s::not_container, {}},
        {"java_class_file", java_class(52), nullptr, s::not_container, {}},
        {"java_class_file_oldest_version", java_class(45), nullptr, s::not_container, {}},
        {"universal_magic_alone",
         {0xCA, 0xFE, 0xBA, 0xBE},
         nullptr,
         s::malformed,
         {U},
         f::universal_count,
         e::past_end},
        {"universal_no_slices",
         universal_with(false, 0, {}),
         nullptr,
         s::malformed,
         {U},
         f::universal_count,
         e::count_zero},
        {"universal_44_slices_table_past_end",
         universal_table(false, 44, {at(0x1000, 400)}),
         nullptr,
         s::malformed,
         {U},
         f::universal_count,
         e::count_too_large},
        {"universal_64_45_slices",
         universal_with(true, 45, std::vector<slice_entry>(45)),
         nullptr,
         s::malformed,
         {U},
         f::universal_count,
         e::count_too_large},
        {"universal_one_entry_short",
         universal_table(false, 2, {at(0x1000, 400)}),
         nullptr,
         s::malformed,
         {U},
         f::universal_count,
         e::count_too_large},
        {"slice_offset_past_end",
         universal_with(false, 1, {at(big + 1, 0)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_range,
         e::past_end},
        {"slice_one_byte_past_end",
         universal_with(false, 1, {at(0x1000, lzss.size() + 1)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_range,
         e::past_end},
        {"slice_end_wraps",
         universal_with(true, 2, {at(0x1000, 400), at(0x1000, ~0xFFFull)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_range,
         e::past_end,
         1},
        {"slices_overlapping",
         universal_with(false, 2, {at(0x1000, 400), at(0x1000 + 399, 1)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_overlap,
         e::overlap,
         1},
        {"slice_same_range_twice",
         universal_with(true, 2, {at(0x1000, 400), at(0x1000, 400)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_overlap,
         e::overlap,
         1},
        {"slice_over_the_table",
         universal_with(false, 1, {at(27, 1)}),
         nullptr,
         s::malformed,
         {U},
         f::slice_overlap,
         e::overlap},
        {"universal_no_slice_holds_a_container",
         make_universal(false, {{i386, 3, 12, text("data")}, {arm64, 0, 12, text("more")}}),
         nullptr,
         s::not_container,
         {U}},
        {"universal_no_slice_of_that_arch",
         make_universal(true, {{x86_64, 3, 12, lzss}, {arm64, 2, 14, lzvn}}),
         "arm64",
         s::no_such_arch,
         {U}},
        {"universal_arch_not_a_name",
         make_universal(false, {{x86_64, 3, 12, lzss}}),
         "x86-64",
         s::no_such_arch,
         {U}},
        {"universal_arch_slice_holds_no_container",
         make_universal(false, {{x86_64, 3, 12, lzss}, {arm64, 0, 12, text("data")}}),
         "arm64",
         s::not_container,
         {U}},
        {"im4p_sequence_past_end",
         der_raw(0x30, {0x7F}, der_ia5("IM4P")),
         nullptr,
         s::malformed,
         {P},
         f::im4p_sequence,
         e::past_end},
        {"im4p_sequence_indefinite",
         der_raw(0x30, {0x80}, im4p_elements({.payload = lzss})[0]),
         nullptr,
         s::malformed,
         {P},
         f::im4p_sequence,
         e::indefinite_length},
        {"im4p_sequence_five_length_bytes",
         der_raw(0x30, {0x85, 0, 0, 0, 0, 6}, der_ia5("IM4P")),
         nullptr,
         s::malformed,
         {P},
         f::im4p_sequence,
         e::long_length},
        {"im4p_sequence_length_bytes_past_end", {0x30, 0x84, 0x00}, nullptr, s::not_container, {}},
        {"im4p_type_not_ia5",
         im4p_with(1, der(0x0C, text("krnl"))),
         nullptr,
         s::malformed,
         {P},
         f::im4p_type,
         e::wrong_tag},
        {"im4p_description_indefinite",
         im4p_with(2, der_raw(0x16, {0x80}, text("x"))),
         nullptr,
         s::malformed,
         {P},
         f::im4p_description,
         e::indefinite_length},
        {"im4p_payload_missing",
         der_sequence({der_ia5("IM4P"), der_ia5("krnl"), der_ia5("d")}),
         nullptr,
         s::malformed,
         {P},
         f::im4p_payload,
         e::past_end},
        {"im4p_payload_length_past_end",
         im4p_with(3, der_raw(0x04, {0x84, 0xFF, 0, 0, 0}, lzss)),
         nullptr,
         s::malformed,
         {P},
         f::im4p_payload,
         e::past_end},
        {"im4p_payload_past_its_sequence",
         payload_past_sequence,
         nullptr,
         s::malformed,
         {P},
         f::im4p_payload,
         e::past_end},
        {"im4p_payload_five_length_bytes",
         im4p_with(3, der_raw(0x04, {0x85, 0, 0, 0, 0x01, 0x90}, lzss)),
         nullptr,
         s::malformed,
         {P},
         f::im4p_payload,
         e::long_length},
        {"im4p_keybag_encrypted",
         make_im4p({.payload = lzss, .has_keybag = true}),
         nullptr,
         s::encrypted,
         {P}},
        {"im4p_keybag_before_a_compression",
         make_im4p({.payload = text("bvx2...."), .has_keybag = true, .has_compression = true}),
         nullptr,
         s::encrypted,
         {P}},
        {"im4p_keybag_indefinite",
         im4p_with(4, der_raw(0x04, {0x80}, {}), {.payload = lzss, .has_keybag = true}),
         nullptr,
         s::malformed,
         {P},
         f::im4p_keybag,
         e::indefinite_length},
        {"im4p_compression_negative",
         im4p_with(4, der_sequence({der(0x02, {0x80}), der_integer(5)})),
         nullptr,
         s::malformed,
         {P},
         f::im4p_compression,
         e::bad_integer},
        {"im4p_compression_wider_than_64_bits",
         im4p_with(4, der_sequence({der_integer(1), der(0x02, {1, 0, 0, 0, 0, 0, 0, 0, 0})})),
         nullptr,
         s::malformed,
         {P},
         f::im4p_compression,
         e::bad_integer},
        {"im4p_compression_empty_integer",
         im4p_with(4, der_sequence({der(0x02, {})})),
         nullptr,
         s::malformed,
         {P},
         f::im4p_compression,
         e::bad_integer},
        {"im4p_compression_one_integer",
         im4p_with(4, der_sequence({der_integer(1)})),
         nullptr,
         s::malformed,
         {P},
         f::im4p_compression,
         e::past_end},
        {"im4p_payload_bvx2",
         im4p_of(text("bvx2 and a block")),
         nullptr,
         s::other_format,
         {P},
         f::none,
         e::none,
         0,
         text("bvx2")},
        {"im4p_payload_two_bytes",
         im4p_of(text("bv")),
         nullptr,
         s::other_format,
         {P},
         f::none,
         e::none,
         0,
         text("bv")},
        {"im4p_payload_empty", im4p_of({}), nullptr, s::other_format, {P}},
        {"img4_im4p_not_an_im4p",
         make_img4(der_sequence({der_ia5("IM4R")}), false),
         nullptr,
         s::malformed,
         {G},
         f::img4_im4p,
         e::wrong_tag},
        {"img4_im4p_not_a_sequence",
         make_img4(der_ia5("IM4P"), false),
         nullptr,
         s::malformed,
         {G},
         f::img4_im4p,
         e::wrong_tag},
        {"img4_manifest_past_end",
         [] {
             bytes file = make_img4(im4p_of(lzss), true);
             // Two bytes follow this length, so 0x7F, the largest one-byte length, claims 127
             // where 2 remain. The position counted from the end depends on the default manifest
             // keeping its size.
             file[file.size() - 3] = 0x7F;  // the [0] element's length
             return file;
         }(),
         nullptr,
         s::malformed,
         {G},
         f::img4_manifest,
         e::past_end},
        {"img4_im4p_broken",
         make_img4(im4p_with(1, der(0x04, text("krnl"))), false),
         nullptr,
         s::malformed,
         {G, P},
         f::im4p_type,
         e::wrong_tag},
        {"img4_im4p_payload_bvx2",
         make_img4(im4p_of(text("bvx2xyz")), true),
         nullptr,
         s::other_format,
         {G, P},
         f::none,
         e::none,
         0,
         text("bvx2")},
        {"universal_slice_im4p_encrypted",
         make_universal(false, {{arm64, 0, 14, make_im4p({.payload = lzss, .has_keybag = true})}}),
         nullptr,
         s::not_container,
         {U}},
        {"universal_slice_im4p_encrypted_by_arch",
         make_universal(false, {{arm64, 0, 14, make_im4p({.payload = lzss, .has_keybag = true})}}),
         "arm64",
         s::encrypted,
         {U, P}},
    };
}

// Runs the test below on each refused row.
class RefusedFile : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedFile, GivesItsOneReason) {
    const refused_case &c = GetParam();
    const wrapper_walk w = walk(c.file, c.p_arch);
    // A wrong status ends the test here, because the status decides which of the details below
    // apply.
    ASSERT_EQ(w.status, c.status);
    EXPECT_EQ(kinds(w), c.layers);
    if (c.status == wrap_status::malformed) {
        EXPECT_EQ(w.malformed.field, c.field) << wrap_field_name(w.malformed.field);
        EXPECT_EQ(w.malformed.fault, c.fault) << wrap_fault_name(w.malformed.fault);
        // Compared for each malformed file, not just for slice faults. Rows about other fields
        // expect 0, so the walk has to leave the index at 0 there.
        EXPECT_EQ(w.malformed.slice, c.slice);
        // The offset may equal the file's size, since a field can be missing right at the end.
        EXPECT_LE(w.malformed.offset, c.file.size());
    }
    if (c.status == wrap_status::other_format) {
        // Only the first sz_found bytes count. A payload shorter than four bytes gives what it
        // has: "bv" gives two and an empty payload none.
        EXPECT_EQ(bytes(w.found.begin(), w.found.begin() + w.sz_found), c.found);
    }
}

INSTANTIATE_TEST_SUITE_P(Wrappers, RefusedFile, ::testing::ValuesIn(refused_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads a range the walk reported as text. `file` must be the same bytes that were walked, and the
// range must lie inside it, as nothing is checked here.
std::string text_at(const bytes &file, file_range r) {
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(r.offset),
                       file.begin() + static_cast<std::ptrdiff_t>(r.offset + r.size));
}

TEST(WrapperFields, UniversalTableAsStored) {
    // The first entry points to 0x4000 and the second to 0x1000, so the table is not in file
    // order. The result must keep the order of the table, the subtype's top bit and the reserved
    // word, none of which may be tidied up on reading.
    const bytes file = universal_table(
        true, 2,
        {{arm64, 0x80000002, 0x4000, 400, 14, 0xAABBCCDD}, {x86_64, 3, 0x1000, 24, 12, 0}});
    bytes whole = file;
    // 24 bytes that are no container, so slice 1 is a valid range whose holds_container stays 0.
    put_at(whole, 0x1000, bytes(24, 0x5A));
    put_at(whole, 0x4000, lzss);
    const wrapper_walk w = walk(whole);
    ASSERT_EQ(w.status, wrap_status::container);
    const universal_fields &u = w.universal;
    EXPECT_EQ(u.wide, 1);
    ASSERT_EQ(u.count, 2u);
    EXPECT_EQ(u.slices[0].cpu_type, arm64);
    EXPECT_EQ(u.slices[0].cpu_subtype, 0x80000002u);
    EXPECT_EQ(u.slices[0].offset, 0x4000u);
    EXPECT_EQ(u.slices[0].size, 400u);
    EXPECT_EQ(u.slices[0].align, 14u);
    EXPECT_EQ(u.slices[0].reserved, 0xAABBCCDDu);
    EXPECT_EQ(u.slices[0].holds_container, 1);
    EXPECT_EQ(u.slices[1].offset, 0x1000u);
    EXPECT_EQ(u.slices[1].holds_container, 0);
    // Slice 0 is chosen for its place in the table, although slice 1 lies earlier in the file.
    EXPECT_EQ(w.slice, 0u);
}

// A listing shows an IM4P's fields also when its payload is refused.
TEST(WrapperFields, Im4pFieldsEvenWhenEncrypted) {
    // The payload is 400 + 6 bytes, so its size, the container's size and the count left after the
    // container are three different numbers, and mixing them up shows.
    const bytes payload = join(lzss, text("second"));
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const bytes file = make_img4(make_im4p({.type = "krnl",
                                                .description = "KernelCache-1234.5.6",
                                                .payload = payload,
                                                .has_keybag = encrypted,
                                                .keybag = text("keys"),
                                                .has_compression = true,
                                                .compression_algorithm = 1,
                                                .compression_size = 0xABCDEF}),
                                     true, text("manifest"));
        const wrapper_walk w = walk(file);
        // An EXPECT and not an ASSERT, so that the fields are still compared if the status is
        // wrong. From here on both passes expect the same values, apart from the keybag.
        EXPECT_EQ(w.status, encrypted ? wrap_status::encrypted : wrap_status::container);
        const im4p_fields &m = w.im4p;
        EXPECT_EQ(text_at(file, m.type), "krnl");
        EXPECT_EQ(text_at(file, m.description), "KernelCache-1234.5.6");
        EXPECT_EQ(m.payload.offset, offset_of(file, payload));
        EXPECT_EQ(m.payload.size, payload.size());
        EXPECT_EQ(m.has_keybag, encrypted ? 1 : 0);
        if (encrypted) {
            EXPECT_EQ(text_at(file, m.keybag), "keys");
        }
        // The compression element follows the keybag, so it is known for an encrypted file only if
        // the walk reads on to the end of the IM4P before it refuses.
        EXPECT_EQ(m.has_compression, 1);
        EXPECT_EQ(m.compression_algorithm, 1u);
        EXPECT_EQ(m.compression_size, 0xABCDEFu);
        // Expected in the encrypted pass too: the container at the start of the payload is
        // measured before the keybag leads to the refusal.
        EXPECT_EQ(m.container.size, lzss.size());
        EXPECT_EQ(m.sz_after_container, 6u);
        EXPECT_EQ(w.img4.has_manifest, 1);
        EXPECT_EQ(text_at(file, w.img4.manifest), "manifest");
        // The same IM4P is reported twice, as the second layer and as a field of the IMG4, and
        // both must start at the same byte.
        EXPECT_EQ(w.layers[1].range.offset, w.img4.im4p.offset);
        EXPECT_EQ(w.layers[0].range.size, file.size());
    }
}

}  // namespace
