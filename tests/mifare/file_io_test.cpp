// Writing card files: never through a symlink, never readable by others, the old file whole until the new one
// is complete, and nothing left behind.
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mifare/file_io.h"
#include "tests/support/temp_dir.h"

using namespace quelt::mifare;

namespace {

class FileWrites : public quelt::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        oldMask = umask(022);
    }
    void TearDown() override
    {
        umask(oldMask);
        TempDirTest::TearDown();
    }

    static std::string Content(const std::string &path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    static void Put(const std::string &path, const std::string &content, mode_t mode)
    {
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
    }
    static mode_t ModeOf(const std::string &path)
    {
        struct stat info;
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    }
    std::set<std::string> Entries() const
    {
        std::set<std::string> names;
        DIR *listing = opendir(directory.c_str());
        while (dirent *entry = readdir(listing))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        closedir(listing);
        return names;
    }

    mode_t oldMask = 0;
};

TEST_F(FileWrites, TheModeIsPrivateUnlessTheOldFileWasNarrower)
{
    struct Case {
        const char *behaviour;
        mode_t before;  // 0: no file yet
        mode_t after;
    };
    const Case cases[] = {
        {"a new file is 0600 whatever the umask allows", 0, 0600},
        {"a 0644 file becomes 0600: it holds keys", 0644, 0600},
        {"a 0640 file becomes 0600", 0640, 0600},
        {"a 0600 file stays 0600", 0600, 0600},
        {"a 0400 file keeps its narrower mode", 0400, 0400},
    };
    for (const Case &c : cases) {
        std::string path = Path("card.bin");
        unlink(path.c_str());
        if (c.before != 0)
            Put(path, "old", c.before);
        WriteFileSafely(path, "new");
        EXPECT_EQ(Content(path), "new") << c.behaviour;
        EXPECT_TRUE(S_ISREG(ModeOf(path))) << c.behaviour;
        EXPECT_EQ(ModeOf(path) & 07777, c.after) << c.behaviour;
        EXPECT_EQ(Entries(), std::set<std::string>{"card.bin"}) << c.behaviour << ": nothing left beside it";
    }
}

TEST_F(FileWrites, NoSymlinkIsEverWrittenThrough)
{
    std::string precious = Path("precious.txt");
    Put(precious, "precious", 0644);

    // One planted where a temporary file would be named after the target, one that is the target itself.
    ASSERT_EQ(symlink(precious.c_str(), Path("v.bin.part").c_str()), 0);
    WriteFileSafely(Path("v.bin"), "dump");
    EXPECT_EQ(Content(precious), "precious");
    EXPECT_EQ(Content(Path("v.bin")), "dump");
    EXPECT_TRUE(S_ISLNK(ModeOf(Path("v.bin.part")))) << "the planted link is left as it was";

    ASSERT_EQ(symlink(precious.c_str(), Path("link.bin").c_str()), 0);
    WriteFileSafely(Path("link.bin"), "dump");
    EXPECT_EQ(Content(precious), "precious") << "the link is replaced, not followed";
    EXPECT_TRUE(S_ISREG(ModeOf(Path("link.bin"))));
    EXPECT_EQ(ModeOf(Path("link.bin")) & 07777, 0600u);
    EXPECT_EQ(Entries(), (std::set<std::string>{"link.bin", "precious.txt", "v.bin", "v.bin.part"}));
}

TEST_F(FileWrites, AWriteThatCannotHappenLeavesEverythingAsItWas)
{
    Put(Path("card.bin"), "old", 0600);
    ASSERT_EQ(mkdir(Path("dir.bin").c_str(), 0700), 0);
    // A named pipe stands for every special file: as root, the same rename would put a file of keys in the
    // place of /dev/null.
    ASSERT_EQ(mkfifo(Path("pipe.bin").c_str(), 0600), 0);
    for (const std::string &path : {Path("missing/card.bin"), Path("dir.bin"), Path("pipe.bin")}) {
        EXPECT_THROW(WriteFileSafely(path, "new"), FileError) << path;
        EXPECT_THROW(CheckWritable(path), FileError) << path;
    }
    EXPECT_TRUE(S_ISFIFO(ModeOf(Path("pipe.bin")))) << "the pipe is left in its place";
    try {
        WriteFileSafely(Path("missing/card.bin"), "new");
    } catch (const FileError &error) {
        EXPECT_EQ(std::string(error.what()),
                  Path("missing/card.bin") + ": cannot be written: No such file or directory");
    }
    CheckWritable(Path("card.bin"));
    CheckWritable(Path("new.bin"));
    EXPECT_EQ(Content(Path("card.bin")), "old");
    EXPECT_EQ(Entries(), (std::set<std::string>{"card.bin", "dir.bin", "pipe.bin"}));
}

TEST_F(FileWrites, ExtensionsAreLowerCaseWithTheirDot)
{
    EXPECT_EQ(ExtensionOf("a/card.MFD"), ".mfd");
    EXPECT_EQ(ExtensionOf("card"), "");
    EXPECT_EQ(ExtensionOf("dir.d/card"), "");
    EXPECT_THROW(ReadFile(Path("none"), {16, "a test file"}), FileError);
}

}  // namespace
