// SPDX-License-Identifier: MIT
// A private temporary directory per test, removed with everything in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);
// The file's bytes, or an empty vector with `*p_ok` set to false when it
// cannot be read.
std::vector<uint8_t> read_file(const std::string &path, bool *p_ok = nullptr);
bool file_exists(const std::string &path);
// Creates (or truncates) `path` as a sparse file of `size` bytes, which costs
// no disk; false when the file system cannot hold it.
bool make_sparse_file(const std::string &path, int64_t size);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &dir);
std::vector<uint8_t> to_bytes(const std::string &text);
