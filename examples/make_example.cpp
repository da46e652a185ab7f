// SPDX-License-Identifier: MIT
// Builds examples/demo.prelink by hand: an LZSS stream of literals and
// back-references, behind a 384-byte container header. It needs nothing but
// the standard library, so the example never depends on the decoder it
// demonstrates.
//
//   make_example demo.prelink demo.txt
//
// writes the container and the text it decodes to.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t window_size = 4096;
// The first output byte lands at this window position.
constexpr uint32_t first_position = 4078;
constexpr uint32_t longest_match = 18;
constexpr uint32_t shortest_match = 3;

// The stream being written, grouped eight items to a flag byte, and the text
// it decodes to.
struct stream_writer {
    bytes stream;
    std::string text;
    size_t flag_at = 0;
    int items_in_group = 8;
};

void start_item(stream_writer *p_w, bool literal) {
    if (p_w->items_in_group == 8) {
        p_w->flag_at = p_w->stream.size();
        p_w->stream.push_back(0);
        p_w->items_in_group = 0;
    }
    if (literal) {
        p_w->stream[p_w->flag_at] |= static_cast<uint8_t>(1u << p_w->items_in_group);
    }
    ++p_w->items_in_group;
}

void literal(stream_writer *p_w, const std::string &s) {
    for (const char c : s) {
        start_item(p_w, true);
        p_w->stream.push_back(static_cast<uint8_t>(c));
        p_w->text += c;
    }
}

// One match item reading `len` bytes from absolute window position `pos`.
// `source` gives the bytes it copies, for the text.
void match_at(stream_writer *p_w, uint32_t pos, uint32_t len, const std::string &source) {
    start_item(p_w, false);
    p_w->stream.push_back(static_cast<uint8_t>(pos & 0xFF));
    p_w->stream.push_back(static_cast<uint8_t>(((pos >> 4) & 0xF0) | (len - shortest_match)));
    p_w->text += source;
}

// Repeats the `total` bytes that start `distance` bytes back, in matches of
// at most 18 bytes; a copy may overlap the bytes it is producing.
void repeat(stream_writer *p_w, size_t distance, size_t total) {
    while (total > 0) {
        size_t len = total < longest_match ? total : longest_match;
        if (total - len > 0 && total - len < shortest_match) {
            len = total - shortest_match;
        }
        const size_t from = p_w->text.size() - distance;
        std::string source;
        for (size_t k = 0; k < len; ++k) {
            source += (p_w->text + source)[from + k];
        }
        match_at(p_w, static_cast<uint32_t>((first_position + from) % window_size),
                 static_cast<uint32_t>(len), source);
        total -= len;
    }
}

// Runs of spaces come free from the window's initial content. Output
// overwrites the window from position 4078 on, wrapping to 0, so the spaces
// just before 4078 are the last to go (after 4060 bytes of output).
void spaces(stream_writer *p_w, uint32_t len) {
    match_at(p_w, first_position - longest_match, len, std::string(len, ' '));
}

stream_writer demo_stream() {
    stream_writer w;
    literal(&w, "kernpack demo image\n=");
    repeat(&w, 1, 18);
    literal(&w,
            "\n\nThis image was packed by hand: literal bytes, and matches that\n"
            "copy earlier bytes out of a 4096-byte window.\n\n");
    literal(&w, "copy ");
    repeat(&w, 5, 44);
    literal(&w, "\n");
    spaces(&w, 18);
    literal(&w, "<- eighteen spaces, straight from the window\n");
    const std::string cheap =
        "The window starts filled with spaces, so runs of spaces are cheap.\n";
    literal(&w, cheap);
    repeat(&w, cheap.size(), cheap.size());
    literal(&w, "A match may overlap its own output: Z");
    repeat(&w, 1, 17);
    literal(&w, "\n");
    return w;
}

uint32_t adler32_of(const std::string &text) {
    uint32_t low = 1;
    uint32_t high = 0;
    for (const char c : text) {
        low = (low + static_cast<uint8_t>(c)) % 65521;
        high = (high + low) % 65521;
    }
    return (high << 16) | low;
}

void put_be32(bytes *p_out, uint32_t val) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        p_out->push_back(static_cast<uint8_t>(val >> shift));
    }
}

bytes container_of(const stream_writer &w) {
    bytes out = {'c', 'o', 'm', 'p', 'l', 'z', 's', 's'};
    put_be32(&out, adler32_of(w.text));
    put_be32(&out, static_cast<uint32_t>(w.text.size()));
    put_be32(&out, static_cast<uint32_t>(w.stream.size()));
    out.resize(200, 0);  // reserved_1 and reserved_2
    const std::string name = "demo_image";
    out.insert(out.end(), name.begin(), name.end());
    out.resize(384, 0);
    out.insert(out.end(), w.stream.begin(), w.stream.end());
    return out;
}

bool write_whole(const char *path, const void *p_data, size_t size) {
    FILE *p_file = std::fopen(path, "wb");
    if (p_file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(p_data, 1, size, p_file) == size;
    return (std::fclose(p_file) == 0) && written;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s container_out text_out\n", argv[0]);
        return 1;
    }
    const stream_writer w = demo_stream();
    const bytes container = container_of(w);
    if (!write_whole(argv[1], container.data(), container.size()) ||
        !write_whole(argv[2], w.text.data(), w.text.size())) {
        std::fprintf(stderr, "%s: cannot write the example\n", argv[0]);
        return 1;
    }
    return 0;
}
