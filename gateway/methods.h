// The API's methods: their params checked, then the call posted to its reader's worker, which runs it whole
// and replies from there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/hub.h"
#include "gateway/rpc_error.h"

namespace quelt::gateway {

// What a method ended with: its result, or an error.
struct Outcome {
    nlohmann::json result;
    std::optional<RpcError> error;
};

using Reply = std::function<void(Outcome)>;
using PrivateNotify = std::function<void(nlohmann::json notification)>;

// Runs `method` for `client`. Throws RpcError (method not found, invalid params) before anything is sent to a
// reader; otherwise `reply` is called once: on the reader's worker, or at once when the client's queue on the
// reader is full (card.cancel: at once). `id` is the request's, for progress notifications; `client` also says
// whose calls card.cancel stops: its own alone.
void RunMethod(Hub &hub, const std::string &method, const nlohmann::json &params, const nlohmann::json &id,
               Reply reply, const PrivateNotify &notify, const Reader::ClientKey &client);

}  // namespace quelt::gateway
