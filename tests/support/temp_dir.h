// A test fixture with a directory of its own under /tmp, removed with all it holds when the test ends.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace quelt::test {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/quelt-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + directory).c_str()); }

    std::string Path(const std::string &name) const { return directory + "/" + name; }

    std::string directory;
};

}  // namespace quelt::test
