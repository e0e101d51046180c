// JSON-RPC 2.0 errors as the gateway gives them: the protocol's own codes, and an application range for the
// statuses of the reader and of the library (1000 + status), named and explained.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelt::gateway {

enum RpcCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
    kReaderBusy = -32000,  // the caller has as many calls waiting on the reader as it may
    kOtherCard = -32001,   // the card in the field is not the one the call names by its UID
    kStatusBase = 1000,    // 1000 + the status a call returned
};

// An error a method ends with: its code, message and optional data, as the response's "error" holds them.
class RpcError : public std::runtime_error {
public:
    RpcError(int code, const std::string &message, nlohmann::json data = nullptr)
        : std::runtime_error(message), code_(code), data_(std::move(data))
    {
    }

    int code() const { return code_; }
    const nlohmann::json &data() const { return data_; }

private:
    int code_;
    nlohmann::json data_;
};

// A call on `reader` that returned the non-zero `status`: code 1000 + status, the status's meaning as the
// message, {"status", "name", "reader"} as the data, and "cause" where the library said why (connection
// refused, closed by the server, no reply within 1000 ms).
RpcError StatusError(int status, const std::string &reader, const std::string &cause = "");

// A call refused because its client already has as many calls waiting on `reader` as it may (`own`), or the
// reader has from all clients together: data {"reader", "limit"}, the bound that was reached.
RpcError ReaderBusyError(const std::string &reader, bool own);

// A call that named its card by `expected` UID found a card of UID `found` in the field of `reader`: data
// {"reader", "expected", "found"}, the UIDs in hex. Nothing was sent after the select.
RpcError OtherCardError(const std::string &reader, const std::vector<std::uint8_t> &expected,
                        const std::vector<std::uint8_t> &found);

inline RpcError InvalidParams(const std::string &message)
{
    return RpcError(kInvalidParams, "Invalid params: " + message);
}

// {"jsonrpc": "2.0", "id": id, "error": {...}}
nlohmann::json ErrorResponse(const nlohmann::json &id, int code, const std::string &message,
                             const nlohmann::json &data = nullptr);

}  // namespace quelt::gateway
