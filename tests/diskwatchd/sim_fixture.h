// A fresh scripted bus and fresh daemon records for every test. At the end
// every device still present is removed, and then the daemon must hold
// nothing but its attach watch.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "platform_sim.h"

inline constexpr std::uint8_t storage = 8;
inline constexpr std::uint8_t keyboard = 3;
inline constexpr std::uint8_t hub = 9;

inline const std::string connect_run = "system /usr/bin/storagehook.sh connect";
inline const std::string disconnect_run = "system /usr/bin/storagehook.sh disconnect";
inline const std::string removed_write = "stderr Device removed!\n";
inline const std::string found_sandisk = "stderr Device found: vendor $0781, product $5567!\n";
inline const std::string found_kingston = "stderr Device found: vendor $0951, product $1666!\n";

using texts = std::vector<std::string>;

class daemon_on_sim : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the daemon's setup and its run loop until the script is done.
    void run_daemon();
    // Texts of the records, the first one of them matching, from the first
    // index on; -1 when none does.
    static std::ptrdiff_t find_record(const std::string &text, std::size_t from = 0);
    static std::uint64_t time_of(std::size_t index);
    static std::size_t count_output(const std::string &text);
};

std::string arm_record(const char *p_pair, std::uint32_t entry_id);
