// A test fixture with a directory of its own under /tmp, removed with all it holds when the test ends.
#pragma once

#include <filesystem>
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
    void TearDown() override
    {
        std::error_code ignored;  // what could not be removed stays in /tmp, as it would after a crash
        std::filesystem::remove_all(directory, ignored);
    }

    std::string Path(const std::string &name) const { return directory + "/" + name; }

    std::string directory;
};

}  // namespace quelt::test
