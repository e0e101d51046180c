#include "rpc_error.h"

#include "mifare/reader_status.h"
#include "quelt.h"

namespace quelt::gateway {

namespace {

struct Named {
    const char *name;
    const char *meaning;
};

// The library's own codes; the reader's statuses are named by the card library.
Named DescribeStatus(int status)
{
    if (const mifare::StatusText *reader = mifare::DescribeReaderStatus(status))
        return {reader->name, reader->meaning};
    switch (status) {
    case ERR_FRAME:
        return {"ERR_FRAME", "the reply was malformed: bad check byte, bad start, too short"};
    case ERR_COMM:
        return {"ERR_COMM", "no reply from the reader: write or read failed, time-out, hang-up"};
    case ERR_PORT:
        return {"ERR_PORT", "the port could not be opened, configured or closed"};
    case ERR_PARAM:
        return {"ERR_PARAM", "an argument no frame can carry"};
    default:
        return {"READER_STATUS", "a status byte of the reader's own"};
    }
}

}  // namespace

RpcError StatusError(int status, const std::string &reader)
{
    Named named = DescribeStatus(status);
    return RpcError(kStatusBase + status, named.meaning,
                    {{"status", status}, {"name", named.name}, {"reader", reader}});
}

nlohmann::json ErrorResponse(const nlohmann::json &id, int code, const std::string &message,
                             const nlohmann::json &data)
{
    nlohmann::json error = {{"code", code}, {"message", message}};
    if (!data.is_null())
        error["data"] = data;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error}};
}

}  // namespace quelt::gateway
