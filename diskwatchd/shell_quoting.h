// SPDX-License-Identifier: MIT
// A word for /bin/sh -c that the shell takes as exactly that word.
#pragma once

#include <string>

// The word unchanged where no shell could make more of it, else in single
// quotes.
std::string quoted_for_shell(const std::string &word);
