// Refusing a request whose params decoded but cannot be served as they stand: the JSON-RPC error
// -32602 that the decoder gives for params of the wrong form, sent by the handler itself.
#pragma once

#include <qoru/qoru.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qoru::service {

// Whether `request` is to be answered: it has an id or a context, as the API server decides for
// a handler that leaves the answer to it.
bool answerDue(const apireq* request);

// Answers `request` with error -32602 and the message "Invalid params: " followed by `reason`,
// unless the request asked for no answer (no id and no context). The handler then returns 1.
void refuseParams(apireq* request, std::string_view reason);

// Answers `request` with error `code` and `message`, under the same rule.
void refuseRequest(apireq* request, int code, std::string_view message);

// The peer of the connection with `key`, as its log lines name it; "unknown" when there is no
// such connection.
std::string peerOfConnection(uint32_t key);

} // namespace qoru::service
