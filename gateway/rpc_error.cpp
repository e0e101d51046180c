/*
 * Builds the gateway's JSON-RPC errors: three makers turn a failed call, a full queue or a
 * mismatched card into an RpcError, whose code, message and data fit the parameters from which
 * ErrorResponse lays out the reply.
 */
#include "rpc_error.h"

#include <cstdio>

#include "gateway/reader.h"
#include "mifare/hex.h"
#include "protocol/reader_status.h"

namespace quelt::gateway {

RpcError StatusError(int status, const std::string &reader, const std::string &cause)
{
    const quelt::StatusText *known = quelt::DescribeStatus(status);
    char unknown[16];
    // The mask keeps the name to two hex digits, 11 characters that fit the buffer: an unlisted
    // status of 300 (0x12C) becomes READER_0x2C, while the code (1300) and the data keep the whole
    // number.
    std::snprintf(unknown, sizeof unknown, "READER_0x%02X", static_cast<unsigned>(status) & 0xFF);
    std::string name = known ? known->name : unknown;
    std::string meaning = known ? known->meaning : "a status byte of the reader's own";
    nlohmann::json data = {{"status", status}, {"name", name}, {"reader", reader}};
    if (!cause.empty())
        data["cause"] = cause;
    return RpcError(kStatusBase + status, meaning, data);
}

RpcError ReaderBusyError(const std::string &reader, bool own)
{
    // Both refusals share one code, so a client tells them apart by the limit: 32 for its own
    // calls, 1024 for the reader's.
    if (own)
        return RpcError(kReaderBusy, "the reader is busy with your earlier calls",
                        {{"reader", reader}, {"limit", kMaxCallsPerClient}});
    return RpcError(kReaderBusy, "the reader is busy with the calls of many clients",
                    {{"reader", reader}, {"limit", kMaxCallsPerReader}});
}

RpcError OtherCardError(const std::string &reader, const std::vector<std::uint8_t> &expected,
                        const std::vector<std::uint8_t> &found)
{
    return RpcError(kOtherCard, "the card in the field is not the one named by uid",
                    {{"reader", reader}, {"expected", mifare::Hex(expected)}, {"found", mifare::Hex(found)}});
}

nlohmann::json ErrorResponse(const nlohmann::json &id, int code, const std::string &message,
                             const nlohmann::json &data)
{
    nlohmann::json error = {{"code", code}, {"message", message}};
    // Null data, RpcError's default, leaves the member out instead of sending it as null.
    if (!data.is_null())
        error["data"] = data;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
}

}  // namespace quelt::gateway
