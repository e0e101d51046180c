// The keys applications load for authentication. Key numbers 0x00 to 0x1F are volatile: the driver holds them
// for its reader, nowhere else, until the reader entry closes. Key numbers 0x20 to 0x6F are the reader's own
// non-volatile key store (EE), 80 slots the driver writes but never reads back.
#pragma once

#include <array>
#include <cstdint>

#include "mifare/card_layout.h"

namespace quelt::pcsc {

using mifare::Key;

constexpr unsigned kVolatileKeys = 0x20;
constexpr unsigned kFirstReaderKey = 0x20;
constexpr unsigned kReaderKeys = 80;  // the EE store: two banks of 40

inline bool IsVolatileKeyNumber(unsigned number)
{
    return number < kVolatileKeys;
}
inline bool IsReaderKeyNumber(unsigned number)
{
    return number >= kFirstReaderKey && number < kFirstReaderKey + kReaderKeys;
}

// The two selector bytes of the reader's key store for a non-volatile key number: bank, then slot in the bank.
inline std::array<unsigned, 2> ReaderKeySelectors(unsigned number)
{
    unsigned index = number - kFirstReaderKey;
    return {index / 40, index % 40};
}

// Which key an authentication uses, as the reader must hold it: a volatile key as loaded at a given time, or a
// slot of the reader's store.
struct KeyChoice {
    bool nonVolatile = false;
    unsigned number = 0;
    unsigned generation = 0;  // volatile keys: changes with every load into the slot
    bool operator==(const KeyChoice &other) const
    {
        return nonVolatile == other.nonVolatile && number == other.number && generation == other.generation;
    }
};

class VolatileKeys {
public:
    VolatileKeys() = default;
    VolatileKeys(const VolatileKeys &) = delete;
    VolatileKeys &operator=(const VolatileKeys &) = delete;
    ~VolatileKeys() { Wipe(); }

    void Store(unsigned number, const std::uint8_t *key);
    // The key loaded under `number`, or null when none is.
    const Key *Find(unsigned number) const;
    unsigned GenerationOf(unsigned number) const { return generations_[number]; }
    // Forgets every key, overwriting the bytes.
    void Wipe();

private:
    std::array<Key, kVolatileKeys> keys_{};
    std::array<unsigned, kVolatileKeys> generations_{};  // 0: nothing loaded
    unsigned loads_ = 0;
};

}  // namespace quelt::pcsc
