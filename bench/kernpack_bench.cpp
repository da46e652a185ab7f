// One table: the codec and the checksum against the reference coder, zlib
// and memcpy, on the same data in the same run; and, for every data set, the
// checks that the encoder's stream equals the reference's byte for byte and
// that decoding gives the input back.
//
//   kernpack_bench                     prints the table
//   kernpack_bench --write-image PATH  writes the ELF image and stops
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adler32_paths.h"
#include "bench_data.h"
#include "compression.h"
#include "reference_lzss.h"

namespace {

constexpr uint32_t mib = 1u << 20;
constexpr uint32_t image_size = 32 * mib;
// The reference encoder takes seconds per run on the large sets.
constexpr int runs_slow = 3;
constexpr int runs_encoder = 5;
constexpr int runs_fast = 9;

using bytes = std::vector<uint8_t>;

// Median wall time of `runs` calls, in seconds.
template <typename fn>
double median_seconds(int runs, fn call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct row {
    const char *operation;
    double seconds;
    const char *baseline;  // the row this one is compared with
    int runs;
    size_t out_size;  // compressed size for encoders, 0 otherwise
};

uint32_t lzss_bound(size_t n) {
    return static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(n)));
}

struct results {
    std::vector<row> rows;
    bool identical = true;
    bool round_trip = true;
};

void time_lzss(const bytes &in, results *p_res) {
    const uint32_t n = static_cast<uint32_t>(in.size());
    bytes ours(lzss_bound(n));
    bytes theirs(lzss_bound(n));
    uint8_t *p_ours_end = nullptr;
    uint8_t *p_theirs_end = nullptr;
    const double t_ref_enc = median_seconds(runs_slow, [&] {
        p_theirs_end = reference_compress_lzss(theirs.data(), lzss_bound(n), in.data(), n);
    });
    const double t_enc = median_seconds(runs_encoder, [&] {
        p_ours_end = compress_lzss(ours.data(), lzss_bound(n), in.data(), n);
    });
    ours.resize(p_ours_end == nullptr ? 0 : static_cast<size_t>(p_ours_end - ours.data()));
    theirs.resize(p_theirs_end == nullptr ? 0 : static_cast<size_t>(p_theirs_end - theirs.data()));
    p_res->identical = p_ours_end != nullptr && ours == theirs;

    bytes decoded(n);
    uint32_t count = 0;
    const double t_ref_dec = median_seconds(runs_fast, [&] {
        count = reference_decompress_lzss(decoded.data(), n, ours.data(),
                                          static_cast<uint32_t>(ours.size()));
    });
    p_res->round_trip = count == n && decoded == in;
    std::fill(decoded.begin(), decoded.end(), 0);
    const double t_dec = median_seconds(runs_fast, [&] {
        count = decompress_lzss(decoded.data(), n, ours.data(), static_cast<uint32_t>(ours.size()));
    });
    p_res->round_trip = p_res->round_trip && count == n && decoded == in;

    p_res->rows.push_back(
        {"reference encoder", t_ref_enc, "reference encoder", runs_slow, theirs.size()});
    p_res->rows.push_back({"compress_lzss", t_enc, "reference encoder", runs_encoder, ours.size()});
    p_res->rows.push_back({"reference decoder", t_ref_dec, "reference decoder", runs_fast, 0});
    p_res->rows.push_back({"decompress_lzss", t_dec, "reference decoder", runs_fast, 0});
}

void time_zlib(const bytes &in, results *p_res) {
    const uLong n = in.size();
    bytes packed(compressBound(n));
    uLongf packed_size = 0;
    for (const int level : {1, 6}) {
        const double t = median_seconds(runs_fast, [&] {
            packed_size = packed.size();
            compress2(packed.data(), &packed_size, in.data(), n, level);
        });
        p_res->rows.push_back({level == 1 ? "zlib deflate -1" : "zlib deflate -6", t,
                               "reference encoder", runs_fast, packed_size});
    }
    bytes unpacked(n);
    uLongf unpacked_size = 0;
    const double t_inf = median_seconds(runs_fast, [&] {
        unpacked_size = n;
        uncompress(unpacked.data(), &unpacked_size, packed.data(), packed_size);
    });
    p_res->round_trip = p_res->round_trip && unpacked_size == n && unpacked == in;
    p_res->rows.push_back({"zlib inflate", t_inf, "reference decoder", runs_fast, 0});
}

void time_checksums(const bytes &in, results *p_res) {
    const uint32_t n = static_cast<uint32_t>(in.size());
    uLong theirs = 0;
    uint32_t ours = 0;
    uint32_t portable = 0;
    const double t_zlib =
        median_seconds(runs_fast, [&] { theirs = adler32(adler32(0L, Z_NULL, 0), in.data(), n); });
    const double t_ours = median_seconds(runs_fast, [&] { ours = local_adler32(in.data(), n); });
    const double t_portable =
        median_seconds(runs_fast, [&] { portable = adler32_portable(in.data(), n); });
    p_res->identical = p_res->identical && ours == theirs && portable == theirs;
    p_res->rows.push_back({"zlib adler32", t_zlib, "zlib adler32", runs_fast, 0});
    p_res->rows.push_back({"local_adler32", t_ours, "zlib adler32", runs_fast, 0});
    p_res->rows.push_back({"  portable path", t_portable, "zlib adler32", runs_fast, 0});
}

void time_memcpy(const bytes &in, results *p_res) {
    bytes copy(in.size());
    const double t =
        median_seconds(runs_fast, [&] { std::memcpy(copy.data(), in.data(), in.size()); });
    p_res->round_trip = p_res->round_trip && copy == in;
    p_res->rows.push_back({"memcpy", t, "reference decoder", runs_fast, 0});
}

double find_seconds(const std::vector<row> &rows, const char *operation) {
    for (const row &r : rows) {
        if (std::strcmp(r.operation, operation) == 0) {
            return r.seconds;
        }
    }
    return 0;
}

void print_set(const data_set &set, const results &res) {
    const double mb = static_cast<double>(set.bytes.size()) / 1e6;
    std::printf("\n%s: %.1f MiB, %s\n", set.name.c_str(),
                static_cast<double>(set.bytes.size()) / mib, set.source.c_str());
    std::printf("  %-20s %10s %9s  %-19s %5s %8s\n", "operation", "MB/s", "ratio", "against",
                "runs", "out/in");
    for (const row &r : res.rows) {
        const double ratio = find_seconds(res.rows, r.baseline) / r.seconds;
        std::printf("  %-20s %10.1f %8.2fx  %-19s %5d", r.operation, mb / r.seconds, ratio,
                    r.baseline, r.runs);
        if (r.out_size != 0) {
            std::printf(" %7.1f%%", 100.0 * static_cast<double>(r.out_size) /
                                        static_cast<double>(set.bytes.size()));
        }
        std::printf("\n");
    }
    std::printf("  compress_lzss stream and both checksums identical to the reference: %s\n",
                res.identical ? "yes" : "NO");
    std::printf("  every decoder restores the input: %s\n", res.round_trip ? "yes" : "NO");
}

int write_image(const char *path) {
    const data_set set = make_elf_image(image_size);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(set.bytes.data()),
              static_cast<std::streamsize>(set.bytes.size()));
    out.close();
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-image") == 0) {
        return write_image(argv[2]);
    }
    std::printf(
        "MB/s counts 10^6 uncompressed bytes per second; each figure is the median of\n"
        "`runs` runs (the reference encoder only 3: it takes seconds per run); ratio =\n"
        "this row's speed over the speed of the row named under `against`; out/in =\n"
        "compressed size over input size. The counters set is smaller for the same\n"
        "reason.\n");
    bool all_good = true;
    const std::vector<data_set> sets = {make_elf_image(image_size), make_doc_text(8 * mib),
                                        make_zeros(image_size), make_random(8 * mib),
                                        make_counters(2 * mib)};
    for (const data_set &set : sets) {
        results res;
        time_lzss(set.bytes, &res);
        time_zlib(set.bytes, &res);
        time_checksums(set.bytes, &res);
        time_memcpy(set.bytes, &res);
        print_set(set, res);
        std::fflush(stdout);
        all_good = all_good && res.identical && res.round_trip;
    }
    return all_good ? 0 : 1;
}
