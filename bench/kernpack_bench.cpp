// SPDX-License-Identifier: MIT
// One table: the codec and the checksum against the reference coder, zlib
// and memcpy, on the same data in the same run, with the LZSS and the LZVN
// encoders on 1, 2, 4, 8 and all threads; and, for every data set, the
// checks that every LZSS stream equals the reference's byte for byte, that
// the LZVN streams are the same at every thread count, and that decoding
// gives the input back. The real executables that scripts/fetch-real-sets.sh
// fetches get both formats on one and on all threads.
//
// The timing is Google Benchmark's (wall time, the median of a fixed number
// of runs); a reporter keeps the medians, and the table is printed once all
// have run.
//
//   kernpack_bench                                   prints the table
//   kernpack_bench --real-sets DIR ...               also the real executables
//       found in DIR
//   kernpack_bench --paired N [--real-sets DIR]      instead of the table,
//       paired runs (paired_runs.h), N of each, on the ELF image, the text
//       and the real executables
//   kernpack_bench --write-image PATH [SET [BYTES]]  writes one data set's
//       bytes (the 32 MiB ELF image unless told: SET is elf, text or
//       counters) and stops
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "adler32_paths.h"
#include "bench_data.h"
#include "compression.h"
#include "lzss_parallel.h"
#include "lzvn.h"
#include "paired_runs.h"
#include "reference_lzss.h"

namespace {

constexpr uint32_t mib = 1u << 20;
constexpr uint32_t image_size = 32 * mib;
// The reference encoder takes seconds per run on the large sets.
constexpr int runs_slow = 3;
constexpr int runs_encoder = 5;
constexpr int runs_fast = 9;

using bytes = std::vector<uint8_t>;

uint32_t lzss_bound(size_t n) {
    return static_cast<uint32_t>(compress_bound(static_cast<uint32_t>(n)));
}

// One line of a data set's table.
struct row {
    std::string operation;
    std::string baseline;  // the row this one is compared with
    int runs;
    size_t out_size = 0;  // compressed size for encoders, 0 otherwise
    double seconds = 0;   // the median, once run
};

// What a set's checks found. A check whose rows a --benchmark_filter left
// out compared nothing: "not run", which is no failure.
struct verdict {
    bool compared = false;
    bool equal = true;

    void add(bool is_equal) {
        compared = true;
        equal = equal && is_equal;
    }
    bool failed() const { return compared && !equal; }
    const char *text() const { return !compared ? "not run" : equal ? "yes" : "NO"; }
};

struct set_results {
    const data_set *p_set;
    std::vector<row> rows;
    verdict identical;       // the LZSS encoders' streams, to the reference's
    verdict lzvn_identical;  // the LZVN streams, to each other
    verdict checksums;       // both Adler-32 paths, to zlib's
    verdict round_trip;
};

std::map<std::string, double> medians;  // benchmark name -> seconds

// Keeps the median of each benchmark's repetitions; prints a dot per
// benchmark on standard error so a long run shows that it moves.
class median_reporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                std::fputc('.', stderr);
            }
        }
    }
};

std::string name_of(const set_results &res, const std::string &operation) {
    return res.p_set->name + "/" + operation;
}

// Registers `call` as the benchmark of one row; `call` runs once per
// iteration.
template <typename fn>
void add_row(set_results *p_res, const std::string &operation, const std::string &baseline,
             int runs, fn call) {
    p_res->rows.push_back({operation, baseline, runs});
    benchmark::RegisterBenchmark(name_of(*p_res, operation).c_str(),
                                 [call](benchmark::State &state) {
                                     for (auto _ : state) {
                                         call();
                                     }
                                 })
        ->Iterations(1)
        ->Repetitions(runs)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// The encoders' outputs and the decoders' results, kept from the last run
// of each and checked after all runs.
struct set_outputs {
    bytes reference;
    std::map<std::string, bytes> encoded;
    std::map<std::string, bytes> lzvn_encoded;
    std::map<std::string, bytes> decoded;
    bytes zlib_packed;
    bytes zlib_unpacked;
    std::map<std::string, uint32_t> checksums;
    bytes copy;
};

std::vector<uint32_t> thread_counts() {
    std::vector<uint32_t> counts = {1, 2, 4, 8};
    const uint32_t all = default_encoder_threads();
    if (std::find(counts.begin(), counts.end(), all) == counts.end()) {
        counts.push_back(all);
    }
    return counts;
}

std::string parallel_name(uint32_t threads) {
    return "parallel, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

std::string lzvn_name(uint32_t threads) {
    return "lzvn, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

void keep_stream(bytes *p_out, const uint8_t *p_end) {
    p_out->resize(p_end == nullptr ? 0 : static_cast<size_t>(p_end - p_out->data()));
}

void add_zlib_encoders(set_results *p_res, set_outputs *p_out, const std::string &baseline) {
    const bytes &in = p_res->p_set->bytes;
    for (const int level : {1, 6}) {
        add_row(p_res, "zlib deflate -" + std::to_string(level), baseline, runs_fast,
                [&in, p_out, level] {
                    p_out->zlib_packed.resize(compressBound(in.size()));
                    uLongf packed_size = p_out->zlib_packed.size();
                    compress2(p_out->zlib_packed.data(), &packed_size, in.data(), in.size(), level);
                    p_out->zlib_packed.resize(packed_size);
                });
    }
}

// The real executables: the LZSS encoder on one and on all threads, against
// zlib's fastest level.
void add_real_set_encoders(set_results *p_res, set_outputs *p_out) {
    const bytes &in = p_res->p_set->bytes;
    const uint32_t n = static_cast<uint32_t>(in.size());
    add_row(p_res, "compress_lzss", "zlib deflate -1", runs_encoder, [&in, n, p_out] {
        bytes &out = p_out->encoded["compress_lzss"];
        out.resize(lzss_bound(n));
        keep_stream(&out, compress_lzss(out.data(), lzss_bound(n), in.data(), n));
    });
    const uint32_t all = default_encoder_threads();
    const std::string name = parallel_name(all);
    add_row(p_res, name, "compress_lzss", runs_encoder, [&in, n, p_out, name, all] {
        bytes &out = p_out->encoded[name];
        out.resize(lzss_bound(n));
        const lzss_encode_options options = {all, nullptr, nullptr};
        keep_stream(&out, compress_lzss_parallel(out.data(), lzss_bound(n), in.data(), n, options));
    });
    add_zlib_encoders(p_res, p_out, "zlib deflate -1");
}

void add_encoders(set_results *p_res, set_outputs *p_out) {
    const bytes &in = p_res->p_set->bytes;
    const uint32_t n = static_cast<uint32_t>(in.size());
    add_row(p_res, "reference encoder", "reference encoder", runs_slow, [&in, n, p_out] {
        p_out->reference.resize(lzss_bound(n));
        keep_stream(&p_out->reference,
                    reference_compress_lzss(p_out->reference.data(), lzss_bound(n), in.data(), n));
    });
    add_row(p_res, "compress_lzss", "reference encoder", runs_encoder, [&in, n, p_out] {
        bytes &out = p_out->encoded["compress_lzss"];
        out.resize(lzss_bound(n));
        keep_stream(&out, compress_lzss(out.data(), lzss_bound(n), in.data(), n));
    });
    for (const uint32_t threads : thread_counts()) {
        const std::string name = parallel_name(threads);
        add_row(p_res, name, "reference encoder", runs_encoder, [&in, n, p_out, name, threads] {
            bytes &out = p_out->encoded[name];
            out.resize(lzss_bound(n));
            const lzss_encode_options options = {threads, nullptr, nullptr};
            keep_stream(&out,
                        compress_lzss_parallel(out.data(), lzss_bound(n), in.data(), n, options));
        });
    }
    add_zlib_encoders(p_res, p_out, "reference encoder");
}

// One thread against zlib's fastest level, the others against one thread.
void add_lzvn_encoders(set_results *p_res, set_outputs *p_out,
                       const std::vector<uint32_t> &counts) {
    const bytes &in = p_res->p_set->bytes;
    const uint32_t n = static_cast<uint32_t>(in.size());
    const auto bound = static_cast<uint32_t>(lzvn_compress_bound(n));
    for (const uint32_t threads : counts) {
        const std::string name = lzvn_name(threads);
        const std::string baseline = threads == 1 ? "zlib deflate -1" : lzvn_name(1);
        add_row(p_res, name, baseline, runs_encoder, [&in, n, bound, p_out, name, threads] {
            bytes &out = p_out->lzvn_encoded[name];
            out.resize(bound);
            const lzvn_encode_options options = {threads, nullptr, nullptr};
            keep_stream(&out, compress_lzvn_parallel(out.data(), bound, in.data(), n, options));
        });
    }
}

// The streams the decoders run on, made once beforehand, so that they do
// not depend on the order the benchmarks run in: the product encoders', and
// zlib's at level 6.
struct decoder_streams {
    bytes lzss;
    bytes lzvn;
    bytes zlib;
};

// The decoders; the plain reference decoder on the generated sets only.
void add_decoders(set_results *p_res, set_outputs *p_out, const decoder_streams *p_streams,
                  bool with_reference) {
    const bytes &in = p_res->p_set->bytes;
    const uint32_t n = static_cast<uint32_t>(in.size());
    const bytes *p_stream = &p_streams->lzss;
    const bytes *p_lzvn_stream = &p_streams->lzvn;
    const bytes *p_zlib_stream = &p_streams->zlib;
    const std::string baseline = with_reference ? "reference decoder" : "zlib inflate";
    if (with_reference) {
        add_row(p_res, "reference decoder", "reference decoder", runs_fast, [p_stream, n, p_out] {
            bytes &out = p_out->decoded["reference"];
            out.resize(n);
            out.resize(reference_decompress_lzss(out.data(), n, p_stream->data(),
                                                 static_cast<uint32_t>(p_stream->size())));
        });
    }
    add_row(p_res, "decompress_lzvn", "zlib inflate", runs_fast, [p_lzvn_stream, n, p_out] {
        bytes &out = p_out->decoded["decompress_lzvn"];
        out.resize(n);
        const lzvn_decode_result r = decompress_lzvn(out.data(), n, p_lzvn_stream->data(),
                                                     static_cast<uint32_t>(p_lzvn_stream->size()));
        out.resize(r.stop == lzvn_stop::end_of_stream ? r.sz_out : 0);
    });
    add_row(p_res, "decompress_lzss", baseline, runs_fast, [p_stream, n, p_out] {
        bytes &out = p_out->decoded["decompress_lzss"];
        out.resize(n);
        out.resize(decompress_lzss(out.data(), n, p_stream->data(),
                                   static_cast<uint32_t>(p_stream->size())));
    });
    add_row(p_res, "zlib inflate", baseline, runs_fast, [&in, p_zlib_stream, p_out] {
        p_out->zlib_unpacked.resize(in.size());
        uLongf unpacked_size = in.size();
        uncompress(p_out->zlib_unpacked.data(), &unpacked_size, p_zlib_stream->data(),
                   p_zlib_stream->size());
        p_out->zlib_unpacked.resize(unpacked_size);
    });
}

void add_checksums(set_results *p_res, set_outputs *p_out) {
    const bytes &in = p_res->p_set->bytes;
    const uint32_t n = static_cast<uint32_t>(in.size());
    add_row(p_res, "zlib adler32", "zlib adler32", runs_fast, [&in, n, p_out] {
        p_out->checksums["zlib"] =
            static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), in.data(), n));
    });
    add_row(p_res, "local_adler32", "zlib adler32", runs_fast,
            [&in, n, p_out] { p_out->checksums["local"] = local_adler32(in.data(), n); });
    add_row(p_res, "  portable path", "zlib adler32", runs_fast,
            [&in, n, p_out] { p_out->checksums["portable"] = adler32_portable(in.data(), n); });
    add_row(p_res, "memcpy", "reference decoder", runs_fast, [&in, p_out] {
        p_out->copy.resize(in.size());
        std::memcpy(p_out->copy.data(), in.data(), in.size());
    });
}

bool ran(const set_results &res, const std::string &operation) {
    return medians.count(name_of(res, operation)) != 0;
}

void check_outputs(set_results *p_res, const set_outputs &out) {
    const bytes &in = p_res->p_set->bytes;
    // Without the reference (the real executables) the LZSS streams are
    // compared with compress_lzss's.
    const bytes *p_want = ran(*p_res, "reference encoder") ? &out.reference
                          : out.encoded.count("compress_lzss") != 0
                              ? &out.encoded.at("compress_lzss")
                              : nullptr;
    if (p_want != nullptr) {
        for (const auto &[name, stream] : out.encoded) {
            p_res->identical.add(stream == *p_want);
        }
    }
    for (const auto &[name, stream] : out.lzvn_encoded) {
        p_res->lzvn_identical.add(!stream.empty() && stream == out.lzvn_encoded.begin()->second);
    }
    if (ran(*p_res, "zlib adler32")) {
        const uint32_t want = out.checksums.at("zlib");
        for (const char *p_name : {"local", "portable"}) {
            if (out.checksums.count(p_name) != 0) {
                p_res->checksums.add(out.checksums.at(p_name) == want);
            }
        }
    }
    for (const auto &[name, decoded] : out.decoded) {
        p_res->round_trip.add(decoded == in);
    }
    if (ran(*p_res, "zlib inflate")) {
        p_res->round_trip.add(out.zlib_unpacked == in);
    }
    if (ran(*p_res, "memcpy")) {
        p_res->round_trip.add(out.copy == in);
    }
    for (row &r : p_res->rows) {
        r.seconds = medians[name_of(*p_res, r.operation)];
        if (r.operation == "reference encoder") {
            r.out_size = out.reference.size();
        } else if (out.encoded.count(r.operation) != 0) {
            r.out_size = out.encoded.at(r.operation).size();
        } else if (out.lzvn_encoded.count(r.operation) != 0) {
            r.out_size = out.lzvn_encoded.at(r.operation).size();
        }
    }
}

double find_seconds(const std::vector<row> &rows, const std::string &operation) {
    for (const row &r : rows) {
        if (r.operation == operation) {
            return r.seconds;
        }
    }
    return 0;
}

void print_set(const set_results &res, size_t zlib_1_size, size_t zlib_6_size) {
    const data_set &set = *res.p_set;
    const double mb = static_cast<double>(set.bytes.size()) / 1e6;
    std::printf("\n%s: %.1f MiB, %s\n", set.name.c_str(),
                static_cast<double>(set.bytes.size()) / mib, set.source.c_str());
    std::printf("  %-22s %10s %9s  %-19s %5s %8s\n", "operation", "MB/s", "ratio", "against",
                "runs", "out/in");
    for (const row &r : res.rows) {
        if (r.seconds == 0) {
            continue;  // left out by --benchmark_filter
        }
        const double baseline_seconds = find_seconds(res.rows, r.baseline);
        std::printf("  %-22s %10.1f", r.operation.c_str(), mb / r.seconds);
        if (baseline_seconds == 0) {
            std::printf(" %9s", "-");  // the baseline was left out too
        } else {
            std::printf(" %8.2fx", baseline_seconds / r.seconds);
        }
        std::printf("  %-19s %5d", r.baseline.c_str(), r.runs);
        size_t out_size = r.out_size;
        if (r.operation == "zlib deflate -1") {
            out_size = zlib_1_size;
        } else if (r.operation == "zlib deflate -6") {
            out_size = zlib_6_size;
        }
        if (out_size != 0) {
            std::printf(" %7.1f%%", 100.0 * static_cast<double>(out_size) /
                                        static_cast<double>(set.bytes.size()));
        }
        std::printf("\n");
    }
    std::printf("  every LZSS stream identical to the %s: %s\n",
                find_seconds(res.rows, "reference encoder") != 0 ? "reference" : "one-thread one",
                res.identical.text());
    std::printf("  every LZVN stream the same at every thread count: %s\n",
                res.lzvn_identical.text());
    std::printf("  both checksums identical to zlib's: %s\n", res.checksums.text());
    std::printf("  every decoder restores the input: %s\n", res.round_trip.text());
}

bytes zlib_stream(const bytes &in, int level) {
    bytes packed(compressBound(in.size()));
    uLongf packed_size = packed.size();
    compress2(packed.data(), &packed_size, in.data(), in.size(), level);
    packed.resize(packed_size);
    return packed;
}

int write_image(const char *path, const std::string &kind, uint32_t size) {
    data_set set;
    if (kind == "elf") {
        set = make_elf_image(size);
    } else if (kind == "text") {
        set = make_doc_text(size);
    } else if (kind == "counters") {
        set = make_counters(size);
    } else {
        std::fprintf(stderr, "unknown data set '%s'\n", kind.c_str());
        return 1;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(set.bytes.data()),
              static_cast<std::streamsize>(set.bytes.size()));
    out.close();
    return out ? 0 : 1;
}

// The real executables that scripts/fetch-real-sets.sh writes into `dir`,
// those that are there.
std::vector<data_set> real_sets(const std::string &dir) {
    std::vector<data_set> sets;
    for (const auto &[name, file] :
         {std::pair<const char *, const char *>{"biome", "biome-darwin-x64"},
          {"swc", "swc-darwin-x64.node"},
          {"esbuild", "esbuild-darwin-arm64"}}) {
        data_set set = load_file_set(name, dir + "/" + file);
        if (set.bytes.empty()) {
            std::printf("real executable set %s: not in %s, skipped\n", name, dir.c_str());
        } else {
            sets.push_back(set);
        }
    }
    return sets;
}

// Takes `name VALUE` out of the arguments, for Google Benchmark's own, and
// returns VALUE ("" when it is not there).
std::string take_option(int *p_argc, char **argv, const char *name) {
    for (int i = 1; i + 1 < *p_argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            const std::string value = argv[i + 1];
            for (int k = i; k + 2 <= *p_argc; ++k) {
                argv[k] = argv[k + 2];
            }
            *p_argc -= 2;
            return value;
        }
    }
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "--write-image") == 0) {
        const std::string kind = argc >= 4 ? argv[3] : "elf";
        const auto size =
            argc == 5 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : image_size;
        return write_image(argv[2], kind, size);
    }
    const std::string real_dir = take_option(&argc, argv, "--real-sets");
    const std::string paired = take_option(&argc, argv, "--paired");
    if (!paired.empty()) {
        std::vector<data_set> sets = {make_elf_image(image_size), make_doc_text(8 * mib)};
        if (!real_dir.empty()) {
            for (data_set &set : real_sets(real_dir)) {
                sets.push_back(std::move(set));
            }
        }
        return run_paired(sets, std::max(1, std::atoi(paired.c_str())));
    }
    benchmark::Initialize(&argc, argv);
    std::printf(
        "MB/s counts 10^6 uncompressed bytes per second of wall time; each figure is\n"
        "the median of `runs` runs (the reference encoder only 3: it takes seconds per\n"
        "run); ratio = this row's speed over the speed of the row named under\n"
        "`against`; out/in = compressed size over input size. \"parallel, N threads\"\n"
        "is compress_lzss_parallel, \"lzvn, N threads\" compress_lzvn_parallel; on %u\n"
        "threads at most here (the CPUs this process may run on). The counters set is\n"
        "smaller because the reference is slow on it.\n",
        default_encoder_threads());
    std::fflush(stdout);
    std::vector<data_set> sets = {make_elf_image(image_size), make_doc_text(8 * mib),
                                  make_zeros(image_size), make_random(8 * mib),
                                  make_counters(2 * mib)};
    const size_t generated = sets.size();
    if (!real_dir.empty()) {
        for (data_set &set : real_sets(real_dir)) {
            sets.push_back(std::move(set));
        }
    }
    std::vector<set_results> results(sets.size());
    std::vector<set_outputs> outputs(sets.size());
    std::vector<decoder_streams> streams(sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        results[i].p_set = &sets[i];
        const bytes &in = sets[i].bytes;
        const auto n = static_cast<uint32_t>(in.size());
        decoder_streams &s = streams[i];
        s.lzss.resize(lzss_bound(n));
        keep_stream(&s.lzss, compress_lzss(s.lzss.data(), lzss_bound(n), in.data(), n));
        s.lzvn.resize(lzvn_compress_bound(n));
        keep_stream(&s.lzvn,
                    compress_lzvn_threads(s.lzvn.data(), static_cast<uint32_t>(s.lzvn.size()),
                                          in.data(), n, 0));
        s.zlib = zlib_stream(in, 6);
        const bool is_generated = i < generated;
        if (is_generated) {
            add_encoders(&results[i], &outputs[i]);
            add_lzvn_encoders(&results[i], &outputs[i], thread_counts());
        } else {
            add_real_set_encoders(&results[i], &outputs[i]);
            const uint32_t all = default_encoder_threads();
            add_lzvn_encoders(&results[i], &outputs[i],
                              all == 1 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, all});
        }
        add_decoders(&results[i], &outputs[i], &s, is_generated);
        if (is_generated) {
            add_checksums(&results[i], &outputs[i]);
        }
    }
    median_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fputc('\n', stderr);
    bool all_good = true;
    for (size_t i = 0; i < sets.size(); ++i) {
        check_outputs(&results[i], outputs[i]);
        print_set(results[i], zlib_stream(sets[i].bytes, 1).size(), streams[i].zlib.size());
        all_good = all_good && !results[i].identical.failed() &&
                   !results[i].lzvn_identical.failed() && !results[i].checksums.failed() &&
                   !results[i].round_trip.failed();
    }
    benchmark::Shutdown();
    return all_good ? 0 : 1;
}
