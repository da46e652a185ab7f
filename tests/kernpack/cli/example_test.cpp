// SPDX-License-Identifier: MIT
// The example container kept in the repository: it is exactly what its
// generator writes, and it decodes cleanly to the text beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "scratch_dir.h"

namespace {

const std::string examples_dir = KERNPACK_EXAMPLES_DIR;

TEST(Example, CommittedFilesMatchTheirGenerator) {
    scratch_dir dir;
    const program_result res = run_program(
        KERNPACK_MAKE_EXAMPLE, {"make_example", dir.file("demo.prelink"), dir.file("demo.txt")});
    ASSERT_EQ(res.status, 0) << res.err;
    for (const char *name : {"demo.prelink", "demo.txt"}) {
        bool ok = false;
        const std::vector<uint8_t> committed = read_file(examples_dir + "/" + name, &ok);
        ASSERT_TRUE(ok) << name;
        EXPECT_EQ(read_file(dir.file(name)), committed)
            << name << " differs from what the generator makes";
    }
}

TEST(Example, DecodesWithoutWarnings) {
    scratch_dir dir;
    const std::string out = dir.file("demo.out");
    const program_result res =
        run_program(KERNPACK_BIN, {"kernpack", "-d", examples_dir + "/demo.prelink", out});
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(read_file(out), read_file(examples_dir + "/demo.txt"));
}

}  // namespace
