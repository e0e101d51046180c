#include "pcsc/key_store.h"

#include <algorithm>
#include <string.h>

namespace quelt::pcsc {

using namespace quelt::mifare;

void VolatileKeys::Store(unsigned number, const std::uint8_t *key)
{
    std::copy_n(key, kKeySize, keys_[number].begin());
    // Never 0, so that a slot once loaded never looks empty again.
    if (++loads_ == 0)
        loads_ = 1;
    generations_[number] = loads_;
}

const Key *VolatileKeys::Find(unsigned number) const
{
    return number < kVolatileKeys && generations_[number] != 0 ? &keys_[number] : nullptr;
}

void VolatileKeys::Wipe()
{
    explicit_bzero(keys_.data(), sizeof keys_);
    generations_.fill(0);
}

}  // namespace quelt::pcsc
