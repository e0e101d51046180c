// The Telnet decoder fed any server stream: the data bytes and commands it finds must not depend on where reads
// split the stream, data never outgrows the input, the encoder's doubling of 0xFF undoes to the same data, and the
// option negotiation answers a stream of requests without end only a bounded number of times.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/telnet_codec.h"
#include "link/telnet_options.h"

using namespace quelt;

namespace {

struct Decoded {
    std::vector<std::uint8_t> data;
    std::vector<TelnetEvent> events;
};

bool SameEvent(const TelnetEvent &a, const TelnetEvent &b)
{
    if (a.kind != b.kind || a.option != b.option)
        return false;
    if (a.kind == TelnetEvent::Negotiation)
        return a.verb == b.verb;
    if (a.truncated != b.truncated || a.length != b.length)
        return false;
    for (std::size_t i = 0; i < a.length; ++i)
        if (a.bytes[i] != b.bytes[i])
            return false;
    return true;
}

// Decodes `size` bytes in reads of `piece` bytes (the last one shorter).
Decoded Decode(const std::uint8_t *stream, std::size_t size, std::size_t piece)
{
    TelnetDecoder decoder;
    Decoded out;
    std::vector<std::uint8_t> data(piece);
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t count = size - at < piece ? size - at : piece;
        std::size_t used = 0;
        while (used < count) {
            std::size_t dataCount = 0;
            TelnetEvent event;
            const std::size_t step =
                TelnetDecode(decoder, stream + at + used, count - used, data.data(), dataCount, event);
            if (step == 0 || dataCount > step) {
                std::fprintf(stderr, "fuzz oracle: a decode step used %zu bytes and gave %zu data bytes\n", step,
                             dataCount);
                std::abort();
            }
            used += step;
            out.data.insert(out.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(dataCount));
            if (event.kind != TelnetEvent::None)
                out.events.push_back(event);
        }
    }
    return out;
}

void Require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz oracle: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the size of the reads; the rest is the stream.
    const std::size_t piece = 1 + input[0] % 17;
    const std::uint8_t *stream = input + 1;
    const std::size_t length = size - 1;
    const Decoded whole = Decode(stream, length, length == 0 ? 1 : length);
    const Decoded split = Decode(stream, length, piece);
    Require(whole.data == split.data, "the data depends on where reads split the stream");
    Require(whole.events.size() == split.events.size(), "the commands depend on where reads split the stream");
    for (std::size_t i = 0; i < whole.events.size(); ++i)
        Require(SameEvent(whole.events[i], split.events[i]), "a command depends on where reads split the stream");

    std::vector<std::uint8_t> encoded(2 * whole.data.size() + 1);
    encoded.resize(TelnetEncodeData(whole.data.data(), whole.data.size(), encoded.data()));
    Require(Decode(encoded.data(), encoded.size(), piece).data == whole.data, "encoded data does not decode back");

    // Each option is answered at most once per change of its state, and a change needs the other verb between:
    // never more answers than negotiations, and a run of one request repeated is answered at most once.
    TelnetOptions options;
    std::uint8_t opening[kTelnetOpeningSize];
    TelnetOpen(options, opening);
    std::size_t answers = 0;
    const TelnetEvent *previous = nullptr;
    for (const TelnetEvent &event : whole.events) {
        if (event.kind != TelnetEvent::Negotiation)
            continue;
        std::uint8_t answer[3];
        const bool answered = TelnetAnswer(options, event.verb, event.option, answer);
        if (answered) {
            ++answers;
            Require(answer[0] == TELNET_IAC && answer[1] >= TELNET_WILL && answer[2] == event.option,
                    "an answer that is no negotiation of the option asked about");
            Require(previous == nullptr || !SameEvent(*previous, event), "a repeated request answered again");
        }
        previous = &event;
    }
    return 0;
}
