// SPDX-License-Identifier: MIT
#include "scratch_dir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An unset and an empty TMPDIR both fall back to /tmp.
scratch_dir::scratch_dir() {
    const char *p_base = std::getenv("TMPDIR");
    std::string tmpl = std::string(p_base != nullptr && *p_base != '\0' ? p_base : "/tmp") +
                       "/kernpack-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's in tmpl, so it needs a mutable buffer. When it
    // fails, path stays empty, which tells the destructor there is nothing to remove.
    if (mkdtemp(tmpl.data()) != nullptr) {
        path = tmpl;
    }
}

scratch_dir::~scratch_dir() {
    if (!path.empty()) {
        std::error_code ec;
        // The error_code overload reports file system errors without throwing, which would end the
        // program inside a destructor.
        std::filesystem::remove_all(path, ec);
    }
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string &path, const std::string &text) {
    write_file(path, to_bytes(text));
}

std::vector<uint8_t> read_file(const std::string &path, bool *p_ok) {
    std::ifstream in(path, std::ios::binary);
    // Taken right after the open, so an empty file (true) can be told from one that did not open
    // (false).
    if (p_ok != nullptr) {
        *p_ok = static_cast<bool>(in);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// lstat does not follow a symbolic link, so a dangling link counts as existing.
bool file_exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a directory that cannot be opened yields no entries instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> to_bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool make_sparse_file(const std::string &path, int64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    // Extends the file without writing data. If the size is refused, the file created above stays
    // behind.
    const int truncated = ftruncate(fd, static_cast<off_t>(size));
    close(fd);
    return truncated == 0;
}
