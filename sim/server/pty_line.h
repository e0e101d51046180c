// The emulator's end of a pseudo-terminal pair: the master, which it reads and writes, and a descriptor of the
// slave that it holds for its whole life, so that the host can close and reopen the device at will.
#pragma once

#include <cstdint>
#include <string>

namespace quelt::sim {

class PtyLine {
public:
    // Opens the pair and makes the line raw (binary-clean) before anyone can open the slave. Throws
    // std::system_error.
    PtyLine();
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    const std::string &devicePath() const { return devicePath_; }
    int master() const { return master_; }
    // The rate the host last set on the line (master and slave share one termios); 0 where it cannot be read.
    std::uint32_t hostBaud() const;
    // Drops what the host has not read, when it has stopped reading and the line is full.
    void DiscardUnread();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string devicePath_;
};

}  // namespace quelt::sim
