// The event input form: one JSON object that describes one event, as the host's event input and
// the tests write them.
//
//   {"topic":"tns1:Device/tns1:Trigger/tns1:Relay",
//    "keys":[{"name":"RelayToken","value":"3","tags":["onvif-source"]}],
//    "property":true, "tags":["onvif-delete"], "time":"2026-12-22T15:17:58.123Z"}
//
// The topic's levels become the first keys, topic0, topic1, ..., then come "keys" in order.
#include <qoru/eventsys.h>
#include "glib_ptr.h"
#include "json_read.h"

#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace qoru::eventsys;

// Topic level keys are named topic0 to topic99.
constexpr size_t kMaxTopicLevels = 100;

struct EventDeleter {
    void operator()(event* ev) const { event_free(ev); }
};
using EventOwner = std::unique_ptr<event, EventDeleter>;

// Adds one key per level of `topic`: "tns1:Device" gives the value Device in name space tns1, a
// level without a "prefix:" has no name space.
bool addTopic(event* ev, std::string_view topic, std::string& error)
{
    size_t level = 0;
    for (;;) {
        size_t end = topic.find('/');
        std::string_view text = topic.substr(0, end);
        if (level == kMaxTopicLevels) {
            error = "topic: more than " + std::to_string(kMaxTopicLevels) + " levels";
            return false;
        }

        std::string nameSpace;
        bool hasNameSpace = false;
        if (size_t colon = text.find(':'); colon != std::string_view::npos) {
            nameSpace = text.substr(0, colon);
            hasNameSpace = true;
            text.remove_prefix(colon + 1);
        }
        if (text.empty()) {
            error = "topic: level " + std::to_string(level) + " has no name";
            return false;
        }

        std::string key = "topic" + std::to_string(level);
        event_add_key(ev, key.c_str(), hasNameSpace ? nameSpace.c_str() : nullptr, std::string(text).c_str(),
                      EVENT_TYPE_STRING);
        if (end == std::string_view::npos)
            return true;
        topic.remove_prefix(end + 1);
        ++level;
    }
}

bool readTime(event* ev, const json::Value& object, std::string& error)
{
    const char* text = nullptr;
    if (!json::readString(object, "time", "", text, error))
        return false;
    if (!text)
        return true;
    qoru::GUnique<GDateTime> time(g_date_time_new_from_iso8601(text, nullptr));
    if (!time) {
        error = std::string("time: \"") + text + "\" is not an ISO 8601 date and time";
        return false;
    }
    event_set_timestamp(ev, time.get());
    return true;
}

EventOwner parseEvent(const char* text, gssize length, std::string& error)
{
    rapidjson::Document document;
    if (!json::parseObject(document, text, length, error))
        return nullptr;

    const char* topic = nullptr;
    if (!json::readString(document, "topic", "", topic, error))
        return nullptr;
    if (!topic) {
        error = "topic: missing";
        return nullptr;
    }

    EventOwner ev(event_new());
    if (!addTopic(ev.get(), topic, error) || !json::readEventBody(ev.get(), document, "", json::KeyForm::Event, error)
        || !readTime(ev.get(), document, error))
        return nullptr;
    return ev;
}

} // namespace

extern "C" event* event_from_json(const char* text, gssize length, GError** error)
{
    g_return_val_if_fail(text != nullptr, nullptr);
    g_return_val_if_fail(error == nullptr || *error == nullptr, nullptr);

    std::string problem;
    EventOwner ev = parseEvent(text, length, problem);
    if (!ev)
        json::setError(error, problem);
    return ev.release();
}
