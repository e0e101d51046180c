// The gateway's log kept in a file of bounded size, for a service whose standard error nobody reads: past the
// size the file is renamed NAME.1 (NAME.1 to NAME.2, and so on) and a new one begun; the oldest beyond those
// kept is deleted. A restart appends to the file it finds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace quelt::gateway {

class RotatingLogFile {
public:
    // `path` in UTF-8; `keep` older files beside it (NAME.1 .. NAME.keep). Throws std::runtime_error with the
    // reason where the file cannot be opened.
    RotatingLogFile(const std::string &path, std::uintmax_t maxBytes, unsigned keep);

    // One line (its line break added). A line that would take the file past its size starts the next file; a
    // line is never split between two. A failure to rotate keeps writing to the file it has.
    void Write(const std::string &line);

private:
    void Open();
    void Rotate();

    std::mutex mutex_;
    const std::filesystem::path path_;
    const std::uintmax_t maxBytes_;
    const unsigned keep_;
    std::ofstream file_;
    std::uintmax_t size_ = 0;
};

}  // namespace quelt::gateway
