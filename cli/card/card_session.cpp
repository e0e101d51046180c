#include "cli/card/card_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/status.h"
#include "mifare/value_block.h"
#include "protocol/commands.h"
#include "protocol/reader_status.h"
#include "quelt.h"

namespace quelt::cli {

using namespace quelt::mifare;

namespace {

constexpr int kNoCard = static_cast<int>(ReaderStatus::NoCard);
constexpr int kAuthFailed = static_cast<int>(ReaderStatus::AuthFailed);
constexpr int kNotPermitted = static_cast<int>(ReaderStatus::NotPermitted);

std::string BlockRange(unsigned block, unsigned count)
{
    return count == 1 ? fmt::format("block {}", block) : fmt::format("blocks {}-{}", block, block + count - 1);
}

}  // namespace

std::string CardTypeName(std::uint8_t sak)
{
    std::optional<CardKind> kind = KindOfSak(sak);
    return kind ? KindName(*kind) : "unknown";
}

CardSession::CardSession(quelt_link *link, unsigned address, KeyChoice keys)
    : link_(link), address_(address), keys_(std::move(keys)), preferred_(SectorCount(CardKind::Classic4K)),
      failed_(SectorCount(CardKind::Classic4K))
{
    found_.sectors.resize(SectorCount(CardKind::Classic4K));
}

int CardSession::Count(int status)
{
    ++exchanges_;
    return status;
}

void CardSession::Dropped()
{
    selected_ = false;
    openSector_.reset();
}

std::optional<CardInfo> CardSession::Scan()
{
    Dropped();
    CardInfo card;
    std::array<std::uint8_t, 10> uid{};
    std::uint8_t uidLength = 0;
    const int status = quelt_scan(link_, address_, card.atqa.data(), uid.data(), &uidLength, &card.sak);
    // A wake-up, then anticollision and select at each cascade level; a wake-up that finds no card is sent twice.
    // (A second wake-up before a card that answered it is not seen here.)
    const unsigned levels = uidLength / 3;  // 4, 7 and 10 bytes take 1, 2 and 3 levels
    exchanges_ += status == STATUS_OK ? 1 + 2 * levels : status == kNoCard ? 2 : 1;
    if (status == kNoCard)
        return std::nullopt;
    Check("scan", status);
    card.uid.assign(uid.begin(), uid.begin() + uidLength);
    card_ = card;
    selected_ = true;
    return card_;
}

const CardInfo &CardSession::Select()
{
    if (!Scan())
        ThrowStatus("find a card", kNoCard);
    if (std::optional<CardKind> kind = KindOfSak(card_->sak))
        keys_.CheckFits(*kind);
    return *card_;
}

CardKind CardSession::Kind() const
{
    std::optional<CardKind> kind = KindOfSak(card_->sak);
    if (!kind)
        throw Failure(
            ExitCode::Refused,
            fmt::format("the card's SAK {:02X} names no MIFARE Classic card: its size is unknown", card_->sak));
    return *kind;
}

void CardSession::CheckBlocks(unsigned block, unsigned count) const
{
    std::optional<CardKind> kind = KindOfSak(card_->sak);
    if (kind && block + count > BlockCount(*kind))
        throw Failure(ExitCode::Usage,
                      fmt::format("{}: the card ({}) has blocks 0 to {}", BlockRange(block, count),
                                  KindName(*kind), BlockCount(*kind) - 1));
}

bool CardSession::Failed(unsigned sector, const KeyCandidate &key) const
{
    const std::vector<KeyCandidate> &failed = failed_.at(sector);
    return std::find(failed.begin(), failed.end(), key) != failed.end();
}

std::vector<KeyCandidate> CardSession::CandidatesFor(unsigned sector) const
{
    std::vector<KeyCandidate> order = keys_.For(sector);
    // A key that did not authenticate on the sector will not the next time: each try costs a new selection.
    order.erase(std::remove_if(order.begin(), order.end(),
                               [&](const KeyCandidate &candidate) { return Failed(sector, candidate); }),
                order.end());
    if (const std::optional<KeyCandidate> &preferred = preferred_.at(sector)) {
        order.erase(std::remove(order.begin(), order.end(), *preferred), order.end());
        order.insert(order.begin(), *preferred);
    }
    return order;
}

bool CardSession::Authenticate(const KeyCandidate &candidate, unsigned block)
{
    if (!selected_)
        Select();
    if (loadedKey_ != candidate.key) {
        Check("load key", Count(quelt_load_key(link_, address_, candidate.key.data())));
        loadedKey_ = candidate.key;
    }
    // A 7-byte UID authenticates with its last four bytes.
    const std::uint8_t *uid = card_->uid.data() + card_->uid.size() - 4;
    int status = Count(quelt_authentication(link_, address_, candidate.type == KeyType::B ? 1 : 0, block, uid));
    auto sector = static_cast<unsigned>(SectorOf(block));
    if (status == STATUS_OK) {
        openSector_ = sector;
        openKey_ = candidate;
        found_.sectors.at(sector)[candidate.type] = candidate.key;
        return true;
    }
    // A failed authentication sends the card back to idle: it must be selected again.
    Dropped();
    if (status == kAuthFailed) {
        failed_.at(sector).push_back(candidate);
        return false;
    }
    ThrowStatus(fmt::format("authenticate block {} with key {}", block, KeyName(candidate.type)), status);
}

KeyCandidate CardSession::Run(unsigned block, const std::string &what, const std::function<int()> &operation)
{
    auto sector = static_cast<unsigned>(SectorOf(block));
    std::optional<KeyCandidate> refused;
    auto served = [&](const KeyCandidate &key) {
        preferred_.at(sector) = key;
        keys_.Opened(key);
        return key;
    };
    // Any refusal ends the card's session; a key the access bits do not allow gives way to the next one.
    auto refusal = [&](int status, const KeyCandidate &key) {
        Dropped();
        if (status != kNotPermitted)
            ThrowStatus(what, status);
        refused = key;
    };
    if (selected_ && openSector_ == sector) {
        int status = operation();
        if (status == STATUS_OK)
            return served(openKey_);
        refusal(status, openKey_);
    }
    for (const KeyCandidate &candidate : CandidatesFor(sector)) {
        if (candidate == refused || !Authenticate(candidate, block))
            continue;
        int status = operation();
        if (status == STATUS_OK)
            return served(candidate);
        refusal(status, candidate);
    }
    if (refused)
        ThrowStatus(what, kNotPermitted);
    throw Failure(ExitCode::Key,
                  fmt::format("{}: no key given opens sector {} ({})", what, sector, keys_.Tried(sector)));
}

std::vector<std::uint8_t> CardSession::Read(unsigned block, unsigned count, KeyCandidate *usedKey)
{
    std::vector<std::uint8_t> data(kBlockSize * count);
    KeyCandidate key = Run(block, "read " + BlockRange(block, count),
                           [&] { return Count(quelt_read(link_, address_, block, count, data.data())); });
    if (usedKey)
        *usedKey = key;
    return data;
}

void CardSession::Write(unsigned block, const std::vector<std::uint8_t> &data)
{
    auto count = static_cast<unsigned>(data.size() / kBlockSize);
    Run(block, "write " + BlockRange(block, count),
        [&] { return Count(quelt_write(link_, address_, block, count, data.data())); });
}

void CardSession::Value(ValueOperation operation, unsigned block, std::int32_t operand)
{
    std::uint8_t value[4];
    Int32ToLittleEndian(operand, value);
    static const char *const names[] = {"decrement", "increment", "restore"};
    Run(block, fmt::format("{} block {}", names[static_cast<unsigned>(operation)], block), [&] {
        int status = Count(quelt_value(link_, address_, static_cast<unsigned>(operation), block, value));
        if (status != STATUS_OK)
            return status;
        return Count(quelt_transfer(link_, address_, block));
    });
}

std::optional<Key> CardSession::FindKey(unsigned sector, KeyType type)
{
    for (const KeyCandidate &candidate : CandidatesFor(sector)) {
        if (candidate.type == type && Authenticate(candidate, static_cast<unsigned>(FirstBlockOf(sector)))) {
            keys_.Opened(candidate);
            return candidate.key;
        }
    }
    return std::nullopt;
}

std::optional<KeyCandidate> CardSession::OpenFor(unsigned sector, const KeyJudge &judge, std::string &problem)
{
    auto trailer = static_cast<unsigned>(TrailerOf(sector));
    bool opened = false;
    for (const KeyCandidate &candidate : CandidatesFor(sector)) {
        if (!Authenticate(candidate, trailer))
            continue;
        opened = true;
        Block shown;
        int status = Count(quelt_read(link_, address_, trailer, 1, shown.data()));
        if (status == kNotPermitted) {
            Dropped();
            problem =
                fmt::format("key {} opens nothing there (the access bits refuse it)", KeyName(candidate.type));
            continue;
        }
        Check(fmt::format("read block {}", trailer), status);
        problem = judge(shown, candidate);
        if (problem.empty()) {
            preferred_.at(sector) = candidate;
            keys_.Opened(candidate);
            return candidate;
        }
    }
    if (!opened)
        problem = fmt::format("no key given opens it ({})", keys_.Tried(sector));
    return std::nullopt;
}

}  // namespace quelt::cli
