// Events and event templates: keys in order with their name spaces, value types, tags and display
// texts, event-wide tags, the property-state flag and an optional time.
//
// An event is built by one thread and then only read: every accessor is a pure read, so a shared
// event that nobody modifies may be read from any thread.
#include <qoru/eventsys.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct EventKey {
    std::string name;
    std::optional<std::string> nameSpace; // absent when the producer gave none
    std::string value;                    // "" when none was given (a template declaring no value)
    int type = EVENT_TYPE_STRING;
    std::vector<std::string> tags;
    // Display texts of a template's key and of its declared value; "" when there is none.
    std::string niceName;
    std::string valueNiceName;
    std::string valueUserString;
};

// What an event says. Copies share it: an event handed to many consumers is copied once per
// consumer, and sharing makes each copy a reference count instead of a copy of every string. A
// body that is shared is never changed; changing an event that shares its body gives it its own
// first (copy on write).
struct EventBody {
    EventBody() = default;
    EventBody(const EventBody& other)
        : keys(other.keys)
        , tags(other.tags)
        , property(other.property)
        , time(other.time ? g_date_time_ref(other.time) : nullptr)
    {
    }
    EventBody& operator=(const EventBody&) = delete;
    ~EventBody()
    {
        if (time)
            g_date_time_unref(time);
    }

    std::vector<EventKey> keys;
    std::vector<std::string> tags;
    bool property = false;
    GDateTime* time = nullptr; // one reference, or none
};

} // namespace

struct event {
    std::shared_ptr<EventBody> body = std::make_shared<EventBody>();
};

namespace {

constexpr const char* kEmpty = "";

// The body of an event about to change: its own, never one that a copy shares.
EventBody& changing(event* ev)
{
    if (ev->body.use_count() > 1)
        ev->body = std::make_shared<EventBody>(*ev->body);
    return *ev->body;
}

EventKey* findKey(EventBody& body, std::string_view name)
{
    auto it = std::find_if(body.keys.begin(), body.keys.end(), [&](const EventKey& key) { return key.name == name; });
    return it == body.keys.end() ? nullptr : &*it;
}

const EventKey* findKey(const event* ev, std::string_view name)
{
    return findKey(*ev->body, name);
}

// The key `name` of an event about to change it, or null (and the body left shared) when the
// event has no such key.
EventKey* changingKey(event* ev, std::string_view name)
{
    return findKey(*ev->body, name) ? findKey(changing(ev), name) : nullptr;
}

const EventKey* keyAt(const event* ev, unsigned i)
{
    return i < ev->body->keys.size() ? &ev->body->keys[i] : nullptr;
}

bool contains(const std::vector<std::string>& tags, std::string_view tag)
{
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

} // namespace

// ---- lifecycle ----------------------------------------------------------------------------------

extern "C" event* event_new(void)
{
    return new event();
}

extern "C" event* event_copy(const event* ev)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    return new event(*ev); // shares the body
}

extern "C" void event_free(event* ev)
{
    delete ev;
}

// ---- building -----------------------------------------------------------------------------------

extern "C" unsigned event_add_key(event* ev, const char* name, const char* name_space, const char* value, int type)
{
    g_return_val_if_fail(ev != nullptr, G_MAXUINT);
    g_return_val_if_fail(name != nullptr, G_MAXUINT);

    EventKey key;
    key.name = name;
    if (name_space)
        key.nameSpace = name_space;
    key.value = value ? value : "";
    key.type = type;

    EventBody& body = changing(ev);
    if (EventKey* existing = findKey(body, name)) {
        *existing = std::move(key);
        return unsigned(existing - body.keys.data());
    }
    body.keys.push_back(std::move(key));
    return unsigned(body.keys.size() - 1);
}

extern "C" void event_add_key_tag(event* ev, const char* name, const char* tag)
{
    g_return_if_fail(ev != nullptr);
    g_return_if_fail(name != nullptr);
    g_return_if_fail(tag != nullptr);

    if (EventKey* key = changingKey(ev, name))
        key->tags.emplace_back(tag);
}

extern "C" void event_add_tag(event* ev, const char* tag)
{
    g_return_if_fail(ev != nullptr);
    g_return_if_fail(tag != nullptr);
    changing(ev).tags.emplace_back(tag);
}

extern "C" void event_set_property(event* ev, int property)
{
    g_return_if_fail(ev != nullptr);
    changing(ev).property = property != 0;
}

extern "C" void event_set_timestamp(event* ev, GDateTime* time)
{
    g_return_if_fail(ev != nullptr);
    EventBody& body = changing(ev);
    if (time)
        g_date_time_ref(time);
    if (body.time)
        g_date_time_unref(body.time);
    body.time = time;
}

namespace {

void setKeyText(event* ev, const char* key, const char* text, std::string EventKey::*field)
{
    g_return_if_fail(ev != nullptr);
    g_return_if_fail(key != nullptr);
    if (EventKey* found = changingKey(ev, key))
        found->*field = text ? text : "";
}

} // namespace

extern "C" void event_set_key_nice_name(event* ev, const char* key, const char* text)
{
    setKeyText(ev, key, text, &EventKey::niceName);
}

extern "C" void event_set_value_nice_name(event* ev, const char* key, const char* text)
{
    setKeyText(ev, key, text, &EventKey::valueNiceName);
}

extern "C" void event_set_value_user_string(event* ev, const char* key, const char* text)
{
    setKeyText(ev, key, text, &EventKey::valueUserString);
}

// ---- reading ------------------------------------------------------------------------------------

extern "C" const char* event_get_value(const event* ev, const char* key)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    g_return_val_if_fail(key != nullptr, nullptr);
    const EventKey* found = findKey(ev, key);
    return found ? found->value.c_str() : nullptr;
}

extern "C" const char* event_get_name_space(const event* ev, const char* key)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    g_return_val_if_fail(key != nullptr, nullptr);
    const EventKey* found = findKey(ev, key);
    return found && found->nameSpace ? found->nameSpace->c_str() : nullptr;
}

extern "C" unsigned event_get_key_count(const event* ev)
{
    g_return_val_if_fail(ev != nullptr, 0);
    return unsigned(ev->body->keys.size());
}

extern "C" const char* event_get_key_at(const event* ev, unsigned i)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    const EventKey* key = keyAt(ev, i);
    return key ? key->name.c_str() : nullptr;
}

extern "C" const char* event_get_value_at(const event* ev, unsigned i)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    const EventKey* key = keyAt(ev, i);
    return key ? key->value.c_str() : nullptr;
}

extern "C" int event_get_type_at(const event* ev, unsigned i)
{
    g_return_val_if_fail(ev != nullptr, 0);
    const EventKey* key = keyAt(ev, i);
    return key ? key->type : 0;
}

extern "C" gboolean event_has_tag(const event* ev, const char* tag)
{
    g_return_val_if_fail(ev != nullptr, FALSE);
    g_return_val_if_fail(tag != nullptr, FALSE);
    return contains(ev->body->tags, tag);
}

extern "C" gboolean event_has_tag_at(const event* ev, unsigned i, const char* tag)
{
    g_return_val_if_fail(ev != nullptr, FALSE);
    g_return_val_if_fail(tag != nullptr, FALSE);
    const EventKey* key = keyAt(ev, i);
    return key && contains(key->tags, tag);
}

extern "C" GList* event_get_tags_at(const event* ev, unsigned i)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    const EventKey* key = keyAt(ev, i);
    if (!key)
        return nullptr;
    GList* list = nullptr;
    for (auto it = key->tags.rbegin(); it != key->tags.rend(); ++it)
        list = g_list_prepend(list, g_strdup(it->c_str()));
    return list;
}

extern "C" int event_is_property(const event* ev)
{
    g_return_val_if_fail(ev != nullptr, 0);
    return ev->body->property ? 1 : 0;
}

extern "C" GDateTime* event_get_timestamp2(const event* ev)
{
    g_return_val_if_fail(ev != nullptr, nullptr);
    return ev->body->time;
}

namespace {

const char* keyText(const event* ev, const char* key, std::string EventKey::*field)
{
    g_return_val_if_fail(ev != nullptr, kEmpty);
    g_return_val_if_fail(key != nullptr, kEmpty);
    const EventKey* found = findKey(ev, key);
    return found ? (found->*field).c_str() : kEmpty;
}

} // namespace

extern "C" const char* event_get_key_nice_name(const event* ev, const char* key)
{
    return keyText(ev, key, &EventKey::niceName);
}

extern "C" const char* event_get_value_nice_name(const event* ev, const char* key)
{
    return keyText(ev, key, &EventKey::valueNiceName);
}

extern "C" const char* event_get_value_user_string(const event* ev, const char* key)
{
    return keyText(ev, key, &EventKey::valueUserString);
}
