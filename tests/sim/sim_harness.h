// A reader with a card, driven by request payloads as the library would send them, for the emulator's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mifare/hex.h"
#include "sim/emulator.h"
#include "sim/reader.h"

namespace quelt::sim::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string Hex(const Bytes &bytes)
{
    return quelt::mifare::SpacedHex(bytes);
}

inline Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Status(ReaderStatus status)
{
    return {static_cast<std::uint8_t>(status)};
}

const Bytes kUid4 = {0x11, 0x22, 0x33, 0x44};
const Bytes kUid7 = {0x04, 0x51, 0x52, 0x53,
                     0x64, 0x65, 0x66};  // its fifth byte is not the check of the first four
const Bytes kTransportKey = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class Harness {
public:
    explicit Harness(CardImage card, BlockZero blockZero = BlockZero::ReadOnly)
        : reader_(ReaderIdentity{}, std::move(card), blockZero)
    {
    }
    explicit Harness(CardKind kind = CardKind::Classic1K, const Bytes &uid = kUid4)
        : Harness(MakeBlankCard(kind, uid))
    {
    }

    // One request payload in, the reply payload out.
    Bytes Run(const Bytes &payload) { return reader_.Execute(payload.data(), payload.size()); }

    // Request, anticollision and select of a card with a 4-byte UID; the replies must all succeed.
    bool Select(std::uint8_t request = 0x26)
    {
        const Bytes &uid = reader_.card()->image().uid;
        return Run({0x31, request}).at(0) == 0 && Run({0x32, 0x93}) == Join({{0x00}, uid}) &&
               Run(Join({{0x33, 0x93}, uid})).at(0) == 0;
    }

    // Loads `key` and authenticates the sector of `block` with key A (0x60) or B (0x61).
    Bytes Authenticate(std::uint8_t keyCode, std::uint8_t block, const Bytes &key)
    {
        Run(Join({{0x35}, key}));
        const Card &card = *reader_.card();
        std::array<std::uint8_t, 4> uid = card.AuthenticationUid();
        return Run(Join({{0x37, keyCode, block}, Bytes(uid.begin(), uid.end())}));
    }

    const CardImage &image() const { return reader_.card()->image(); }
    const Reader &reader() const { return reader_; }

private:
    Reader reader_;
};

inline Bytes BlockBytes(const Block &block)
{
    return Bytes(block.begin(), block.end());
}

}  // namespace quelt::sim::test
