#include "session.h"

#include <cstdio>

#include "dump.h"
#include "mifare/hex.h"

namespace quelt::sim {
namespace {

const std::vector<std::uint8_t> kDefaultUid = {0xDE, 0xAD, 0xBE, 0xEF};

std::optional<CardImage> CardOf(const SimOptions &options)
{
    if (!options.card)
        return std::nullopt;
    if (!options.savePath.empty())
        DumpFormatOf(options.savePath);  // an unknown format fails now, not when the work is done
    if (!options.loadPath.empty()) {
        CardImage image = LoadDump(options.loadPath, options.uid ? &*options.uid : nullptr);
        return image;
    }
    return MakeBlankCard(*options.card, options.uid ? *options.uid : kDefaultUid);
}

}  // namespace

SimSession::SimSession(const SimOptions &options)
    : options_(options), emulator_(Reader(options.identity, CardOf(options))), faults_(options.faults)
{
}

bool SimSession::Serve(const std::vector<std::uint8_t> &request, WireReply &reply)
{
    std::vector<std::uint8_t> frame;
    bool answered = emulator_.HandleRequest(request, frame);
    if (answered)
        reply = faults_.Shape(std::move(frame));
    if (options_.log) {
        std::fprintf(stderr, "> %s\n", SpacedHex(request).c_str());
        if (!answered)
            std::fprintf(stderr, "  (not for this reader, or a bad check byte: no reply)\n");
        else if (reply.pieces.empty())
            std::fprintf(stderr, "  (reply dropped)\n");
        else
            std::fprintf(stderr, "< %s\n", SpacedHex(SerialBytes(reply)).c_str());
    }
    return answered;
}

void SimSession::SetCardInField(bool inField)
{
    Reader &reader = emulator_.reader();
    if (!reader.card() || reader.cardInField() == inField)
        return;
    reader.SetCardInField(inField);
    if (options_.log)
        std::fprintf(stderr, inField ? "  (card put back into the field)\n" : "  (card taken out of the field)\n");
}

void SimSession::Save() const
{
    if (!options_.savePath.empty() && emulator_.reader().card())
        SaveDump(emulator_.reader().card()->image(), options_.savePath);
}

}  // namespace quelt::sim
