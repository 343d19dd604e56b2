// How qoru prints the notifications of a subscription: the params of each message as one JSON
// line, or, with -v or -F, one line per notification in it, made from a format.
#pragma once

#include <string>
#include <vector>

namespace qorucli {

// One part of a format: literal text or a field of the notification.
struct FormatPiece {
    enum class Kind { Text, Topic, Json, Property, EventId, Data, Timestamp };
    Kind kind = Kind::Text;
    std::string text; // Kind::Text only
};
using Format = std::vector<FormatPiece>;

// The format -v stands for: the topic, a space, the notification.
inline constexpr const char* kVerboseFormat = "%t %j";

// Reads a -F format: %t topic, %j the notification as JSON, %p its property state, %i its event
// id, %d its data items as k=v separated by spaces, %s its timestamp, %% a percent sign; \n, \t
// and \\ a line feed, a tab and a backslash. On an unknown escape returns false with `error` set.
bool compileFormat(const std::string& text, Format& format, std::string& error);

// The lines (without their line feeds) that `format` makes of a notify message's params, one per
// notification in it. A params text that is not a notify record makes none and sets `error`.
std::vector<std::string> formatNotifications(const Format& format, const std::string& params, std::string& error);

} // namespace qorucli
