// SPDX-License-Identifier: MIT
// The save of the kernpack program as a user meets it: interrupted at each of
// its steps, traced step by step, pointed through /dev/fd at pipes and
// sockets, at FIFOs, along link chains as long as the kernel follows and at
// paths as long as the kernel takes.
//
// The interruptions and failures are placed by a library preloaded into the
// program (save_step_shim.c), which raises the signal or fails the call at a
// named system call of the save, so no case depends on timing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli_messages.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "test_container.h"

namespace {

using bytes = std::vector<uint8_t>;
using names = std::vector<std::string>;

const bytes precious = to_bytes("an older output, which an interrupted save must keep");

std::string write_error(const std::string &path) {
    return "Error writing output file: '" + path + "'!\n";
}
std::string unsynced_error(const std::string &path) {
    return "Error writing output file: '" + path +
           "' (the new file is in place, but may not be on disk)!\n";
}

// The program with the step shim preloaded, and the shim's settings
// ("AT=write", "SIGNAL=2", ...).
run_options with_shim(const std::vector<std::string> &settings) {
    run_options options;
    options.environment.push_back(std::string("LD_PRELOAD=") + KERNPACK_SAVE_STEP_SHIM);
#ifdef KERNPACK_SANITIZED
    // The sanitizer runtime wants to be loaded first; the shim only wraps
    // a few system calls and needs nothing of it.
    options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    for (const std::string &setting : settings) {
        options.environment.push_back("KERNPACK_SHIM_" + setting);
    }
    return options;
}

// Whether the file system under `dir` makes files without a name; cases
// that expect one are skipped where it does not.
bool makes_unnamed_files(const std::string &dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

const std::string no_unnamed_files = "NO_TMPFILE=1";

bool expects_unnamed_files(const std::vector<std::string> &settings) {
    return std::find(settings.begin(), settings.end(), no_unnamed_files) == settings.end();
}

names listing_with(names base, const std::vector<std::string> &more) {
    base.insert(base.end(), more.begin(), more.end());
    std::sort(base.begin(), base.end());
    return base;
}

size_t count_temporaries(const names &listing) {
    return static_cast<size_t>(std::count_if(listing.begin(), listing.end(), [](const auto &n) {
        return n.rfind(".kernpack.", 0) == 0;
    }));
}

struct stat_result {
    bool ok = false;
    struct stat st {};
};

stat_result lstat_of(const std::string &path) {
    stat_result r;
    r.ok = lstat(path.c_str(), &r.st) == 0;
    return r;
}

// The line the shim prints when the directory `dir` is synced.
std::string dir_synced(const std::string &dir) {
    const stat_result r = lstat_of(dir);
    return "~ fsync-dir " + std::to_string(static_cast<unsigned long long>(r.st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(r.st.st_ino)) + "\n";
}

// --- an output of a few hundred megabytes, interrupted at every step ---------

// 144 spaces per group of eight 18-byte matches. The size is a real
// save's; under the sanitizers and the emulator the program is many times
// slower, and a smaller one still takes several write calls' worth of pages.
const uint32_t big_groups = [] {
    constexpr uint32_t native = (256u << 20) / 144;
#ifdef KERNPACK_SANITIZED
    return native / 8;
#else
    return program_runs_emulated() ? native / 8 : native;
#endif
}();
const size_t big_size = size_t{big_groups} * 144;
const size_t big_container_size = 384 + size_t{big_groups} * 17;

// The container is written once per test program, as a file of its own
// beside the scratch directories.
const std::string &big_container_path() {
    static scratch_dir holder;
    static const std::string path = [] {
        const bytes stream = space_match_stream(big_groups);
        const bytes spaces(1 << 20, ' ');
        uLong sum = adler32(0L, Z_NULL, 0);
        for (size_t done = 0; done < big_size; done += spaces.size()) {
            const size_t n = std::min(spaces.size(), big_size - done);
            sum = adler32(sum, spaces.data(), static_cast<uInt>(n));
        }
        container_fields f;
        f.adler32 = static_cast<uint32_t>(sum);
        f.uncompressed_size = static_cast<uint32_t>(big_size);
        f.compressed_size = static_cast<uint32_t>(stream.size());
        const std::string p = holder.file("big.prelink");
        write_file(p, make_container(f, stream));
        return p;
    }();
    return path;
}

// The whole image, read back in pieces: every byte a space.
bool holds_big_image(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    size_t total = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        const auto n = static_cast<size_t>(in.gcount());
        if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                        [](char c) { return c != ' '; })) {
            return false;
        }
        total += n;
    }
    return total == big_size;
}

// qemu-user says so on standard error when a signal that dumps core ends
// the program it runs.
std::string without_emulator_notice(const std::string &err) {
    const std::string notice = "qemu: uncaught target signal ";
    if (!program_runs_emulated() || err.rfind(notice, 0) != 0) {
        return err;
    }
    const size_t end = err.find('\n');
    return end == std::string::npos ? std::string() : err.substr(end + 1);
}

enum class left { old_file, new_file, nothing };

struct interruption {
    const char *name;
    std::vector<std::string> settings;  // for the shim
    int sig;                            // the signal that ends the run; 0 when it goes on
    bool had_target;                    // an older output is there
    left target;
    size_t temporaries;  // what SIGKILL may leave, as kernpack(1) says; 0 otherwise
};

void PrintTo(const interruption &c, std::ostream *p_os) { *p_os << c.name; }

std::string at(const char *step) { return std::string("AT=") + step; }
std::string raising(int sig) { return "SIGNAL=" + std::to_string(sig); }
const std::string half_the_image_at_most = "FSIZE=" + std::to_string(big_size / 2);

std::vector<interruption> interruptions() {
    return {
        // Unnamed file: it has no name until its bytes are on disk; the name
        // is given and moved with the signals held back.
        {"unnamed_writing_sigint", {at("write"), raising(SIGINT)}, SIGINT, true, left::old_file, 0},
        {"unnamed_on_disk_sigterm",
         {at("fsync-file"), raising(SIGTERM)},
         SIGTERM,
         true,
         left::old_file,
         0},
        {"unnamed_linked_sighup", {at("link"), raising(SIGHUP)}, SIGHUP, true, left::new_file, 0},
        {"unnamed_renamed_sigpipe",
         {at("rename"), raising(SIGPIPE)},
         SIGPIPE,
         true,
         left::new_file,
         0},
        {"unnamed_dir_synced_sigquit",
         {at("fsync-dir"), raising(SIGQUIT)},
         SIGQUIT,
         true,
         left::new_file,
         0},
        {"unnamed_new_writing_sigterm",
         {at("write"), raising(SIGTERM)},
         SIGTERM,
         false,
         left::nothing,
         0},
        {"unnamed_new_linked_sigint",
         {at("link"), raising(SIGINT)},
         SIGINT,
         false,
         left::new_file,
         0},
        // A named temporary where the file system has no unnamed files: the
        // handler removes it.
        {"named_created_sigint",
         {no_unnamed_files, at("create"), raising(SIGINT)},
         SIGINT,
         true,
         left::old_file,
         0},
        {"named_writing_sighup",
         {no_unnamed_files, at("write"), raising(SIGHUP)},
         SIGHUP,
         true,
         left::old_file,
         0},
        {"named_on_disk_sigpipe",
         {no_unnamed_files, at("fsync-file"), raising(SIGPIPE)},
         SIGPIPE,
         true,
         left::old_file,
         0},
        {"named_renamed_sigterm",
         {no_unnamed_files, at("rename"), raising(SIGTERM)},
         SIGTERM,
         true,
         left::new_file,
         0},
        {"named_dir_synced_sigint",
         {no_unnamed_files, at("fsync-dir"), raising(SIGINT)},
         SIGINT,
         true,
         left::new_file,
         0},
        {"named_new_writing_sigquit",
         {no_unnamed_files, at("write"), raising(SIGQUIT)},
         SIGQUIT,
         false,
         left::nothing,
         0},
        // The kernel itself raises SIGXFSZ at the write past the limit.
        {"unnamed_file_size_limit", {half_the_image_at_most}, SIGXFSZ, true, left::old_file, 0},
        {"named_file_size_limit",
         {no_unnamed_files, half_the_image_at_most},
         SIGXFSZ,
         true,
         left::old_file,
         0},
        // Started under nohup: the ignored signal stays ignored.
        {"sighup_ignored_goes_on",
         {"IGNORE=" + std::to_string(SIGHUP), at("write"), raising(SIGHUP)},
         0,
         true,
         left::new_file,
         0},
        // What no handler can help with, as kernpack(1) says: an unnamed file
        // vanishes with the process, a named temporary stays.
        {"unnamed_writing_sigkill",
         {at("write"), raising(SIGKILL)},
         SIGKILL,
         true,
         left::old_file,
         0},
        {"named_writing_sigkill",
         {no_unnamed_files, at("write"), raising(SIGKILL)},
         SIGKILL,
         true,
         left::old_file,
         1},
    };
}

class SaveInterrupted : public ::testing::TestWithParam<interruption> {};

TEST_P(SaveInterrupted, LeavesTheOldFileOrTheNewOneAndNoTemporary) {
    const interruption &c = GetParam();
    scratch_dir dir;
    if (expects_unnamed_files(c.settings) && !makes_unnamed_files(dir.path)) {
        GTEST_SKIP() << "the file system under " << dir.path << " has no O_TMPFILE";
    }
    const std::string out = dir.file("out.raw");
    if (c.had_target) {
        write_file(out, precious);
    }
    const program_result res = run({"-d", big_container_path(), out}, with_shim(c.settings));
    const std::string progress = banner + loaded(big_container_path(), big_container_size) +
                                 decompressing(big_container_size - 384, big_size);
    if (c.sig != 0) {
        EXPECT_TRUE(res.signalled) << "status " << res.status << ", " << res.err;
        EXPECT_EQ(res.status, 128 + c.sig);
        EXPECT_EQ(res.out, progress);
        EXPECT_EQ(without_emulator_notice(res.err), "");
    } else {
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, progress + wrote(out, big_size));
    }
    const names listing = list_dir(dir.path);
    EXPECT_EQ(count_temporaries(listing), c.temporaries);
    const bool target_there = c.target != left::nothing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), "out.raw"), target_there ? 1 : 0);
    EXPECT_EQ(listing.size(), (target_there ? 1u : 0u) + c.temporaries);
    if (c.target == left::old_file) {
        EXPECT_EQ(read_file(out), precious);
    } else if (c.target == left::new_file) {
        EXPECT_TRUE(holds_big_image(out)) << "the target is not the whole image";
    }
}

INSTANTIATE_TEST_SUITE_P(Save, SaveInterrupted, ::testing::ValuesIn(interruptions()),
                         [](const ::testing::TestParamInfo<interruption> &info) {
                             return std::string(info.param.name);
                         });

// --- the steps of a save, and where the directory is synced ------------------

const bytes small_image = [] {
    bytes b(5000);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    }
    return b;
}();
const bytes small_container = honest_container(small_image);
const size_t small_payload = small_container.size() - 384;

enum class ends { wrote, write_error, unsynced };

struct step_case {
    const char *name;
    std::vector<std::string> settings;
    bool had_target;
    bool through_link;  // the output names a link into another directory
    // The shim's lines; "fsync-dir" stands for the sync of the directory
    // that really holds the target.
    std::vector<std::string> steps;
    ends end;
};

void PrintTo(const step_case &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<step_case> step_cases() {
    const std::vector<std::string> unnamed_replace = {
        "unnamed",  "write", "fsync-file", "link temporary", "rename temporary target.raw",
        "fsync-dir"};
    const std::vector<std::string> named_replace = {"create temporary", "write", "fsync-file",
                                                    "rename temporary target.raw", "fsync-dir"};
    return {
        {"new_target_gets_its_name_at_once",
         {},
         false,
         false,
         {"unnamed", "write", "fsync-file", "link target.raw", "fsync-dir"},
         ends::wrote},
        {"existing_target", {}, true, false, unnamed_replace, ends::wrote},
        {"through_a_link_the_real_directory_is_synced",
         {},
         true,
         true,
         unnamed_replace,
         ends::wrote},
        {"no_unnamed_files", {no_unnamed_files}, true, false, named_replace, ends::wrote},
        {"no_unnamed_files_new_target",
         {no_unnamed_files},
         false,
         false,
         named_replace,
         ends::wrote},
        // A kernel that lets only a privileged process link a descriptor:
        // linked through /proc/self/fd instead.
        {"kernel_links_only_through_proc",
         {at("link-by-descriptor"), "ERRNO=" + std::to_string(ENOENT)},
         true,
         false,
         unnamed_replace,
         ends::wrote},
        // Neither AT_EMPTY_PATH nor /proc/self/fd can name the file: written
        // again under a named temporary.
        {"kernel_cannot_name_an_unnamed_file",
         {at("link"), "ERRNO=" + std::to_string(ENOENT)},
         true,
         false,
         {"unnamed", "write", "fsync-file", "create temporary", "write", "fsync-file",
          "rename temporary target.raw", "fsync-dir"},
         ends::wrote},
        {"directory_sync_fails",
         {at("fsync-dir"), "ERRNO=" + std::to_string(EIO)},
         true,
         false,
         {"unnamed", "write", "fsync-file", "link temporary", "rename temporary target.raw"},
         ends::unsynced},
        // A file system that cannot sync a directory has nothing more to
        // write for it: the save is whole.
        {"directory_cannot_be_synced",
         {at("fsync-dir"), "ERRNO=" + std::to_string(EINVAL)},
         true,
         false,
         {"unnamed", "write", "fsync-file", "link temporary", "rename temporary target.raw"},
         ends::wrote},
        {"named_directory_cannot_be_synced",
         {no_unnamed_files, at("fsync-dir"), "ERRNO=" + std::to_string(EINVAL)},
         false,
         false,
         {"create temporary", "write", "fsync-file", "rename temporary target.raw"},
         ends::wrote},
        // What the kernel answers for a target that is a mount point.
        {"rename_refused",
         {at("rename"), "ERRNO=" + std::to_string(EBUSY)},
         true,
         false,
         {"unnamed", "write", "fsync-file", "link temporary", "unlink temporary"},
         ends::write_error},
        {"named_rename_refused",
         {no_unnamed_files, at("rename"), "ERRNO=" + std::to_string(EBUSY)},
         true,
         false,
         {"create temporary", "write", "fsync-file", "unlink temporary"},
         ends::write_error},
        {"disk_full",
         {at("write"), "ERRNO=" + std::to_string(ENOSPC)},
         true,
         false,
         {"unnamed"},
         ends::write_error},
        {"named_disk_full",
         {no_unnamed_files, at("write"), "ERRNO=" + std::to_string(ENOSPC)},
         true,
         false,
         {"create temporary", "unlink temporary"},
         ends::write_error},
    };
}

class SaveSteps : public ::testing::TestWithParam<step_case> {};

// "Wrote output file" comes only after the directory is synced; a failed
// sync says the new file is there, any other failure keeps the old one.
TEST_P(SaveSteps, InOrderAndTheDirectorySyncedBeforeWrote) {
    const step_case &c = GetParam();
    scratch_dir dir;
    if (expects_unnamed_files(c.settings) && !makes_unnamed_files(dir.path)) {
        GTEST_SKIP() << "the file system under " << dir.path << " has no O_TMPFILE";
    }
    const std::string in = dir.file("in.prelink");
    write_file(in, small_container);
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string real_dir = c.through_link ? dir.file("real") : dir.path;
    const std::string target = real_dir + "/target.raw";
    std::string out = target;
    if (c.through_link) {
        out = dir.file("link");
        ASSERT_EQ(symlink("real/target.raw", out.c_str()), 0);
    }
    if (c.had_target) {
        write_file(target, precious);
    }
    std::vector<std::string> settings = c.settings;
    settings.push_back("TRACE=1");
    const program_result res = run({"-d", in, out}, with_shim(settings));

    std::string trace;
    for (const std::string &step : c.steps) {
        trace += step == "fsync-dir" ? dir_synced(real_dir) : "~ " + step + "\n";
    }
    const std::string progress = banner + loaded(in, small_container.size()) +
                                 decompressing(small_payload, small_image.size());
    EXPECT_EQ(res.out,
              progress + trace + (c.end == ends::wrote ? wrote(out, small_image.size()) : ""));
    EXPECT_EQ(res.err, c.end == ends::wrote      ? ""
                       : c.end == ends::unsynced ? unsynced_error(out)
                                                 : write_error(out));
    EXPECT_EQ(res.status, c.end == ends::wrote ? 0 : 1);
    if (c.end == ends::write_error) {
        EXPECT_EQ(read_file(target), precious);
    } else {
        EXPECT_TRUE(same_bytes(read_file(target), small_image));
    }
    EXPECT_EQ(list_dir(real_dir),
              listing_with(c.through_link ? names{} : names{"in.prelink", "real"}, {"target.raw"}));
    if (c.through_link) {
        EXPECT_TRUE(S_ISLNK(lstat_of(out).st.st_mode)) << "the link was replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Save, SaveSteps, ::testing::ValuesIn(step_cases()),
                         [](const ::testing::TestParamInfo<step_case> &info) {
                             return std::string(info.param.name);
                         });

// A background job of a shell without job control starts with SIGINT and
// SIGQUIT ignored, and a test runner started so would hand that on: the
// program must still meet each signal as a user's shell gives it, or an
// interrupted save becomes a finished one.
TEST(SaveUnderARunner, ThatIgnoresSigintAndSigquitIsStillInterrupted) {
    struct ignored_while_alive {
        int sig;
        struct sigaction previous {};
        explicit ignored_while_alive(int s) : sig(s) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(sig, &ignore, &previous);
        }
        ~ignored_while_alive() { sigaction(sig, &previous, nullptr); }
    };
    for (const int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        const ignored_while_alive by_runner_int(SIGINT);
        const ignored_while_alive by_runner_quit(SIGQUIT);
        scratch_dir dir;
        const std::string in = dir.file("in.prelink");
        write_file(in, small_container);
        const std::string out = dir.file("target.raw");
        write_file(out, precious);
        const program_result res =
            run({"-d", in, out}, with_shim({no_unnamed_files, at("write"), raising(sig)}));
        EXPECT_TRUE(res.signalled) << "status " << res.status << ", " << res.out << res.err;
        EXPECT_EQ(res.status, 128 + sig);
        EXPECT_EQ(read_file(out), precious);
        EXPECT_EQ(list_dir(dir.path), (names{"in.prelink", "target.raw"}));
    }
}

// --- the output's name may begin with '-' -----------------------------------

// Options end at the first name: "kernpack img.p -e" decodes into a file
// named "-e" in the working directory.
TEST(OutputName, AfterTheFirstNameADashIsPartOfAName) {
    scratch_dir dir;
    write_file(dir.file("img.p"), small_container);
    run_options options;
    options.cwd = dir.path;
    const program_result res = run({"img.p", "-e"}, options);
    EXPECT_EQ(res.out, banner + loaded("img.p", small_container.size()) +
                           decompressing(small_payload, small_image.size()) +
                           wrote("-e", small_image.size()));
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir.file("-e")), small_image));
    EXPECT_EQ(list_dir(dir.path), (names{"-e", "img.p"}));
}

// --- outputs the shell points at: descriptors, FIFOs, sockets ----------------

// Larger than a pipe's buffer, so the reader and the program take turns.
const bytes pipe_image = [] {
    bytes b(300000);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 10));
    }
    return b;
}();
const bytes pipe_container = honest_container(pipe_image);

// Reads `fd` to its end on a thread of its own.
struct reader {
    bytes got;
    std::thread thread;
    explicit reader(int fd)
        : thread([this, fd] {
              std::vector<uint8_t> chunk(65536);
              ssize_t n = 0;
              while ((n = read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR)) {
                  got.insert(got.end(), chunk.begin(), chunk.begin() + std::max<ssize_t>(n, 0));
              }
          }) {}
    bytes finish() {
        thread.join();
        return got;
    }
};

// The number the program has the descriptor under, as a shell's 60> would.
constexpr int handed_fd = 60;

enum class target_kind {
    pipe,
    socket_pair,
    deleted_file,  // open, its name removed
    named_file,    // opened by the shell under its name
    fifo,
    standard_output,
    listening_socket,
    pipe_without_reader,
};

struct shell_target {
    const char *name;
    target_kind kind;
    const char *path;  // "%d" is the handed descriptor; a plain name is in the scratch dir
};

void PrintTo(const shell_target &c, std::ostream *p_os) { *p_os << c.name; }

std::vector<shell_target> shell_targets() {
    return {
        {"pipe_dev_fd", target_kind::pipe, "/dev/fd/%d"},
        {"pipe_proc_self_fd", target_kind::pipe, "/proc/self/fd/%d"},
        {"socket_dev_fd", target_kind::socket_pair, "/dev/fd/%d"},
        {"socket_proc_self_fd", target_kind::socket_pair, "/proc/self/fd/%d"},
        {"deleted_file_dev_fd", target_kind::deleted_file, "/dev/fd/%d"},
        {"named_file_proc_self_fd", target_kind::named_file, "/proc/self/fd/%d"},
        {"fifo", target_kind::fifo, "fifo"},
        {"dev_stdout_a_pipe", target_kind::standard_output, "/dev/stdout"},
        {"listening_socket_node", target_kind::listening_socket, "sock"},
        {"pipe_without_reader", target_kind::pipe_without_reader, "/dev/fd/%d"},
    };
}

std::string target_path(const shell_target &c, const scratch_dir &dir) {
    if (c.path[0] != '/') {
        return dir.file(c.path);
    }
    char path[64];
    std::snprintf(path, sizeof path, c.path, handed_fd);
    return path;
}

class ShellTarget : public ::testing::TestWithParam<shell_target> {};

TEST_P(ShellTarget, WrittenWhereThePathLeads) {
    const shell_target &c = GetParam();
    if (std::string(c.path).rfind("/dev/", 0) == 0 && !lstat_of(c.path).ok &&
        !lstat_of("/dev/fd").ok) {
        GTEST_SKIP() << "no /dev/fd here";
    }
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    write_file(in, pipe_container);
    const std::string out = target_path(c, dir);
    run_options options;
    int ours = -1;    // the test's end, read after the run
    int handed = -1;  // the end the program gets, closed after the run
    names expected_listing{"in.prelink"};
    switch (c.kind) {
        case target_kind::pipe:
        case target_kind::pipe_without_reader:
        case target_kind::socket_pair: {
            int ends[2];
            ASSERT_EQ(c.kind == target_kind::socket_pair
                          ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                          : pipe2(ends, O_CLOEXEC),
                      0);
            ours = ends[0];
            handed = ends[1];
            if (c.kind == target_kind::pipe_without_reader) {
                close(ours);
                ours = -1;
            }
            break;
        }
        case target_kind::deleted_file:
        case target_kind::named_file:
            ours = open(dir.file("file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(ours, 0);
            ASSERT_EQ(write(ours, precious.data(), precious.size()),
                      static_cast<ssize_t>(precious.size()));
            handed = dup(ours);
            if (c.kind == target_kind::deleted_file) {
                ASSERT_EQ(unlink(dir.file("file").c_str()), 0);
            } else {
                expected_listing.push_back("file");
            }
            break;
        case target_kind::fifo:
            ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
            expected_listing.push_back("fifo");
            break;
        case target_kind::listening_socket: {
            ours = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(out.size(), sizeof addr.sun_path);
            std::copy(out.begin(), out.end(), addr.sun_path);
            ASSERT_EQ(bind(ours, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(ours, 1), 0);
            expected_listing.push_back("sock");
            break;
        }
        case target_kind::standard_output:
            break;
    }
    if (handed >= 0) {
        options.descriptors.push_back({handed_fd, handed});
    }
    const bool streams = c.kind == target_kind::pipe || c.kind == target_kind::socket_pair;
    std::unique_ptr<reader> p_reader;
    if (streams) {
        p_reader = std::make_unique<reader>(ours);
    }
    std::thread fifo_reader;
    bytes from_fifo;
    if (c.kind == target_kind::fifo) {
        fifo_reader = std::thread([&] {
            const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            reader r(fd);
            from_fifo = r.finish();
            close(fd);
        });
    }
    const program_result res = run({"-d", in, out}, options);
    if (handed >= 0) {
        close(handed);
    }
    bytes received;
    if (streams) {
        received = p_reader->finish();
    } else if (c.kind == target_kind::fifo) {
        fifo_reader.join();
        received = from_fifo;
    } else if (c.kind == target_kind::deleted_file) {
        received.resize(pipe_image.size() + precious.size());
        const ssize_t n = pread(ours, received.data(), received.size(), 0);
        received.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    } else if (c.kind == target_kind::named_file) {
        received = read_file(dir.file("file"));
    }

    const std::string progress = banner + loaded(in, pipe_container.size()) +
                                 decompressing(pipe_container.size() - 384, pipe_image.size());
    switch (c.kind) {
        case target_kind::listening_socket:
            EXPECT_EQ(res.out, progress);
            EXPECT_EQ(res.err, write_error(out));
            EXPECT_EQ(res.status, 1);
            EXPECT_TRUE(S_ISSOCK(lstat_of(out).st.st_mode)) << "the socket was replaced";
            EXPECT_LT(accept(ours, nullptr, nullptr), 0) << "the program connected";
            break;
        case target_kind::pipe_without_reader:
            EXPECT_EQ(res.out, progress);
            EXPECT_EQ(res.status, 128 + SIGPIPE);
            EXPECT_TRUE(res.signalled);
            break;
        case target_kind::standard_output:
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_TRUE(
                same_bytes(to_bytes(res.out),
                           to_bytes(progress + std::string(pipe_image.begin(), pipe_image.end()) +
                                    wrote(out, pipe_image.size()))));
            break;
        default:
            EXPECT_EQ(res.out, progress + wrote(out, pipe_image.size()));
            EXPECT_EQ(res.err, "");
            EXPECT_EQ(res.status, 0);
            EXPECT_TRUE(same_bytes(received, pipe_image));
            break;
    }
    if (ours >= 0) {
        close(ours);
    }
    EXPECT_EQ(list_dir(dir.path), listing_with(expected_listing, {}));
}

INSTANTIATE_TEST_SUITE_P(Save, ShellTarget, ::testing::ValuesIn(shell_targets()),
                         [](const ::testing::TestParamInfo<shell_target> &info) {
                             return std::string(info.param.name);
                         });

// The issue's own line: bash gives the program /dev/fd/63, a pipe to a
// reader it started.
TEST(ShellTarget, ProcessSubstitutionOfBash) {
    if (program_runs_emulated()) {
        GTEST_SKIP() << "bash would start the program natively; the table covers the emulated run";
    }
    if (!lstat_of("/bin/bash").ok) {
        GTEST_SKIP() << "no bash here";
    }
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    const std::string received = dir.file("received");
    write_file(in, pipe_container);
    const program_result res = run_program(
        "/bin/bash",
        {"bash", "-c", "\"$1\" -d \"$2\" >(cat >\"$3\"); status=$?; wait $!; exit $status", "bash",
         kernpack_bin, in, received});
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("Wrote output file: '/dev/fd/"), std::string::npos) << res.out;
    EXPECT_TRUE(same_bytes(read_file(received), pipe_image));
    EXPECT_EQ(list_dir(dir.path), (names{"in.prelink", "received"}));
}

// --- symbolic link chains as long as the kernel follows ----------------------

struct chain_case {
    const char *name;
    int links;
    bool target_exists;
};

void PrintTo(const chain_case &c, std::ostream *p_os) { *p_os << c.name; }

class LinkChain : public ::testing::TestWithParam<chain_case> {};

// The links take turns between two directories and name the next one
// relative to their own, so each step is followed from where it lies.
TEST_P(LinkChain, FollowedAsFarAsTheKernelFollows) {
    const chain_case &c = GetParam();
    constexpr int kernel_limit = 40;
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    write_file(in, small_container);
    for (const char *sub : {"a", "b", "real"}) {
        ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
    }
    const auto link_dir = [](int k) { return std::string(k % 2 == 1 ? "a" : "b"); };
    std::vector<std::pair<std::string, std::string>> links;  // path, text
    for (int k = 1; k <= c.links; ++k) {
        const std::string text = k == c.links
                                     ? std::string("../real/target.raw")
                                     : "../" + link_dir(k + 1) + "/l" + std::to_string(k + 1);
        links.emplace_back(dir.file(link_dir(k) + "/l" + std::to_string(k)), text);
        ASSERT_EQ(symlink(text.c_str(), links.back().first.c_str()), 0);
    }
    if (c.target_exists) {
        write_file(dir.file("real/target.raw"), precious);
    }
    const std::string out = links.front().first;
    const program_result res = run({"-d", in, out});
    const std::string progress = banner + loaded(in, small_container.size()) +
                                 decompressing(small_payload, small_image.size());
    if (c.links <= kernel_limit) {
        EXPECT_EQ(res.out, progress + wrote(out, small_image.size()));
        EXPECT_EQ(res.err, "");
        EXPECT_TRUE(same_bytes(read_file(dir.file("real/target.raw")), small_image));
    } else {
        EXPECT_EQ(res.out, progress);
        EXPECT_EQ(res.err, write_error(out));
        EXPECT_EQ(list_dir(dir.file("real")), c.target_exists ? names{"target.raw"} : names{});
        if (c.target_exists) {
            EXPECT_EQ(read_file(dir.file("real/target.raw")), precious);
        }
    }
    for (const auto &[path, text] : links) {
        std::string seen(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), seen.data(), seen.size());
        EXPECT_EQ(seen.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), text) << path;
    }
    EXPECT_EQ(count_temporaries(list_dir(dir.file("a"))) +
                  count_temporaries(list_dir(dir.file("b"))) +
                  count_temporaries(list_dir(dir.file("real"))),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Save, LinkChain,
                         ::testing::Values(chain_case{"forty_to_a_file", 40, true},
                                           chain_case{"forty_to_a_new_name", 40, false},
                                           chain_case{"forty_one_to_a_file", 41, true},
                                           chain_case{"forty_one_to_a_new_name", 41, false}),
                         [](const ::testing::TestParamInfo<chain_case> &info) {
                             return std::string(info.param.name);
                         });

// --- paths as long as the kernel takes ----------------------------------------

// Creates directories below `base` so that the returned prefix, which ends
// in '/', is exactly `length` characters long.
std::string deep_prefix(const std::string &base, size_t length) {
    std::string prefix = base + "/";
    if (mkdir(base.c_str(), 0755) != 0) {
        return "";
    }
    while (prefix.size() < length) {
        const size_t room = length - prefix.size();
        // A name of at most 255 characters and the '/' after it; never leave
        // a remainder too short for a name.
        const size_t name = room > 256 + 2 ? 200 : room - 1;
        prefix += std::string(name, 'd') + "/";
        if (mkdir(prefix.c_str(), 0755) != 0) {
            return "";
        }
    }
    return prefix;
}

struct long_path_case {
    const char *name;
    size_t length;     // of the whole output path
    size_t last_name;  // of its last component
    bool had_target;
};

void PrintTo(const long_path_case &c, std::ostream *p_os) { *p_os << c.name; }

class LongPath : public ::testing::TestWithParam<long_path_case> {};

TEST_P(LongPath, AnyPathTheKernelTakesCanBeTheTarget) {
    const long_path_case &c = GetParam();
    scratch_dir dir;
    const std::string in = dir.file("in.prelink");
    write_file(in, small_container);
    const std::string prefix = deep_prefix(dir.file("deep"), c.length - c.last_name);
    ASSERT_FALSE(prefix.empty()) << "cannot build the directories";
    const std::string out = prefix + std::string(c.last_name, 'n');
    ASSERT_EQ(out.size(), c.length);
    const bool kernel_takes_it = c.length < PATH_MAX;
    if (c.had_target && kernel_takes_it) {
        write_file(out, precious);
    }
    const program_result res = run({"-d", in, out});
    const std::string progress = banner + loaded(in, small_container.size()) +
                                 decompressing(small_payload, small_image.size());
    const names expected = kernel_takes_it ? names{std::string(c.last_name, 'n')} : names{};
    if (kernel_takes_it) {
        EXPECT_EQ(res.out, progress + wrote(out, small_image.size()));
        EXPECT_EQ(res.err, "");
        EXPECT_TRUE(same_bytes(read_file(out), small_image));
    } else {
        EXPECT_EQ(res.out, progress);
        EXPECT_EQ(res.err, write_error(out));
    }
    EXPECT_EQ(list_dir(prefix.substr(0, prefix.size() - 1)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Save, LongPath,
    ::testing::Values(long_path_case{"longest_path_short_name_replaced", PATH_MAX - 1, 1, true},
                      long_path_case{"longest_path_longest_name_replaced", PATH_MAX - 1, 255, true},
                      long_path_case{"longest_path_longest_name_new", PATH_MAX - 1, 255, false},
                      long_path_case{"one_past_the_longest_refused", PATH_MAX, 200, false}),
    [](const ::testing::TestParamInfo<long_path_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace
