/*
 * Appends lines to a log file, counting its bytes in memory so that Write knows when to call
 * Rotate first. Open and Rotate rely on Write's lock.
 */
#include "log_file.h"

#include <stdexcept>
#include <system_error>

namespace quelt::gateway {

namespace fs = std::filesystem;

namespace {

fs::path Numbered(const fs::path &path, unsigned number)
{
    fs::path numbered = path;
    numbered += "." + std::to_string(number);
    return numbered;
}

}  // namespace

RotatingLogFile::RotatingLogFile(const std::string &path, std::uintmax_t maxBytes, unsigned keep)
    : path_(fs::u8path(path)), maxBytes_(maxBytes), keep_(keep)
{
    Open();
    if (!file_)
        throw std::runtime_error(path + ": cannot be opened for writing");
}

void RotatingLogFile::Open()
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_, error);
    // After a failed rename this is the full file's size, so the next line tries to rotate again.
    size_ = error ? 0 : size;
    file_.open(path_, std::ios::binary | std::ios::app);
}

void RotatingLogFile::Rotate()
{
    file_.close();
    std::error_code error;
    if (keep_ == 0) {
        fs::remove(path_, error);
    } else {
        fs::remove(Numbered(path_, keep_), error);
        // Highest number first, so no kept file is overwritten: with keep_ 3, .2 becomes .3, then
        // .1 becomes .2.
        for (unsigned number = keep_; number > 1; --number)
            if (fs::exists(Numbered(path_, number - 1), error))
                fs::rename(Numbered(path_, number - 1), Numbered(path_, number), error);
        fs::rename(path_, Numbered(path_, 1), error);
    }
    Open();
}

void RotatingLogFile::Write(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uintmax_t length = line.size() + 1;
    // With maxBytes_ 100 and size_ 90, 9 characters fit and 10 rotate; an empty file takes any
    // line.
    if (size_ > 0 && size_ + length > maxBytes_)
        Rotate();
    if (!file_.is_open())
        Open();
    file_ << line << '\n';
    file_.flush();
    // Left uncleared, a failed stream would refuse every later line.
    if (file_)
        size_ += length;
    else
        file_.clear();
}

}  // namespace quelt::gateway
