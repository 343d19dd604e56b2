// Reading the event system's JSON forms: see json_read.h.
#include "json_read.h"

#include <gio/gio.h>
#include <rapidjson/error/en.h>

#include <cstring>
#include <string_view>

namespace qoru::eventsys::json {

namespace {

// Encoding validation makes a string with malformed UTF-8 a parse error, so the readers below only
// pass on well-formed text. No stop-when-done flag is given, so anything but white space after the
// object also fails.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

struct TypeName {
    std::string_view name;
    int type;
};

constexpr TypeName kTypeNames[] = {
    {"int", EVENT_TYPE_INT},
    {"boolean", EVENT_TYPE_BOOLEAN},
    {"double", EVENT_TYPE_DOUBLE},
    {"string", EVENT_TYPE_STRING},
};

// Returns false in every case, so a reader can set the message and give up in one statement:
// `return fail(...)`.
bool fail(std::string& error, const std::string& path, const std::string& what)
{
    error = path + ": " + what;
    return false;
}

// Leaves `out` alone when the member is absent, so the caller must preset its default. Names are
// compared exactly: "Int" is an unknown type.
bool readType(const Value& object, const std::string& path, int& out, std::string& error)
{
    const char* name = nullptr;
    if (!readString(object, "type", path, name, error))
        return false;
    if (!name)
        return true;
    for (const TypeName& entry : kTypeNames) {
        if (entry.name == name) {
            out = entry.type;
            return true;
        }
    }
    return fail(error, memberPath(path, "type"),
                std::string("unknown type \"") + name + "\" (int, boolean, double or string)");
}

// Reads an array of strings and hands each to `add`.
template <typename Add>
bool readStrings(const Value& object, const char* member, const std::string& path, std::string& error, Add add)
{
    // Items are handed over as they are read: if item 2 is bad, items 0 and 1 have already reached
    // `add`. The target is then half filled and has to be dropped by the caller, as parseEvent
    // does with its event.
    const Value* array = nullptr;
    if (!readArray(object, member, path, array, error))
        return false;
    if (!array)
        return true;
    std::string arrayPath = memberPath(path, member);
    for (rapidjson::SizeType i = 0; i < array->Size(); ++i) {
        const Value& item = (*array)[i];
        if (!item.IsString())
            return fail(error, elementPath(arrayPath, i), "not a string");
        if (std::strlen(item.GetString()) != item.GetStringLength())
            return fail(error, elementPath(arrayPath, i), "contains a NUL character");
        add(item.GetString());
    }
    return true;
}

// Pairs a member name with the event function that stores its text, so readKey can treat these
// members in one loop.
struct DisplayText {
    const char* member;
    void (*set)(event*, const char*, const char*);
};

constexpr DisplayText kDisplayTexts[] = {
    {"niceName", event_set_key_nice_name},
    {"valueNiceName", event_set_value_nice_name},
    {"valueUserString", event_set_value_user_string},
};

// Name, name space, value and type are all read before the key is added, so a fault in one of them
// adds no key. Tags and display texts refer to the key by name and therefore come after it.
bool readKey(event* ev, const Value& key, const std::string& path, KeyForm form, std::string& error)
{
    if (!key.IsObject())
        return fail(error, path, "not an object");

    const char* name = nullptr;
    const char* nameSpace = nullptr;
    const char* value = nullptr;
    int type = EVENT_TYPE_STRING;
    // The value is JSON text whatever the type: {"type":"int","value":3} fails with "not a
    // string", "3" is accepted.
    if (!readString(key, "name", path, name, error) || !readString(key, "ns", path, nameSpace, error)
        || !readString(key, "value", path, value, error) || !readType(key, path, type, error))
        return false;
    if (!name)
        return fail(error, memberPath(path, "name"), "missing");
    // parseEvent adds the topic levels first, so a key named topic0 is refused here as well.
    if (event_get_value(ev, name))
        return fail(error, memberPath(path, "name"), std::string("the event already has a key \"") + name + "\"");

    event_add_key(ev, name, nameSpace, value ? value : "", type);
    if (!readStrings(key, "tags", path, error, [&](const char* tag) { event_add_key_tag(ev, name, tag); }))
        return false;
    // In the event form the display members are not looked at, so their presence is no error.
    if (form != KeyForm::Template)
        return true;
    for (const DisplayText& text : kDisplayTexts) {
        const char* found = nullptr;
        if (!readString(key, text.member, path, found, error))
            return false;
        if (found)
            text.set(ev, name, found);
    }
    return true;
}

} // namespace

bool parseObject(rapidjson::Document& document, const char* text, gssize length, std::string& error)
{
    if (!text) {
        error = "no text";
        return false;
    }
    size_t size = length < 0 ? std::strlen(text) : size_t(length);
    document.Parse<kParseFlags>(text, size);
    if (document.HasParseError()) {
        error = std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) + " (at offset "
            + std::to_string(document.GetErrorOffset()) + ")";
        return false;
    }
    // FindMember, which the member readers call, may only be used on an object.
    if (!document.IsObject()) {
        error = "not a JSON object";
        return false;
    }
    return true;
}

std::string memberPath(const std::string& path, const char* member)
{
    return path.empty() ? std::string(member) : path + "." + member;
}

std::string elementPath(const std::string& path, rapidjson::SizeType index)
{
    // Paths grow by nesting: "keys" becomes keys[1] here, and memberPath makes that keys[1].type.
    return path + "[" + std::to_string(index) + "]";
}

// `out` points into the document's own memory, so it must not be used after the document is gone.
// An explicit null counts as a wrong type, not as absent.
bool readString(const Value& object, const char* member, const std::string& path, const char*& out, std::string& error)
{
    auto it = object.FindMember(member);
    if (it == object.MemberEnd())
        return true;
    if (!it->value.IsString())
        return fail(error, memberPath(path, member), "not a string");
    if (std::strlen(it->value.GetString()) != it->value.GetStringLength())
        return fail(error, memberPath(path, member), "contains a NUL character");
    out = it->value.GetString();
    return true;
}

bool readBool(const Value& object, const char* member, const std::string& path, bool& out, std::string& error)
{
    auto it = object.FindMember(member);
    if (it == object.MemberEnd())
        return true;
    if (!it->value.IsBool())
        return fail(error, memberPath(path, member), "not true or false");
    out = it->value.GetBool();
    return true;
}

bool readArray(const Value& object, const char* member, const std::string& path, const Value*& out, std::string& error)
{
    out = nullptr;
    auto it = object.FindMember(member);
    if (it == object.MemberEnd())
        return true;
    if (!it->value.IsArray())
        return fail(error, memberPath(path, member), "not an array");
    out = &it->value;
    return true;
}

// On failure `ev` keeps the keys read so far.
bool readEventBody(event* ev, const Value& object, const std::string& path, KeyForm form, std::string& error)
{
    const Value* keys = nullptr;
    if (!readArray(object, "keys", path, keys, error))
        return false;
    if (keys) {
        std::string keysPath = memberPath(path, "keys");
        for (rapidjson::SizeType i = 0; i < keys->Size(); ++i) {
            if (!readKey(ev, (*keys)[i], elementPath(keysPath, i), form, error))
                return false;
        }
    }

    bool property = false;
    if (!readBool(object, "property", path, property, error))
        return false;
    // Set even when the member is absent, which means false.
    event_set_property(ev, property);

    return readStrings(object, "tags", path, error, [&](const char* tag) { event_add_tag(ev, tag); });
}

void setError(GError** error, const std::string& message)
{
    // The literal variant is needed because the message can quote input text, where a % would be
    // taken as a format directive. A NULL `error` is allowed and ignored.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, message.c_str());
}

} // namespace qoru::eventsys::json
