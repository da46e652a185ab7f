// SPDX-License-Identifier: MIT
#include "paired_runs.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "compression.h"
#include "lzss_parallel.h"
#include "lzvn.h"

namespace {

using bytes = std::vector<uint8_t>;
// Runs one encode; false when it failed.
using encode_fn = std::function<bool()>;

// Wall time of one encode, on a clock that never steps back. encode() stands before `*p_ok` in the
// &&, so it still runs after an earlier failure, and a failure once noted is never cleared.
double seconds_of(const encode_fn &encode, bool *p_ok) {
    const auto start = std::chrono::steady_clock::now();
    *p_ok = encode() && *p_ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's runs keep their order. `v` must not be empty; for an even
// count this is the upper of the two middle values, v[2] of four.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_load(const char *when) {
    double load[3] = {0, 0, 0};
    // getloadavg() returns how many averages it filled in; with fewer than three, nothing is
    // printed.
    if (getloadavg(load, 3) == 3) {
        std::printf("  load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
    }
}

// Runs `a` and `b` in turn, `rounds` times, and prints both medians and
// the speed of `a` over `b`'s.
bool pair(const data_set &set, int rounds, const char *name_a, const encode_fn &a,
          const char *name_b, const encode_fn &b) {
    std::vector<double> runs_a;
    std::vector<double> runs_b;
    bool ok = true;
    for (int k = 0; k < rounds; ++k) {
        runs_a.push_back(seconds_of(a, &ok));
        runs_b.push_back(seconds_of(b, &ok));
    }
    const double mb = static_cast<double>(set.bytes.size()) / 1e6;
    // Speed is the inverse of time, so the ratio puts b's median on top: 0.5 s for `a` and 2 s for
    // `b` print 4.00x.
    std::printf("  %-22s %8.1f MB/s   %-22s %8.1f MB/s   %5.2fx\n", name_a, mb / median(runs_a),
                name_b, mb / median(runs_b), median(runs_b) / median(runs_a));
    return ok;
}

}  // namespace

int run_paired(const std::vector<data_set> &sets, int rounds) {
    const uint32_t all = default_encoder_threads();
    const std::string lzvn_all = "lzvn, " + std::to_string(all) + " threads";
    const std::string lzss_all = "parallel, " + std::to_string(all) + " threads";
    std::printf(
        "paired runs, %d of each, the medians; the last column is the first's speed "
        "over the second's\n",
        rounds);
    bool ok = true;
    for (const data_set &set : sets) {
        const bytes &in = set.bytes;
        const auto n = static_cast<uint32_t>(in.size());
        // Each output buffer is allocated once per set at its encoder's bound, outside the timed
        // calls, and every run overwrites it.
        bytes lzvn_out(lzvn_compress_bound(n));
        bytes lzss_out(compress_bound(n));
        bytes zlib_out(compressBound(in.size()));
        // Makes the encode for a given thread count. `threads` is captured by value because it
        // ends with this outer call; the buffers and the input are captured by reference and
        // outlive the pairs run below.
        const auto lzvn = [&](uint32_t threads) {
            return [&, threads] {
                const lzvn_encode_options options = {threads, nullptr, nullptr};
                return compress_lzvn_parallel(lzvn_out.data(),
                                              static_cast<uint32_t>(lzvn_out.size()), in.data(), n,
                                              options) != nullptr;
            };
        };
        const auto lzss = [&](uint32_t threads) {
            return [&, threads] {
                const lzss_encode_options options = {threads, nullptr, nullptr};
                return compress_lzss_parallel(lzss_out.data(),
                                              static_cast<uint32_t>(lzss_out.size()), in.data(), n,
                                              options) != nullptr;
            };
        };
        const encode_fn zlib_1 = [&] {
            // compress2() reads the capacity from `size` and writes the packed length back, so it
            // is set anew for every run.
            uLongf size = zlib_out.size();
            return compress2(zlib_out.data(), &size, in.data(), in.size(), 1) == Z_OK;
        };
        std::printf("\n%s: %.1f MiB\n", set.name.c_str(),
                    static_cast<double>(in.size()) / (1u << 20));
        print_load("before");
        // pair() stands before `&& ok` so that the later pairs still run and print after one has
        // failed.
        ok = pair(set, rounds, "lzvn, 1 thread", lzvn(1), "zlib deflate -1", zlib_1) && ok;
        ok = pair(set, rounds, lzvn_all.c_str(), lzvn(all), "lzvn, 1 thread", lzvn(1)) && ok;
        ok = pair(set, rounds, lzss_all.c_str(), lzss(all), "parallel, 1 thread", lzss(1)) && ok;
        print_load("after");
    }
    return ok ? 0 : 1;
}
