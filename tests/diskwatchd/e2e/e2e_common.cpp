// SPDX-License-Identifier: MIT
#include "e2e_common.h"

#include <array>
#include <cstdio>
#include <sstream>

std::string found_text(std::uint16_t vendor, std::uint16_t product) {
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "Device found: vendor $%04x, product $%04x!",
                  static_cast<unsigned>(vendor), static_cast<unsigned>(product));
    return line.data();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
