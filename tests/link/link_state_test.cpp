// The link's states on a real pseudo-terminal: USB names, closing, reopening, exclusive use, line settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "quelt.h"
#include "tests/support/pty_peer.h"

using namespace quelt::test;

namespace {

class LinkState : public ::testing::Test {
protected:
    void TearDown() override
    {
        MF_InitComm("/nonexistent", 9600);  // back to the serial path with nothing open
    }
    PtyPeer peer;
};

TEST_F(LinkState, UsbNamesSwitchThePathWithoutOpeningAnything)
{
    struct Case {
        const char *name;
        bool usb;
    };
    for (const Case &c : {Case{"USB", true}, Case{"usb", true}, Case{"usb2", true}, Case{"USBREADER", true},
                          Case{"Usb", false}, Case{"uSB", false}, Case{"US", false}, Case{"", false}}) {
        SCOPED_TRACE(c.name);
        // No device of these names exists here: a serial open fails, a USB switch succeeds.
        EXPECT_EQ(MF_InitComm(c.name, 9600), c.usb ? STATUS_OK : ERR_PORT);
        EXPECT_EQ(MF_ExitComm(), c.usb ? STATUS_OK : ERR_PORT);
    }
}

TEST_F(LinkState, ClosingTwiceAndReopening)
{
    ASSERT_EQ(MF_InitComm(peer.path().c_str(), 9600), STATUS_OK);
    EXPECT_EQ(MF_InitComm(peer.path().c_str(), 9600), STATUS_OK) << "re-init closes the port first";
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
    EXPECT_EQ(MF_ExitComm(), ERR_PORT) << "a closed port is never closed again";
    EXPECT_EQ(MF_SetRecvTimeout(100), ERR_PORT);
    unsigned char reply[255], length = 0;
    const unsigned char halt = 0x34;
    EXPECT_EQ(MF_GeneralCMD(0, &halt, 1, reply, &length), ERR_COMM);
    EXPECT_EQ(MF_InitComm(peer.path().c_str(), 9600), STATUS_OK);
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
}

TEST_F(LinkState, ASwitchToUsbClosesTheSerialPort)
{
    ASSERT_EQ(MF_InitComm(peer.path().c_str(), 9600), STATUS_OK);
    ASSERT_EQ(MF_InitComm("USB", 0), STATUS_OK);
    // The port is free again: another opener gets it.
    int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(LinkState, ASecondOpenerOfAHeldPortIsRefused)
{
    ASSERT_EQ(MF_InitComm(peer.path().c_str(), 9600), STATUS_OK);
    pid_t child = fork();
    if (child == 0) {
        // Another process: its own open of the same device must fail.
        _exit(MF_InitComm(peer.path().c_str(), 9600));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ERR_PORT);
    EXPECT_EQ(MF_ExitComm(), STATUS_OK);
}

TEST_F(LinkState, NullNameIsRefused)
{
    EXPECT_EQ(MF_InitComm(nullptr, 9600), ERR_PORT);
}

TEST_F(LinkState, TheLineIsRawEightNOneAtTheCallersRate)
{
    struct Case {
        unsigned baud;
        int result;
    };
    for (const Case &c :
         {Case{9600, STATUS_OK}, Case{115200, STATUS_OK}, Case{250000, STATUS_OK}, Case{0, ERR_PORT}}) {
        SCOPED_TRACE(c.baud);
        // Start from a cooked line with XON/XOFF and CR mapping on, as a fresh terminal has.
        int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY);
        termios line;
        tcgetattr(fd, &line);
        line.c_iflag |= IXON | IXOFF | ICRNL;
        line.c_lflag |= ICANON | ECHO | ISIG;
        line.c_cflag |= PARENB;
        tcsetattr(fd, TCSANOW, &line);

        EXPECT_EQ(MF_InitComm(peer.path().c_str(), c.baud), c.result);
        if (c.result == STATUS_OK) {
            tcgetattr(fd, &line);
            EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP | PARMRK), 0u);
            EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
            EXPECT_EQ(line.c_oflag & OPOST, 0u);
            EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
            EXPECT_NE(line.c_cflag & CLOCAL, 0u);
        }
        close(fd);
        EXPECT_EQ(MF_ExitComm(), c.result == STATUS_OK ? STATUS_OK : ERR_PORT);
    }
}

TEST_F(LinkState, AnOpenThatFailsInTheSetUpKeepsNothing)
{
    const std::string file = ::testing::TempDir() + "link_state_plain_file";
    close(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    struct Case {
        const char *why;
        std::string name;
        unsigned baud;
    };
    for (const Case &c : {Case{"a rate of 0", peer.path(), 0}, Case{"not a terminal", "/dev/null", 9600},
                          Case{"a plain file", file, 9600}}) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(MF_InitComm(c.name.c_str(), c.baud), ERR_PORT);
        // The port is free for every other program at once, and nothing is left for a close.
        int fd = open(c.name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the failed open still holds the lock";
        close(fd);
        EXPECT_EQ(MF_ExitComm(), ERR_PORT);
        quelt_link *link = nullptr;
        EXPECT_EQ(quelt_open(c.name.c_str(), c.baud, &link), ERR_PORT);
    }
    unlink(file.c_str());
}

TEST_F(LinkState, TheUsbPathWithoutAPacketLibraryReportsNoReply)
{
    // This test program carries no packet library, and none is on the loader's path.
    ASSERT_EQ(MF_InitComm("USB", 0), STATUS_OK);
    unsigned char reply[255] = {0xEE}, length = 0xEE;
    const unsigned char halt = 0x34;
    EXPECT_EQ(MF_GeneralCMD(0, &halt, 1, reply, &length), ERR_COMM);
    EXPECT_EQ(length, 0xEE);
}

}  // namespace
