// A caller's array of exactly the size a function's row allows, its last byte right before an inaccessible
// page: a write or read one byte past it faults at once, under any build. Bytes before it are a canary
// checked by untouchedBefore().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace quelt::test {

class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t size, std::uint8_t fill = kFill) : size_(size)
    {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        region_ = static_cast<std::uint8_t *>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(region_ + page_, page_, PROT_NONE);
        std::memset(region_, kCanary, page_);
        data_ = region_ + page_ - size_;
        std::memset(data_, fill, size_);
    }
    ~GuardedBuffer() { munmap(region_, 2 * page_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    std::uint8_t *data() { return data_; }
    char *text() { return reinterpret_cast<char *>(data_); }
    std::size_t size() const { return size_; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // The page up to the array is as it was: nothing wrote before its first byte.
    bool untouchedBefore() const
    {
        for (std::uint8_t *p = region_; p < data_; ++p)
            if (*p != kCanary)
                return false;
        return true;
    }

    static constexpr std::uint8_t kFill = 0xEE;

private:
    static constexpr std::uint8_t kCanary = 0xC5;
    std::size_t size_;
    std::size_t page_ = 0;
    std::uint8_t *region_ = nullptr;
    std::uint8_t *data_ = nullptr;
};

}  // namespace quelt::test
