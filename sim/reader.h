// The emulated reader: its own settings and key store, the card in its field, and the command payloads it
// carries out. One payload in, one reply payload (status byte first) out; no frames, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/rates.h"
#include "sim/card.h"

namespace quelt::sim {

constexpr std::size_t kSerialSize = 8;
constexpr unsigned kKeyStoreBanks = 2;     // first selector byte: 0 for key A, 1 for key B
constexpr unsigned kKeyStoreSectors = 40;  // second selector byte: the sector, 0 to 39
constexpr unsigned kBaudSelectors = kReaderRateCount;

// The baud rate a selector byte stands for; 0 for a selector the reader does not have.
std::uint32_t BaudRateOfSelector(unsigned selector);

struct ReaderIdentity {
    std::uint8_t address = 0;
    std::string versionText = "quelt-sim 1.0";
    std::array<std::uint8_t, kSerialSize> serial = {'Q', 'U', 'E', 'L', 'T', 0x00, 0x00, 0x01};
};

// What the host set and the reader only remembers.
struct ReaderSettings {
    std::uint8_t baudSelector = 4;
    bool fieldOn = true;
    std::array<std::uint8_t, 2> led{};
    std::uint8_t buzzer = 0;
    std::array<std::uint8_t, 2> wiegand{};
};

// What the reader has carried out since it started, for tests and benchmarks that count the cost of a search.
struct ReaderCounts {
    std::uint64_t requests = 0;         // payloads carried out (a refused one included)
    std::uint64_t authentications = 0;  // authentication attempts that reached the card
    std::uint64_t failedAuthentications = 0;
};

class Reader {
public:
    Reader(ReaderIdentity identity, std::optional<CardImage> card, BlockZero blockZero = BlockZero::ReadOnly);

    // Carries out one request payload and returns the reply payload.
    std::vector<std::uint8_t> Execute(const std::uint8_t *payload, std::size_t length);

    const ReaderIdentity &identity() const { return identity_; }
    const ReaderSettings &settings() const { return settings_; }
    const std::optional<Card> &card() const { return card_; }
    const ReaderCounts &counts() const { return counts_; }

    // Takes the card out of the field or puts it back, as a hand would: out of the field it answers nothing;
    // put back, it has its contents and starts idle (if the field is on). A card already where it is asked to
    // be is left as it is.
    void SetCardInField(bool inField);
    bool cardInField() const { return card_.has_value() && cardInField_; }

private:
    ReaderStatus ExecuteReaderCommand(const std::uint8_t *payload, std::size_t length,
                                      std::vector<std::uint8_t> &data);
    ReaderStatus ExecuteCardCommand(const std::uint8_t *payload, std::size_t length,
                                    std::vector<std::uint8_t> &data);
    ReaderStatus ExecuteKeyCommand(const std::uint8_t *payload, std::size_t length);
    void SetField(bool on);

    ReaderIdentity identity_;
    ReaderSettings settings_;
    std::optional<Card> card_;
    bool cardInField_ = true;
    std::optional<Key> loadedKey_;
    ReaderCounts counts_;
    std::array<Key, kKeyStoreBanks * kKeyStoreSectors> keyStore_;
};

}  // namespace quelt::sim
