// SPDX-License-Identifier: MIT
// Where the parallel encoder's time goes: each data set encoded on 2, 4, 8
// and all threads with the task trace built in (TRACE_ENCODER_TASKS), and
// for each run the threads' time by kind of task, the time they waited, the
// chain of tasks that set the run's length (the critical path), what was
// carried on into each chunk and fixed there, and a chart of every thread's
// tasks over time.
//
//   kernpack_timeline [--chart] [--runs-table] [--sets=elf,elf12,...,PATH]
//                     [--threads=2,4,...] [--runs=N]
//                     [--layout=CHUNK,WARMUP,CHECKPOINT[,SLOTS[,SPLIT[,COSTLY]]]]
//                     [--split=SPLIT]
// A set with a slash in its name is the file at that path. --runs-table
// prints a row per run; --layout forces the chunks' layout instead of the
// encoder's own choice, and --split the least a search must have left to
// be split in the encoder's own choice (4294967295: never).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_data.h"
#include "compression.h"
#include "lzss_parallel.h"
#include "lzss_task_trace.h"

namespace {

using lzss_task_trace::span;
using lzss_task_trace::span_kind;

constexpr uint32_t mib = 1u << 20;
constexpr int kinds = 7;
constexpr const char *kind_names[kinds] = {"warm-up", "search", "carry", "fix",
                                           "summary", "write",  "wait"};
constexpr char kind_marks[kinds] = {'w', 'S', 'c', 'F', 'm', 'W', '.'};

struct run_trace {
    uint64_t begin_ns;
    uint64_t end_ns;
    std::vector<span> spans;
    uint32_t threads_seen;
    lzss_schedule_counts counts;
};

run_trace traced_encode(const std::vector<uint8_t> &in, uint32_t threads,
                        const lzss_chunk_layout *p_layout, std::vector<uint8_t> *p_out) {
    const auto n = static_cast<uint32_t>(in.size());
    p_out->resize(compress_bound(n));
    lzss_task_trace::reset();
    run_trace trace;
    const lzss_encode_options options = {threads, p_layout, nullptr, nullptr, &trace.counts};
    trace.begin_ns = lzss_task_trace::now_ns();
    const uint8_t *p_end = compress_lzss_parallel(
        p_out->data(), static_cast<uint32_t>(p_out->size()), in.data(), n, options);
    trace.end_ns = lzss_task_trace::now_ns();
    p_out->resize(p_end == nullptr ? 0 : static_cast<size_t>(p_end - p_out->data()));
    trace.spans.assign(lzss_task_trace::spans(),
                       lzss_task_trace::spans() + lzss_task_trace::count());
    trace.threads_seen = 0;
    for (const span &s : trace.spans) {
        trace.threads_seen = std::max(trace.threads_seen, s.thread + 1);
    }
    return trace;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// The warm-up is traced inside its search; the search's own time is the rest.
uint64_t own_time(const span &s, const std::vector<span> &all) {
    uint64_t t = s.end_ns - s.begin_ns;
    if (s.kind != span_kind::search) {
        return t;
    }
    for (const span &w : all) {
        if (w.kind == span_kind::warmup && w.thread == s.thread && w.begin_ns >= s.begin_ns &&
            w.end_ns <= s.end_ns) {
            t -= w.end_ns - w.begin_ns;
        }
    }
    return t;
}

uint64_t warmup_within(const span &s, const std::vector<span> &all) {
    return s.end_ns - s.begin_ns - own_time(s, all);
}

// Whether `e` could not start before `d` ended: the tasks it needs, and the
// task before it on its own thread (it waited for a thread). A carry-on into
// a run needs the run's search and the search of the run before (the one
// that ends where it begins); a fix, the carry-ons and fixes of both; a
// chunk's summary and write, what resolved it and the chunk before.
bool depends_on(const span &e, const span &d) {
    if (d.thread == e.thread && d.end_ns <= e.begin_ns) {
        return true;
    }
    const bool d_carries = d.kind == span_kind::carry || d.kind == span_kind::fix;
    switch (e.kind) {
        case span_kind::search:
            return false;
        case span_kind::carry:
            return d.kind == span_kind::search && (d.begin == e.begin || d.end == e.begin);
        case span_kind::fix:
            return (d.kind == span_kind::carry && (d.begin == e.begin || d.end == e.begin)) ||
                   (d.kind == span_kind::fix && d.end == e.begin);
        case span_kind::summary:
            return d_carries && (d.chunk == e.chunk || d.chunk + 1 == e.chunk);
        case span_kind::write:
            return ((d.kind == span_kind::write || d.kind == span_kind::summary) &&
                    d.chunk + 1 == e.chunk) ||
                   (d_carries && (d.chunk == e.chunk || d.chunk == e.chunk + 1));
        default:
            return false;
    }
}

// From the task that ended last, back through the dependency that ended
// last before each task began; a gap between the two is waiting.
void critical_path(const run_trace &trace, std::array<double, kinds> *p_ms, std::string *p_chain) {
    p_ms->fill(0);
    std::vector<const span *> tasks;
    for (const span &s : trace.spans) {
        if (s.kind != span_kind::wait && s.kind != span_kind::warmup) {
            tasks.push_back(&s);
        }
    }
    if (tasks.empty()) {
        return;
    }
    const span *p = *std::max_element(tasks.begin(), tasks.end(), [](const span *a, const span *b) {
        return a->end_ns < b->end_ns;
    });
    (*p_ms)[static_cast<int>(span_kind::wait)] += ms(trace.end_ns - p->end_ns);
    std::vector<std::string> chain;
    for (;;) {
        const uint64_t warm = warmup_within(*p, trace.spans);
        (*p_ms)[static_cast<int>(span_kind::warmup)] += ms(warm);
        (*p_ms)[static_cast<int>(p->kind)] += ms(p->end_ns - p->begin_ns - warm);
        std::ostringstream item;
        item << kind_marks[static_cast<int>(p->kind)] << p->chunk;
        chain.push_back(item.str());
        const span *p_pred = nullptr;
        for (const span *d : tasks) {
            if (d->end_ns <= p->begin_ns + 20000 && depends_on(*p, *d) &&
                (p_pred == nullptr || d->end_ns > p_pred->end_ns)) {
                p_pred = d;
            }
        }
        if (p_pred == nullptr) {
            (*p_ms)[static_cast<int>(span_kind::wait)] += ms(p->begin_ns - trace.begin_ns);
            break;
        }
        if (p->begin_ns > p_pred->end_ns) {
            (*p_ms)[static_cast<int>(span_kind::wait)] += ms(p->begin_ns - p_pred->end_ns);
        }
        p = p_pred;
    }
    std::reverse(chain.begin(), chain.end());
    p_chain->clear();
    for (const std::string &item : chain) {
        *p_chain += item + " ";
    }
}

void print_chart(const run_trace &trace, uint32_t width) {
    const double total = static_cast<double>(trace.end_ns - trace.begin_ns);
    for (uint32_t thread = 0; thread < trace.threads_seen; ++thread) {
        std::string line(width, ' ');
        for (const span &s : trace.spans) {
            if (s.thread != thread) {
                continue;
            }
            const auto from = static_cast<uint32_t>(
                static_cast<double>(s.begin_ns - trace.begin_ns) / total * width);
            const auto to = static_cast<uint32_t>(static_cast<double>(s.end_ns - trace.begin_ns) /
                                                  total * width);
            for (uint32_t c = from; c <= std::min(to, width - 1); ++c) {
                // A warm-up drawn over its search; a short task over a wait.
                if (line[c] == ' ' || line[c] == '.' || s.kind == span_kind::warmup) {
                    line[c] = kind_marks[static_cast<int>(s.kind)];
                }
            }
        }
        std::printf("    %2u |%s|\n", thread, line.c_str());
    }
}

// Per run (a chunk's own, or the far part of a search that an idle thread
// took, marked +): its search, and what the carry-on into it and the fix
// carried. A fix chain is a run of runs one after another that each needed
// a fix: each fix waits for the one before.
void print_runs(const run_trace &trace) {
    struct run_row {
        uint32_t chunk = 0;
        uint32_t end = 0;
        double search_ms = 0;
        const span *p_carry = nullptr;
        const span *p_fix = nullptr;
    };
    std::map<uint32_t, run_row> rows;  // by first position
    std::map<uint32_t, uint32_t> chunk_begins;
    for (const span &s : trace.spans) {
        if (s.kind == span_kind::write || s.kind == span_kind::summary) {
            chunk_begins[s.chunk] = s.begin;
        }
    }
    for (const span &s : trace.spans) {
        run_row &row = rows[s.begin];
        if (s.kind == span_kind::search) {
            row.chunk = s.chunk;
            row.end = s.end;
            row.search_ms += ms(own_time(s, trace.spans));
        } else if (s.kind == span_kind::carry && s.trees + s.positions != 0) {
            row.p_carry = &s;
        } else if (s.kind == span_kind::fix) {
            row.p_fix = &s;
        }
    }
    const auto describe = [](const span *p) {
        char text[96];
        if (p == nullptr) {
            return std::string("-");
        }
        std::snprintf(text, sizeof text, "%3u trees, %02x for %5u KiB, %2u left", p->trees,
                      p->longest_tree, p->positions >> 10, p->left);
        return std::string(text);
    };
    std::printf("  %6s %9s %9s  %-38s  %s\n", "chunk", "KiB", "search ms", "carry-on into it",
                "fix of the trees the run before left");
    uint32_t chain = 0;
    uint32_t longest_chain = 0;
    uint64_t chain_positions = 0;
    uint64_t longest_chain_positions = 0;
    uint32_t unverified_runs = 0;
    uint32_t splits = 0;
    for (const auto &[begin, row] : rows) {
        if (row.end == 0) {
            continue;  // warm-ups and waits only
        }
        const auto chunk_begin = chunk_begins.find(row.chunk);
        const bool split = chunk_begin != chunk_begins.end() && chunk_begin->second != begin;
        splits += split;
        char place[32];
        std::snprintf(place, sizeof place, "%u-%u", begin >> 10, row.end >> 10);
        std::printf("  %5u%s %9s %9.1f  %-38s  %s\n", row.chunk, split ? "+" : " ", place,
                    row.search_ms, describe(row.p_carry).c_str(), describe(row.p_fix).c_str());
        const bool left = (row.p_fix != nullptr && row.p_fix->left != 0) ||
                          (row.p_carry != nullptr && row.p_carry->left != 0);
        unverified_runs += left;
        if (row.p_fix != nullptr) {
            ++chain;
            chain_positions += row.p_fix->positions;
        } else {
            chain = 0;
            chain_positions = 0;
        }
        if (chain > longest_chain) {
            longest_chain = chain;
            longest_chain_positions = chain_positions;
        }
    }
    std::printf(
        "  split searches: %u; runs that left trees unverified: %u; longest fix chain: %u runs, "
        "%.0f KiB\n",
        splits, unverified_runs, longest_chain,
        static_cast<double>(longest_chain_positions) / 1024);
}

void report(const std::string &set, size_t size, uint32_t threads, const run_trace &trace,
            bool chart, bool chunk_rows) {
    const double wall = ms(trace.end_ns - trace.begin_ns);
    std::array<double, kinds> busy{};
    uint32_t chunks = 0;
    uint64_t carried = 0;
    for (const span &s : trace.spans) {
        if (s.kind == span_kind::search) {
            busy[static_cast<int>(span_kind::search)] += ms(own_time(s, trace.spans));
            chunks = std::max(chunks, s.chunk + 1);
        } else {
            busy[static_cast<int>(s.kind)] += ms(s.end_ns - s.begin_ns);
        }
        if (s.kind == span_kind::carry || s.kind == span_kind::fix) {
            carried += s.positions;
        }
    }
    const double thread_ms = wall * trace.threads_seen;
    double accounted = 0;
    for (int k = 0; k < kinds; ++k) {
        accounted += k == static_cast<int>(span_kind::wait) ? 0 : busy[k];
    }
    // Time not in any task: waits, and the lock and wake-ups around them.
    busy[static_cast<int>(span_kind::wait)] = thread_ms - accounted;
    std::array<double, kinds> path{};
    std::string chain;
    critical_path(trace, &path, &chain);
    std::printf(
        "%s %.1f MiB, %u threads (%u ran), %u chunks, %.1f ms, carried %.1f%% of positions\n",
        set.c_str(), static_cast<double>(size) / mib, threads, trace.threads_seen, chunks, wall,
        100.0 * static_cast<double>(carried) / static_cast<double>(size));
    std::printf("  %-10s %10s %8s %12s %8s\n", "", "thread ms", "share", "on the path", "share");
    for (int k = 0; k < kinds; ++k) {
        std::printf("  %-10s %10.1f %7.1f%% %12.1f %7.1f%%\n", kind_names[k], busy[k],
                    100.0 * busy[k] / thread_ms, path[k], 100.0 * path[k] / wall);
    }
    std::printf("  path: %s\n", chain.c_str());
    std::printf(
        "  runs %u (split off %u), fixes %u, positions that followed the worker's search "
        "%.1f%%\n",
        trace.counts.runs, trace.counts.splits, trace.counts.fixes,
        100.0 * trace.counts.followed / static_cast<double>(size));
    if (chunk_rows) {
        print_runs(trace);
    }
    if (chart) {
        print_chart(trace, 120);
    }
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        out.push_back(item);
    }
    return out;
}

struct set_choice {
    const char *name;
    data_set (*make)(uint32_t);
    uint32_t size;
};

// The benchmark's sets, and the image shapes that the whole-command runs
// add: an image of about 12 MB, 1 MiB of counters, and 1 MiB images.
constexpr set_choice set_choices[] = {
    {"elf", make_elf_image, 32 * mib}, {"elf12", make_elf_image, 12000000},
    {"elf1", make_elf_image, mib},     {"text", make_doc_text, 8 * mib},
    {"text1", make_doc_text, mib},     {"zeros", make_zeros, 32 * mib},
    {"random", make_random, 8 * mib},  {"counters", make_counters, 2 * mib},
    {"counters1", make_counters, mib},
};

data_set make_set(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", name.c_str());
            std::exit(2);
        }
        return {name, name,
                std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>())};
    }
    for (const set_choice &choice : set_choices) {
        if (name == choice.name) {
            return choice.make(choice.size);
        }
    }
    std::fprintf(stderr, "unknown set %s\n", name.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    bool chart = false;
    bool chunk_rows = false;
    uint32_t split_override = 0;
    int run_count = 5;
    lzss_chunk_layout layout{};
    const lzss_chunk_layout *p_layout = nullptr;
    std::vector<std::string> sets = {"elf",    "elf12",    "text",     "zeros",
                                     "random", "counters", "counters1"};
    std::vector<uint32_t> thread_counts = {2, 4, 8, default_encoder_threads()};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chart") {
            chart = true;
        } else if (arg == "--runs-table") {
            chunk_rows = true;
        } else if (arg.rfind("--sets=", 0) == 0) {
            sets = split(arg.substr(7));
        } else if (arg.rfind("--runs=", 0) == 0) {
            run_count = std::max(1, std::stoi(arg.substr(7)));
        } else if (arg.rfind("--layout=", 0) == 0) {
            const std::vector<std::string> fields = split(arg.substr(9));
            if (fields.size() < 3 || fields.size() > 6) {
                std::fprintf(stderr,
                             "--layout=CHUNK,WARMUP,CHECKPOINT[,SLOTS[,SPLIT[,COSTLY_TREE]]]\n");
                return 2;
            }
            const auto field = [&](size_t k) {
                return k < fields.size() ? static_cast<uint32_t>(std::stoul(fields[k])) : 0;
            };
            layout = {field(0), field(1), field(2), field(3), field(4), field(5)};
            p_layout = &layout;
        } else if (arg.rfind("--split=", 0) == 0) {
            split_override = static_cast<uint32_t>(std::stoul(arg.substr(8)));
        } else if (arg.rfind("--threads=", 0) == 0) {
            thread_counts.clear();
            for (const std::string &n : split(arg.substr(10))) {
                thread_counts.push_back(static_cast<uint32_t>(std::stoul(n)));
            }
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--chart] [--runs-table] [--sets=a,b] [--threads=2,4] [--runs=N] "
                "[--layout=C,W,K[,S[,P[,T]]]] [--split=P]\n",
                argv[0]);
            return 2;
        }
    }
    int status = 0;
    for (const std::string &name : sets) {
        const data_set set = make_set(name);
        std::vector<uint8_t> want(compress_bound(static_cast<uint32_t>(set.bytes.size())));
        want.resize(static_cast<size_t>(
            compress_lzss(want.data(), static_cast<uint32_t>(want.size()), set.bytes.data(),
                          static_cast<uint32_t>(set.bytes.size())) -
            want.data()));
        for (const uint32_t threads : thread_counts) {
            // The fastest of the runs: on a shared machine the others
            // mostly show other processes taking the CPUs.
            std::vector<run_trace> runs;
            std::vector<uint8_t> out;
            lzss_chunk_layout chosen =
                chosen_encoder_layout(static_cast<uint32_t>(set.bytes.size()), threads);
            const bool override = split_override != 0 && chosen.chunk_size != 0;
            chosen.split = override ? split_override : chosen.split;
            const lzss_chunk_layout *p_used =
                p_layout != nullptr ? p_layout : (override ? &chosen : nullptr);
            for (int r = 0; r < run_count; ++r) {
                runs.push_back(traced_encode(set.bytes, threads, p_used, &out));
                if (out != want) {
                    std::printf("%s, %u threads: the stream differs from compress_lzss's\n",
                                name.c_str(), threads);
                    status = 1;
                }
            }
            std::sort(runs.begin(), runs.end(), [](const run_trace &a, const run_trace &b) {
                return a.end_ns - a.begin_ns < b.end_ns - b.begin_ns;
            });
            std::printf("(fastest of %d runs; their median %.1f ms)\n", run_count,
                        ms(runs[runs.size() / 2].end_ns - runs[runs.size() / 2].begin_ns));
            report(name, set.bytes.size(), threads, runs[0], chart, chunk_rows);
            if (lzss_task_trace::dropped() != 0) {
                std::printf("  (%u spans dropped)\n", lzss_task_trace::dropped());
            }
        }
    }
    return status;
}
