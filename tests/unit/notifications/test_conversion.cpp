// Events turned into notify requests: topic paths, the sorting of keys into Source, Key and Data,
// property states, times, and the embedded message text.
#include <qoru/qoru.h>
#include "notifications/notifications_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- building events -----------------------------------------------------------------------

struct Key {
    // A null nameSpace means that the key has none; an empty one is passed on as an empty string,
    // and the topic path treats both alike. Several tags on one key are allowed, and the
    // precedence case depends on it.
    std::string name;
    std::string value;
    std::vector<std::string> tags = {};
    const char* nameSpace = nullptr;
};

struct EventInput {
    std::vector<Key> keys;
    bool property = false;
    std::vector<std::string> tags = {};
    bool timed = false;
};

// 2026-12-22T15:17:58.123Z, built from whole units so that no rounding is involved.
GDateTime* sampleTime()
{
    GDateTime* whole = g_date_time_new_utc(2026, 12, 22, 15, 17, 58);
    // Adds 123,000 microseconds as an integer; given with the seconds, the fraction would pass
    // through a double. g_date_time_add returns a new object, so the whole-second one is released
    // here and the caller owns the result.
    GDateTime* time = g_date_time_add(whole, 123 * G_TIME_SPAN_MILLISECOND);
    g_date_time_unref(whole);
    return time;
}

// Builds an event with its keys in the order of the input, which the tests on item order depend
// on. The caller owns it: convert hands it to event_callback, while the topic path test frees it
// itself.
event* makeEvent(const EventInput& input)
{
    event* ev = event_new();
    for (const Key& key : input.keys) {
        event_add_key(ev, key.name.c_str(), key.nameSpace, key.value.c_str(), EVENT_TYPE_STRING);
        for (const std::string& tag : key.tags)
            event_add_key_tag(ev, key.name.c_str(), tag.c_str());
    }
    for (const std::string& tag : input.tags)
        event_add_tag(ev, tag.c_str());
    event_set_property(ev, input.property ? 1 : 0);
    if (input.timed) {
        GDateTime* time = sampleTime();
        event_set_timestamp(ev, time);
        // The test gives up its own reference at once, although the time is read later during the
        // conversion. The event has to hold one of its own.
        g_date_time_unref(time);
    }
    return ev;
}

// ---- what the notifier's callback is given -----------------------------------------------------

struct Delivered {
    int calls = 0;
    bool wellFormed = false; // the request and its one Notification as the service makes them
    std::string topic;
    std::optional<int32_t> property;
    std::optional<std::string> timestamp;
    std::optional<std::string> data;
    std::string wireText; // the request built for a client
};

// Its address alone matters: onNotify compares it with the request's user_data to see that the
// notifier's host context came through.
int gHostContext;

// Stands in for the host's callback. All that the tests look at is copied into Delivered as
// strings and optionals, so nothing in it points into the request once the callback has returned.
void onNotify(apireq* request, void* userData)
{
    auto* delivered = static_cast<Delivered*>(userData);
    ++delivered->calls;
    auto* notify = static_cast<_qoru__notify*>(request->request_data);
    // The request must use the array form: the single notification pointer stays null and the
    // array holds one element. The type description has to be the one of notify, since the same
    // pair of data and description is used for the client's text below.
    delivered->wellFormed = request->user_data == &gHostContext && request->request_info == &_qoru__notify_info
        && notify && !notify->notification && notify->__sizenotifications == 1 && notify->notifications;
    // Without a well-formed request there may be no first element to read. The members then keep
    // their defaults and the test fails on wellFormed.
    if (!delivered->wellFormed)
        return;
    const qoru__Notification& n = notify->notifications[0];
    delivered->wellFormed =
        n.topic && !n.deviceId && !n.resourceType && !n.resourceId && !n.eventId && !n.correlationId && !n.meta;
    delivered->topic = n.topic ? n.topic : "";
    // An absent member leaves the optional empty, so that "not sent" can be told from a zero or an
    // empty text when it is compared with the expected case.
    if (n.property)
        delivered->property = *n.property;
    if (n.timestamp)
        delivered->timestamp = n.timestamp;
    if (n.data)
        delivered->data = n.data;

    // What the fan-out does with it: the text for the client, built from the same records.
    apireq* wire = apireq_new();
    // The mode is set before the build, which reads the same records a second time. If the build
    // fails, wireText stays empty, and the search for the data in it fails the test.
    wire->build_mode = APIREQ_BUILD_NOTIFICATION;
    if (api_client_build_request(wire, request->request_data, request->request_info) == 0 && wire->out_text)
        delivered->wireText = wire->out_text;
    apireq_free(wire);
}

Delivered convert(const EventInput& input)
{
    Delivered delivered;
    // The notifier carries the host context, the callback and the place for the result. Delivered
    // lives on this stack and is returned right after event_callback, so the callback has to run
    // within that call. A dropped event leaves calls at 0.
    event_notifier notifier = {nullptr, nullptr, &gHostContext, onNotify, &delivered};
    event_callback(makeEvent(input), &notifier);
    return delivered;
}

// The items of an encoded ttMessage, as "List Name=Value" in list order, then key order.
std::vector<std::string> itemsOf(const std::string& data, std::string& reencoded)
{
    std::vector<std::string> items;
    apireq* request = apireq_new();
    GError* error = nullptr;
    auto* message =
        static_cast<qoru__ttMessage*>(JSON_decode(request, data.c_str(), -1, &qoru__ttMessage_info, &error));
    if (!message) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty list returned. The error may be unset, hence the check before its
        // message is read.
        ADD_FAILURE() << "data is no ttMessage: " << (error ? error->message : "") << "\n" << data;
        g_clear_error(&error);
        apireq_free(request);
        return items;
    }
    // The lists are read in this fixed order, so the expected items stand as Source, Key, Data
    // whatever the order of the event's keys.
    const std::pair<const char*, qoru__ttItemList*> lists[] = {
        {"Source", message->Source}, {"Key", message->Key}, {"Data", message->Data}};
    for (const auto& [name, list] : lists) {
        if (!list)
            continue;
        // A list without items must be left out of the message altogether, so one that exists has
        // to hold at least one item.
        EXPECT_GT(list->__sizeSimpleItem, 0) << name << " exists while empty";
        EXPECT_EQ(list->__sizeElementItem, 0);
        EXPECT_EQ(list->Extension, nullptr);
        for (int32_t i = 0; i < list->__sizeSimpleItem; ++i)
            items.push_back(std::string(name) + " " + list->SimpleItem[i].Name + "=" + list->SimpleItem[i].Value);
    }
    EXPECT_EQ(message->Extension, nullptr);
    // On failure reencoded stays empty, and the caller's comparison with the data plus a newline
    // then fails.
    if (JSON_encode(request, message, &qoru__ttMessage_info, 0, "") >= 0 && request->out_text)
        reencoded = request->out_text;
    apireq_free(request);
    return items;
}

// Makes the key of one topic level: topic(1, "Trigger") is the key topic1 in the name space tns1.
// Passing null gives a level without a name space.
Key topic(int level, const char* value, const char* nameSpace = "tns1")
{
    return {"topic" + std::to_string(level), value, {}, nameSpace};
}

// ---- the cases ---------------------------------------------------------------------------------

struct Case {
    // property and timestamp default to absent, and that is checked too: a row that leaves them
    // out expects an event without a property state or a time, not one whose values do not matter.
    const char* description;
    EventInput event;
    std::string topic;
    std::vector<std::string> items;
    std::optional<int32_t> property = std::nullopt;
    std::optional<std::string> timestamp = std::nullopt;
};

const std::vector<Case>& cases()
{
    // In the precedence row, dk has the key and data tags and goes to Data, ks has source and key
    // and goes to Key; a key with no known tag, like other, is Data. In the row on topic levels,
    // topic12 and topic1x vanish because a digit follows "topic", while topicA, topic and Topic1
    // are ordinary data. topic5 is kept for its tag, and topic2 appears twice: as the third level
    // of the path and as a Key item.
    static const std::vector<Case> rows = {
        {"the road of one event",
         {{topic(0, "Device"),
           topic(1, "Trigger"),
           topic(2, "Relay"),
           {"RelayToken", "3", {"onvif-source"}},
           {"LogicalState", "active", {"onvif-data", "property-state"}}},
          true,
          {},
          true},
         "tns1:Device/Trigger/Relay",
         {"Source RelayToken=3", "Data LogicalState=active"},
         qoru__Property__CHANGED,
         "2026-12-22T15:17:58.123Z"},
        {"tag precedence: data before key before source",
         {{topic(0, "Device"),
           {"dk", "1", {"onvif-key", "onvif-data"}},
           {"ks", "2", {"onvif-source", "onvif-key"}},
           {"s", "3", {"onvif-source"}},
           {"all", "4", {"onvif-source", "onvif-key", "onvif-data"}},
           {"other", "5", {"some-tag"}}}},
         "tns1:Device",
         {"Source s=3", "Key ks=2", "Data dk=1", "Data all=4", "Data other=5"}},
        {"topic level keys are skipped unless tagged",
         {{topic(0, "Device"),
           topic(1, "Trigger"),
           {"topic5", "a", {"onvif-source"}},
           {"topic12", "b"},
           {"topic1x", "c"},
           {"topicA", "d"},
           {"topic", "e"},
           {"Topic1", "f"},
           {"topic2", "g", {"onvif-key"}}}},
         "tns1:Device/Trigger/g",
         {"Source topic5=a", "Key topic2=g", "Data topicA=d", "Data topic=e", "Data Topic1=f"}},
        {"only topic levels: a message without lists",
         {{topic(0, "Device"), topic(1, "Trigger")}},
         "tns1:Device/Trigger",
         {}},
        {"items keep the key order within each list",
         {{{"d1", "1"},
           {"s1", "2", {"onvif-source"}},
           topic(0, "Device"),
           {"d2", "3"},
           {"s2", "4", {"onvif-source"}},
           {"k1", "5", {"onvif-key"}},
           {"d3", "6"}}},
         "tns1:Device",
         {"Source s1=2", "Source s2=4", "Key k1=5", "Data d1=1", "Data d2=3", "Data d3=6"}},
        {"values are taken as the event gives them",
         {{topic(0, "Device"), {"Text", "quote \" back\\slash \xc3\xa9", {"onvif-data"}}, {"Empty", ""}}},
         "tns1:Device",
         {"Data Text=quote \" back\\slash \xc3\xa9", "Data Empty="}},
        {"a property-state event without onvif-delete is CHANGED",
         {{topic(0, "Device")}, true, {"other"}},
         "tns1:Device",
         {},
         qoru__Property__CHANGED},
        {"a property-state event with onvif-delete is DELETED",
         {{topic(0, "Device")}, true, {"onvif-delete"}},
         "tns1:Device",
         {},
         qoru__Property__DELETED},
        {"no property state whatever the tags", {{topic(0, "Device")}, false, {"onvif-delete"}}, "tns1:Device", {}},
    };
    return rows;
}

TEST(Conversion, Events)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.description);
        Delivered delivered = convert(c.event);
        // Fatal, because with no delivery there is nothing to compare. It ends the whole test, so
        // the cases after a failing one are not run.
        ASSERT_EQ(delivered.calls, 1);
        EXPECT_TRUE(delivered.wellFormed);
        EXPECT_EQ(delivered.topic, c.topic);
        EXPECT_EQ(delivered.property, c.property);
        EXPECT_EQ(delivered.timestamp, c.timestamp);

        // Must come before the dereference below: reading an empty optional is undefined.
        ASSERT_TRUE(delivered.data.has_value());
        const std::string& data = *delivered.data;
        std::string reencoded;
        EXPECT_EQ(itemsOf(data, reencoded), c.items);
        // JSON_encode ends its text with one newline: data has lost that one, and only that one.
        EXPECT_EQ(data + "\n", reencoded);
        // With no items the message has none of its three lists, and its text is the bare object
        // rather than an empty string or null.
        if (c.items.empty()) {
            EXPECT_EQ(data, "{}");
        }

        // The client's text carries the message as a JSON value, not as a string.
        EXPECT_NE(delivered.wireText.find(data), std::string::npos) << delivered.wireText;
        // A quote right after the member's colon would mean that the message had been encoded a
        // second time, as a string. The search above could miss that for "{}", which has no quotes
        // to escape.
        EXPECT_EQ(delivered.wireText.find("\"data\":\""), std::string::npos) << delivered.wireText;
    }
}

TEST(Conversion, EventsWithoutTopicAreDropped)
{
    // The second row has a level 1, a property state and a time, but no topic0. None of these
    // saves it: without level 0 there is no topic, and the callback is not called.
    const EventInput rows[] = {
        {{}},
        {{{"topic1", "Trigger"}, {"State", "on"}}, true, {}, true},
    };
    for (const EventInput& input : rows)
        EXPECT_EQ(convert(input).calls, 0);
}

// ---- topic paths ---------------------------------------------------------------------------------

TEST(Conversion, TopicPaths)
{
    struct Row {
        const char* description;
        std::vector<Key> levels;
        std::string path;
    };
    // A prefix is written when a level's name space differs from the last one named, and a level
    // without one does not reset that: in the first row Relay follows a bare Trigger and ns1 is
    // not repeated. The catalogue differs here, as it compares with the direct parent. In the gap
    // row topic1 is missing, so topic2 and topic3 are not reached and the path is tns1:A.
    const Row rows[] = {
        {"a level without name space keeps the prefix off",
         {topic(0, "Device", "ns1"), topic(1, "Trigger", nullptr), topic(2, "Relay", "ns1")},
         "ns1:Device/Trigger/Relay"},
        {"a change of name space", {topic(0, "Device", "ns1"), topic(1, "Light", "ns2")}, "ns1:Device/ns2:Light"},
        {"one name space throughout", {topic(0, "A"), topic(1, "B"), topic(2, "C")}, "tns1:A/B/C"},
        {"back to an earlier name space",
         {topic(0, "A", "ns1"), topic(1, "B", "ns2"), topic(2, "C", "ns1")},
         "ns1:A/ns2:B/ns1:C"},
        {"no name space at the start",
         {topic(0, "A", nullptr), topic(1, "B", "ns1"), topic(2, "C", "ns1")},
         "A/ns1:B/C"},
        {"an empty name space counts as none",
         {topic(0, "A", ""), topic(1, "B", "ns1"), topic(2, "C", "")},
         "A/ns1:B/C"},
        {"a gap ends the topic", {topic(0, "A"), topic(2, "C"), topic(3, "D")}, "tns1:A"},
        {"keys in any order", {topic(1, "B"), {"x", "1"}, topic(0, "A")}, "tns1:A/B"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        event* ev = makeEvent({row.levels});
        // The path is a new string that the caller releases with g_free. The event is not taken
        // over and is freed separately.
        char* path = wse_event_get_topic(ev);
        EXPECT_EQ(path, row.path);
        g_free(path);
        event_free(ev);
    }
}

// The walk reads the levels 0 to 99; an event with a level 99 is sent with its topic cut there.
TEST(Conversion, TopicCutAfterLevel99)
{
    EventInput input;
    std::string expected;
    // Makes 101 levels, L0 to L100, without name spaces. The expected path takes the first
    // hundred, from L0 to L99, so L100 must be missing from it.
    for (int level = 0; level <= 100; ++level) {
        std::string value = "L" + std::to_string(level);
        input.keys.push_back({"topic" + std::to_string(level), value, {}, nullptr});
        if (level <= 99)
            expected += (level ? "/" : "") + value;
    }
    Delivered delivered = convert(input);
    ASSERT_EQ(delivered.calls, 1);
    EXPECT_EQ(delivered.topic, expected);
    std::string reencoded;
    // topic100 is beyond the path and still does not turn up as a data item: keys are sorted out
    // by the form of their name, not by whether the path used them.
    EXPECT_EQ(itemsOf(*delivered.data, reencoded), std::vector<std::string>{}) << "every key is a topic level";
}

TEST(ConversionDeathTest, TopicOfAnEventWithoutLevelZero)
{
    // In this style the test binary is started anew for the child instead of going on from a plain
    // fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the child writes to stderr, so its brackets are escaped.
    // wse_event_get_topic requires topic0 and ends the process without it. The conversion must
    // therefore drop such an event before asking for its topic, as EventsWithoutTopicAreDropped
    // checks.
    EXPECT_DEATH(
        {
            event* ev = makeEvent({{{"topic1", "Trigger"}}});
            g_free(wse_event_get_topic(ev));
        },
        "assertion failed: \\(event_get_value\\(event, \"topic0\"\\) != NULL\\)");
}

} // namespace
