// What the bridge reads from a device's notifications and what it publishes for each: the MQTT
// topic, the payload and whether the broker retains it. Pure text work, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorucli::bridge {

// An event id "EPOCH-SEQ" split at its one '-'.
struct EventId {
    std::string epoch;
    uint64_t seq = 0;

    std::string text() const { return epoch + "-" + std::to_string(seq); }
    bool operator==(const EventId&) const = default;
};
std::optional<EventId> parseEventId(std::string_view text);

// Whether `id` was carried already when `last` is the last one handled: same epoch, not later.
bool isCarried(const std::optional<EventId>& last, const EventId& id);

// The value of JSON text starting at `pos` (white space before it skipped): the offset just past
// it, or npos when the text is not a well-formed value there.
size_t skipValue(std::string_view text, size_t pos);
// The value text of member `name` of the object `object`, or nothing.
std::optional<std::string_view> memberOf(std::string_view object, std::string_view name);
// The string member `name` of `object`, unescaped, or nothing when absent or not a string.
std::optional<std::string> stringMemberOf(std::string_view object, std::string_view name);
// The elements of the JSON array `array`; empty when it is not one.
std::vector<std::string_view> elementsOf(std::string_view array);

// One message of a device's, as far as the bridge cares: read once, in place. The whole text is
// checked to be one well-formed JSON value in valid UTF-8 (what the bridge publishes is parts of
// it, as they came), then its members are found without building anything.
struct DeviceMessage {
    enum class Kind {
        Other,        // neither the answer to the bridge's request nor a "notify" notification
        Result,       // the answer's result; `json` is the result value
        Error,        // the request failed; `json` is the error object
        Notification, // a "notify" notification; `json` is its params ("{}" when it has none)
        Unreadable,   // not a JSON object; `json` says why
    };
    Kind kind = Kind::Other;
    std::string_view json;
};
// `requestId`: the id of the bridge's request as JSON text ("1").
DeviceMessage readDeviceMessage(std::string_view text, std::string_view requestId);

// The notification objects of a "notify" message's params.
std::vector<std::string_view> notificationsOf(std::string_view params);

// MQTT reserves '+', '#' and NUL in topics, and libmosquitto refuses control characters: each is
// written %XX (byte by byte), and so is '%' itself so that the topic can be read back. Inside one
// level (`slashToo`), '/' is escaped as well.
std::string escapeTopicText(std::string_view text, bool slashToo);

// One publish to the broker. A DELETED state gives two: the notification itself, and an empty
// retained payload that removes the instance's retained state.
struct Publish {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// A notification as the bridge carries it.
struct Carried {
    std::optional<EventId> eventId;
    std::vector<Publish> publishes;
    // An INIT: the current state of an instance, carrying the id of the event it replays. It is
    // no point to resume from: events before that id may not have been carried.
    bool replay = false;
};

// The publishes of one notification of device `device` under `prefix`: topic
// PREFIX/DEVICE/TOPIC-PATH, with one more level NAME=VALUE per source item so that each property
// instance has a retained message of its own; the payload is the notification with "deviceId" set
// to `device` where it has none. Property states (INIT, CHANGED) are retained. Nothing when the
// notification has no topic.
std::optional<Carried> carry(std::string_view notification, std::string_view prefix, std::string_view device);

} // namespace qorucli::bridge
