// The JSON-RPC request each command sends, and the reading of what the service sends back.
#pragma once

#include "options.h"

#include <string>

namespace qorucli {

// The id of the one request a connection carries.
inline constexpr const char* kRequestId = "1";

// The request text of the command: getSupported, subscribe (topics, filters, functions, and
// "resumeFrom" when `resumeFrom` is not empty) or notify (the params given). On a bad filter or
// params returns false with `error` set.
bool buildRequest(const Options& options, std::string& request, std::string& error, const std::string& resumeFrom = {});

// What a subscribe's result says of the catch-up.
struct SubscribeResult {
    bool resumeRefused = false; // "resumed": false
    std::string reason;         // why, when the service said
    std::string lastEventId;    // the newest event at the answer; empty without event ids
};
SubscribeResult readSubscribeResult(const std::string& json);

// The "eventId" of the last notification in the params of a notify notification; empty when
// none has one.
std::string lastEventIdOf(const std::string& params);

// A notify request whose params are `params` (one JSON object). On bad params returns false with
// `error` set.
bool buildNotifyRequest(const std::string& params, std::string& request, std::string& error);

// The topics of a getSupported result, or false when `result` is not one.
bool readCatalogueTopics(const std::string& result, std::vector<std::string>& topics);

// Whether a subscribe topic can match a topic of the catalogue: level by level, each level's
// name-space prefix left out as the service leaves it out, "*" standing for any one level.
bool isDeclaredTopic(const std::string& topic, const std::vector<std::string>& catalogue);

// One message from the service, as far as the client cares.
struct Reply {
    enum class Kind {
        Other,        // not an answer to the request nor a notify notification
        Result,       // the request's result; `json` is the result value
        Error,        // the request failed; `json` is the error object
        Notification, // a "notify" notification; `json` is its params
        Unreadable,   // not a JSON-RPC message; `json` is why
    };
    Kind kind = Kind::Other;
    std::string json;
};
Reply readReply(const char* text, size_t length);

} // namespace qorucli
