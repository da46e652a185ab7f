// SPDX-License-Identifier: MIT
#include "shell_quoting.h"

#include <algorithm>
#include <cstring>

namespace {

// Characters that no shell treats specially anywhere in a word.
bool is_plain_shell_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("._-:/+@,%", c) != nullptr);
}

}  // namespace

std::string quoted_for_shell(const std::string &word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_shell_character)) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}
