// Reading the event system's JSON forms (the event input form and the topic catalogue form):
// parsing, and member readers that report what is wrong with the path of the member, e.g.
// `keys[1].type: unknown type "float" (int, boolean, double or string)`.
#pragma once

#include <qoru/eventsys.h>

#include <rapidjson/document.h>

#include <string>

namespace qoru::eventsys::json {

using Value = rapidjson::Value;

// Parses `text` (`length` bytes, or up to its NUL when negative) and checks that it is one JSON
// object. Nesting depth costs no stack: the parser is iterative.
bool parseObject(rapidjson::Document& document, const char* text, gssize length, std::string& error);

// The path of `member` of the object at `path` ("" for the top level).
std::string memberPath(const std::string& path, const char* member);
std::string elementPath(const std::string& path, rapidjson::SizeType index);

// Member readers: an absent member leaves `out` as it is and succeeds; a member of the wrong
// JSON type (or a string holding a NUL character) fails with `error` set.
bool readString(const Value& object, const char* member, const std::string& path, const char*& out, std::string& error);
bool readBool(const Value& object, const char* member, const std::string& path, bool& out, std::string& error);
// The member, which must be an array when present; `out` is NULL when it is absent.
bool readArray(const Value& object, const char* member, const std::string& path, const Value*& out, std::string& error);

// Which members a key object of a form may carry beyond name, ns, value, type and tags.
enum class KeyForm { Event, Template };

// Reads "keys", "property" and "tags" of an event or template object into `ev`. Keys keep their
// order; a key name that the event already has (a topic level included) is an error.
bool readEventBody(event* ev, const Value& object, const std::string& path, KeyForm form, std::string& error);

// Sets `error` to a G_IO_ERROR_INVALID_DATA error carrying `message`.
void setError(GError** error, const std::string& message);

} // namespace qoru::eventsys::json
