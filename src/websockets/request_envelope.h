// The id and context of a JSON-RPC request, read from its text without decoding it: what the
// answer to a request that is refused before the API server sees it (max-request-rate) carries.
// Pure; nesting is followed without recursion.
#pragma once

#include <optional>
#include <string_view>

namespace qoru::ws {

struct RequestEnvelope {
    // The id as it stands in the text (a string with its quotes, a number or null); empty when
    // the request has none. An id of another kind reads as null, as the API server answers it.
    std::string_view id;
    // The context string as it stands in the text, quotes and escapes included; empty when absent
    // or not a string.
    std::string_view context;
};

// The envelope of `text`, or nothing when `text` is not one JSON object (a text without a
// readable id, whose refusal has nothing to answer to).
std::optional<RequestEnvelope> readRequestEnvelope(std::string_view text);

} // namespace qoru::ws
