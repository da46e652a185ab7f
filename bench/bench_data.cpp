// SPDX-License-Identifier: MIT
#include "bench_data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Regular files below the roots, symlinks skipped, sorted by path so the
// data is the same on every run on the same machine.
std::vector<fs::path> sorted_files(const std::vector<std::string> &roots) {
    std::vector<fs::path> paths;
    for (const std::string &root : roots) {
        // A root that is missing or fails part way sets `ec`, which ends the walk of that root
        // only: the files already found stay, and the next root starts with a fresh code.
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // is_regular_file() follows links, so a link to a regular file passes it; the second
            // test is what keeps such a file from being counted twice.
            if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
                paths.push_back(it->path());
            }
        }
    }
    // Directory iteration order is unspecified, and gather() stops once it has enough bytes, so
    // the order decides which files get in.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A file that cannot be opened gives an empty vector, with no error reported.
std::vector<uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

bool is_elf(const std::vector<uint8_t> &bytes) {
    // The size test comes first so that a file shorter than four bytes is never indexed past its
    // end.
    return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
           bytes[3] == 'F';
}

bool is_compressed_name(const fs::path &path) {
    // Only the last extension counts, dot included, and case matters: "a.tar.gz" gives ".gz" and
    // matches, "A.GZ" does not.
    const std::string ext = path.extension().string();
    return ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".zst" || ext == ".png" ||
           ext == ".jpg" || ext == ".gif" || ext == ".pdf";
}

// Appends whole files that `keep` accepts until `size` bytes are gathered.
template <typename keep_fn>
std::vector<uint8_t> gather(const std::vector<std::string> &roots, uint32_t size, keep_fn keep) {
    std::vector<uint8_t> out;
    out.reserve(size);
    for (const fs::path &path : sorted_files(roots)) {
        if (out.size() >= size) {
            break;
        }
        const std::vector<uint8_t> bytes = read_file(path);
        if (keep(path, bytes)) {
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    // The last file may overshoot: with `size` 10 and files of 6 and 7 bytes, `out` grows to 13
    // and is cut to 10. When the roots run out first, the result stays shorter than `size`.
    if (out.size() > size) {
        out.resize(size);
    }
    return out;
}

}  // namespace

data_set make_elf_image(uint32_t size) {
    return {
        "elf", "ELF files under /usr/lib and /usr/bin, sorted paths",
        gather({"/usr/bin", "/usr/lib"}, size,
               [](const fs::path &, const std::vector<uint8_t> &bytes) { return is_elf(bytes); })};
}

data_set make_doc_text(uint32_t size) {
    return {
        "text", "uncompressed files under /usr/share/doc, sorted paths",
        gather({"/usr/share/doc"}, size, [](const fs::path &path, const std::vector<uint8_t> &) {
            return !is_compressed_name(path);
        })};
}

data_set make_zeros(uint32_t size) {
    return {"zeros", "zero bytes", std::vector<uint8_t>(size, 0)};
}

data_set make_random(uint32_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937_64 rng(0x6B65726E7061636BULL);
    for (uint8_t &b : bytes) {
        // One draw per byte, of which the top 8 bits are kept.
        b = static_cast<uint8_t>(rng() >> 56);
    }
    return {"random", "mt19937_64, fixed seed", bytes};
}

data_set make_counters(uint32_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t n = i / 4;
        // Byte 0 of each counter is the highest. Bytes 1024 to 1027 belong to n = 256: i = 1026
        // shifts by 8 and gives 1, the other three give 0. A size that is no multiple of 4 cuts
        // the last counter short.
        bytes[i] = static_cast<uint8_t>(n >> (8 * (3 - i % 4)));
    }
    return {"counters", "4-byte big-endian counters 0, 1, 2, ...", bytes};
}

data_set load_file_set(const std::string &name, const std::string &path) {
    return {name, path, read_file(path)};
}
