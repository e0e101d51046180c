// The service's log file: rotated by size into a bounded number of older files, lines never split, a restart
// appending, in a folder whose name has spaces and letters beyond ASCII.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "gateway/log_file.h"

namespace quelt::gateway {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() /
                  fs::u8path("quelt log " + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                             " \xc3\xa9t\xc3\xa9 \xe6\x97\xa5");
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    std::string Path(const std::string &name) const { return (folder_ / name).u8string(); }
    static std::vector<std::string> Lines(const std::string &path)
    {
        std::ifstream in(fs::u8path(path), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    fs::path folder_;
};

TEST_F(LogFileTest, RotatesBySizeKeepingTheNewestLinesWhole)
{
    const std::string path = Path("quelt-gateway.log");
    constexpr std::uintmax_t kMax = 100;
    {
        RotatingLogFile log(path, kMax, 2);
        for (int i = 0; i < 40; ++i)  // "line NN" plus padding and its line break: 20 bytes, five to a file
            log.Write("line " + std::to_string(100 + i) + " ..........");
    }
    // Forty lines of 20 bytes at 100 bytes a file: eight files' worth, of which the current and two kept.
    std::vector<std::string> all;
    for (const char *name : {"quelt-gateway.log.2", "quelt-gateway.log.1", "quelt-gateway.log"}) {
        ASSERT_TRUE(fs::exists(fs::u8path(Path(name)))) << name;
        EXPECT_LE(fs::file_size(fs::u8path(Path(name))), kMax) << name;
        for (const std::string &line : Lines(Path(name)))
            all.push_back(line);
    }
    EXPECT_FALSE(fs::exists(fs::u8path(Path("quelt-gateway.log.3"))));
    ASSERT_EQ(all.size(), 15u);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], "line " + std::to_string(125 + i) + " ..........");
}

TEST_F(LogFileTest, ARestartAppendsAndALineLongerThanTheBoundStandsAlone)
{
    const std::string path = Path("gateway.log");
    RotatingLogFile(path, 100, 1).Write("before the restart");
    RotatingLogFile log(path, 100, 1);
    log.Write("after the restart");
    EXPECT_EQ(Lines(path), (std::vector<std::string>{"before the restart", "after the restart"}));
    const std::string longLine(150, 'x');
    log.Write(longLine);
    EXPECT_EQ(Lines(path), std::vector<std::string>{longLine});
    EXPECT_EQ(Lines(path + ".1"), (std::vector<std::string>{"before the restart", "after the restart"}));
    log.Write("next");
    EXPECT_EQ(Lines(path), std::vector<std::string>{"next"});
    EXPECT_EQ(Lines(path + ".1"), std::vector<std::string>{longLine});
}

TEST_F(LogFileTest, AFolderThatIsNotThereIsRefusedWithItsName)
{
    const std::string path = Path("missing/gateway.log");
    try {
        RotatingLogFile log(path, 100, 1);
        FAIL() << "opened " << path;
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace quelt::gateway
