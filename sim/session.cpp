#include "sim/session.h"

#include <cstdio>

#include "mifare/dump.h"
#include "mifare/hex.h"

namespace quelt::sim {
namespace {

const std::vector<std::uint8_t> kDefaultUid = {0xDE, 0xAD, 0xBE, 0xEF};

std::optional<CardImage> CardOf(const SimOptions &options, const std::optional<std::vector<std::uint8_t>> &uid)
{
    if (!options.card)
        return std::nullopt;
    // A save that cannot happen fails now, not when the session's work is done.
    if (!options.savePath.empty()) {
        DumpFormatOf(options.savePath);
        CheckWritable(options.savePath);
    }
    if (!options.loadPath.empty()) {
        std::vector<std::string> notes;
        CardImage image = LoadDump(options.loadPath, uid ? &*uid : nullptr, &notes);
        for (const std::string &note : notes)
            std::fprintf(stderr, "quelt-sim: warning: %s\n", note.c_str());
        // The emulated card holds every byte: one the dump did not know is the 00 it holds in its place.
        image.unknown.clear();
        if (options.sak)
            image.sak = *options.sak;
        return image;
    }
    CardImage image = MakeBlankCard(*options.card, uid ? *uid : kDefaultUid);
    if (options.sak) {
        // Block 0 holds the SAK after the UID (and the BCC of a 4-byte UID).
        image.sak = *options.sak;
        image.blocks[0][image.uid.size() == 4 ? 5 : 7] = image.sak;
    }
    return image;
}

// A bus reader's card and serial number, where not given, are the single reader's with the last byte set to
// its address: every reader on the line is told apart, and the same options give the same bus.
std::vector<std::uint8_t> BusUid(const SimOptions &options, const BusReader &reader)
{
    if (reader.uid)
        return *reader.uid;
    std::vector<std::uint8_t> uid = options.uid ? *options.uid : kDefaultUid;
    uid.back() = reader.address;
    return uid;
}

BlockZero BlockZeroOf(const SimOptions &options)
{
    return options.gen2 ? BlockZero::Writable : BlockZero::ReadOnly;
}

}  // namespace

SimSession::SimSession(const SimOptions &options) : options_(options)
{
    if (options.bus.empty()) {
        stations_.push_back(
            {Emulator(Reader(options.identity, CardOf(options, options.uid), BlockZeroOf(options))),
             FaultInjector(options.faults)});
        return;
    }
    for (const BusReader &reader : options.bus) {
        ReaderIdentity identity = options.identity;
        identity.address = reader.address;
        identity.serial.back() = reader.address;
        stations_.push_back(
            {Emulator(Reader(identity, CardOf(options, BusUid(options, reader)), BlockZeroOf(options))),
             FaultInjector(options.faults)});
    }
}

bool SimSession::Serve(const std::vector<std::uint8_t> &request, WireReply &reply)
{
    // Every reader hears every request; the one with the frame's address carries it out. Two readers that
    // share an address both carry it out and answer at once, and on a real line neither reply survives.
    unsigned answered = 0;
    for (Station &station : stations_) {
        std::vector<std::uint8_t> frame;
        std::uint64_t failedBefore = station.emulator.reader().counts().failedAuthentications;
        if (station.emulator.HandleRequest(request, frame)) {
            ++answered;
            reply = station.faults.Shape(std::move(frame));
            if (station.emulator.reader().counts().failedAuthentications != failedBefore)
                reply.delayMs += options_.authFailDelayMs;
        }
    }
    if (answered > 1)
        reply = WireReply{};
    bytesHeard_ += request.size();
    if (answered == 1 && !reply.pieces.empty()) {
        ++replies_;
        bytesSent_ += SerialBytes(reply).size();
    }
    if (options_.log) {
        std::fprintf(stderr, "> %s\n", SpacedHex(request).c_str());
        if (answered == 0)
            std::fprintf(stderr, "  (no reader has this address, or a bad check byte: no reply)\n");
        else if (answered > 1)
            std::fprintf(stderr, "  (%u readers answered at once: the replies collide)\n", answered);
        else if (reply.pieces.empty())
            std::fprintf(stderr, "  (reply dropped)\n");
        else
            std::fprintf(stderr, "< %s\n", SpacedHex(SerialBytes(reply)).c_str());
    }
    return answered == 1;
}

void SimSession::SetCardInField(bool inField)
{
    // On a bus every reader's card goes out or comes back together.
    bool moved = false;
    for (Station &station : stations_) {
        Reader &reader = station.emulator.reader();
        if (!reader.card() || reader.cardInField() == inField)
            continue;
        reader.SetCardInField(inField);
        moved = true;
    }
    if (moved && options_.log)
        std::fprintf(stderr, inField ? "  (card put back into the field)\n" : "  (card taken out of the field)\n");
}

std::string SimSession::CountsReport() const
{
    ReaderCounts all;
    for (const Station &station : stations_) {
        const ReaderCounts &counts = station.emulator.reader().counts();
        all.requests += counts.requests;
        all.authentications += counts.authentications;
        all.failedAuthentications += counts.failedAuthentications;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "requests %llu (%llu bytes), replies %llu (%llu bytes), authentications %llu (%llu failed)",
                  static_cast<unsigned long long>(all.requests), static_cast<unsigned long long>(bytesHeard_),
                  static_cast<unsigned long long>(replies_), static_cast<unsigned long long>(bytesSent_),
                  static_cast<unsigned long long>(all.authentications),
                  static_cast<unsigned long long>(all.failedAuthentications));
    return line;
}

void SimSession::Save() const
{
    const Reader &reader = emulator().reader();
    if (!options_.savePath.empty() && reader.card())
        SaveDump(reader.card()->image(), options_.savePath, "quelt-sim");
}

}  // namespace quelt::sim
