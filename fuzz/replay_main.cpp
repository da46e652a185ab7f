// SPDX-License-Identifier: MIT
// Runs a fuzzer's entry point over saved inputs without a fuzzing engine:
// every regular file of each directory named on the command line (or a file
// named directly) is passed once, so CI can replay the committed corpus and
// a crash input can be rerun under a debugger.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // An exact-sized heap copy, so the sanitizer sees a read past the input's
    // end even when the file is empty.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    input.shrink_to_fit();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

// Returns the number of files run, or -1 when the argument cannot be read.
int run_argument(const std::filesystem::path &arg) {
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) {
        return run_file(arg) ? 1 : -1;
    }
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    if (ec) {
        std::fprintf(stderr, "cannot list %s\n", arg.c_str());
        return -1;
    }
    int count = 0;
    for (const auto &file : files) {
        if (!run_file(file)) {
            return -1;
        }
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s corpus_dir_or_file...\n", argv[0]);
        return 2;
    }
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        const int count = run_argument(argv[i]);
        if (count < 0) {
            return 1;
        }
        total += count;
    }
    // An empty corpus would pass without testing anything.
    if (total == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::printf("ran %d inputs\n", total);
    return 0;
}
