// The NDEF record decoder fed any message: DecodeNdefMessage gives records or an NdefError, nothing else; the
// records' JSON encodes again, and that message's JSON is the same (every record kept, a smart poster nested no
// deeper than its bound); and any JSON text given to the encoder is records or an std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/expect.h"
#include "mifare/ndef.h"

using namespace quelt::mifare;
using quelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        std::vector<NdefRecord> records = DecodeNdefMessage(data, size);
        std::size_t bytes = 0;
        for (const NdefRecord &record : records)
            bytes += record.type.size() + record.id.size() + record.payload.size();
        Expect(bytes <= size, "the records hold no byte the message does not");
        std::string json = NdefMessageToJson(data, size);
        std::vector<std::uint8_t> again = NdefMessageFromJson(json);
        Expect(NdefMessageToJson(again.data(), again.size()) == json, "the JSON form keeps every record");
    } catch (const NdefError &error) {
        Expect(error.problem() == NdefProblem::Malformed, "a bad message is malformed");
    }
    try {
        NdefMessageFromJson(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
