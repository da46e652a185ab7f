// SPDX-License-Identifier: MIT
#include "journal_stream.h"

#include <sys/stat.h>

#include <cstdint>

namespace {

// Decimal digits up to the end or the separator; false for none or an
// overflow.
bool read_decimal(const char **pp_text, char end, std::uintmax_t *p_value) {
    const char *p_text = *pp_text;
    std::uintmax_t value = 0;
    if (*p_text == end) {
        return false;
    }
    for (; *p_text != end; ++p_text) {
        // The limit is tested before the multiplication, so value * 10 + 9 cannot wrap. A null
        // byte ahead of the separator is no digit, which stops the loop at the end of the string.
        if (*p_text < '0' || *p_text > '9' || value > (UINTMAX_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uintmax_t>(*p_text - '0');
    }
    *pp_text = p_text;
    *p_value = value;
    return true;
}

}  // namespace

bool is_journal_stream(const char *p_journal_stream, int fd) {
    if (p_journal_stream == nullptr) {
        return false;
    }
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    const char *p_text = p_journal_stream;
    if (!read_decimal(&p_text, ':', &device)) {
        return false;
    }
    // read_decimal leaves the pointer on the ':' itself.
    ++p_text;
    // With the null as separator, anything after the inode's digits makes the whole text invalid.
    if (!read_decimal(&p_text, '\0', &inode)) {
        return false;
    }
    struct stat info {};
    return fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_dev) == device &&
           static_cast<std::uintmax_t>(info.st_ino) == inode;
}

// Syslog's priorities are the digits 0 to 7.
std::string journal_line(line_priority priority, const char *p_bytes, std::size_t sz_bytes) {
    // The three extra bytes are for "<N>"; the priority has to be a single digit.
    std::string line;
    line.reserve(sz_bytes + 3);
    line += '<';
    line += static_cast<char>('0' + static_cast<unsigned>(priority));
    line += '>';
    line.append(p_bytes, sz_bytes);
    return line;
}
