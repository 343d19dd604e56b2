// What the bridge publishes for a notification: the topic (reserved characters escaped so that the
// escape can be undone, one level per source item), the payload (deviceId added only where
// missing, the rest as it came), retain for property states and the clearing of a deleted one;
// and the reading of event ids that decides what was carried already.
#include "message.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

using namespace qorucli::bridge;

namespace {

// A complete notification with an event id, used below as the second element of an array, to show
// that the reader finds its start after a difficult first one.
const std::string kRelay =
    R"({"topic":"tns1:Device/Trigger/Relay","property":"CHANGED","eventId":"c13473f87d9aeb2f-6",)"
    R"("data":{"Source":{"SimpleItem":[{"Name":"RelayToken","Value":"1"}]},)"
    R"("Data":{"SimpleItem":[{"Name":"LogicalState","Value":"active"}]}}})";

// Undoes the escape in one pass: "%2B" is read as hex 2B, which is "+". A decoded "%" is not
// looked at again, so "100%25/x" gives "100%/x". Two hex digits must follow each "%", or std::stoi
// may throw.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Together with the loop's own increment this steps over the three characters of the
            // escape.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(BridgeMessage, TopicEscapesWhatMqttReservesAndCanBeReadBack)
{
    struct Case {
        const char* description;
        std::string text;
        // True when the text is to be a single topic level, where a "/" would split it in two.
        bool slashToo;
        std::string escaped;
    };
    // The NUL case gives its length, as a plain literal would end at the NUL. In the C1 case
    // U+0085 is the bytes C2 85 and each gets its own escape, while U+00A0, which also begins with
    // C2, stays as it is: the lead byte alone cannot decide.
    const Case cases[] = {
        {"plain path", "tns1:Device/Trigger", false, "tns1:Device/Trigger"},
        {"wildcards", "a+b/#", false, "a%2Bb/%23"},
        {"a percent sign itself", "100%/x", false, "100%25/x"},
        {"NUL", std::string("a\0b", 3), false, "a%00b"},
        {"a slash inside one level", "a/b+", true, "a%2Fb%2B"},
        // libmosquitto refuses these as malformed UTF-8: a device sending one stalled its link.
        {"control characters", "a\tb\x1f\x7f", false, "a%09b%1F%7F"},
        {"C1 controls, and a letter just past them", "a\u0085\u009f\u00a0", false, "a%C2%85%C2%9F\u00a0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string escaped = escapeTopicText(c.text, c.slashToo);
        EXPECT_EQ(escaped, c.escaped);
        // The length 3 puts the NUL itself among the characters searched for.
        EXPECT_EQ(escaped.find_first_of(std::string("+#\0", 3)), std::string::npos);
        EXPECT_EQ(unescape(escaped), c.text);
        // What libmosquitto checks before it publishes.
        EXPECT_EQ(mosquitto_pub_topic_check(escaped.c_str()), MOSQ_ERR_SUCCESS);
        // The length is passed on its own, so the check covers the whole string and does not
        // depend on a terminator.
        EXPECT_EQ(mosquitto_validate_utf8(escaped.data(), int(escaped.size())), MOSQ_ERR_SUCCESS);
    }
}

TEST(BridgeMessage, PublishesFollowThePropertyState)
{
    struct Case {
        const char* description;
        const char* property; // nullptr: not a property event
        size_t publishes;
        bool retain;
    };
    const Case cases[] = {
        {"initial state", "INIT", 1, true},
        {"changed state", "CHANGED", 1, true},
        {"plain event", nullptr, 1, false},
        {"deleted state: the notification, then the retained message cleared", "DELETED", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string notification = R"({"topic":"tns1:Device/Trigger/Relay",)";
        // With no property the member is left out altogether, not sent as an empty string.
        if (c.property)
            notification += std::string(R"("property":")") + c.property + R"(",)";
        notification += R"("data":{"Source":{"SimpleItem":[{"Name":"RelayToken","Value":"1"}]}}})";
        std::optional<Carried> carried = carry(notification, "qoru", "cam-7");
        ASSERT_TRUE(carried);
        ASSERT_EQ(carried->publishes.size(), c.publishes);
        const Publish& first = carried->publishes[0];
        // The topic is the prefix, the device, the notification's own topic and then one
        // Name=Value level for the source item.
        EXPECT_EQ(first.topic, "qoru/cam-7/tns1:Device/Trigger/Relay/RelayToken=1");
        EXPECT_EQ(first.retain, c.retain);
        EXPECT_EQ(carried->replay, c.property && std::string(c.property) == "INIT") << "only an INIT replays";
        EXPECT_FALSE(first.payload.empty());
        // The order matters: subscribers first get the deletion as an ordinary message, then an
        // empty retained payload on the same topic makes the broker drop the state it held, so
        // that later subscribers do not receive a property that is gone.
        if (c.publishes == 2) {
            EXPECT_EQ(carried->publishes[1].topic, first.topic);
            EXPECT_TRUE(carried->publishes[1].retain);
            EXPECT_TRUE(carried->publishes[1].payload.empty());
        }
    }
}

TEST(BridgeMessage, PayloadGetsTheDeviceIdOnlyWhereItHasNone)
{
    struct Case {
        const char* description;
        std::string notification;
        std::string device;
        std::string payload;
    };
    // The new member goes in front and the rest must come out unchanged. In the last case deviceId
    // stands only inside a string value, so a plain text search for the name would wrongly find it
    // and add nothing.
    const Case cases[] = {
        {"none: added first", R"({"topic":"a"})", "cam-7", R"({"deviceId":"cam-7","topic":"a"})"},
        {"set by the device: kept", R"({"deviceId":"x","topic":"a"})", "cam-7", R"({"deviceId":"x","topic":"a"})"},
        {"a name that needs escaping in JSON", R"({"topic":"a"})", "say \"hi\"",
         R"({"deviceId":"say \"hi\"","topic":"a"})"},
        {"a member whose text holds the name", R"({"topic":"a","data":"\"deviceId\":1"})", "d",
         R"({"deviceId":"d","topic":"a","data":"\"deviceId\":1"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::optional<Carried> carried = carry(c.notification, "p", c.device);
        ASSERT_TRUE(carried);
        EXPECT_EQ(carried->publishes[0].payload, c.payload);
    }
}

TEST(BridgeMessage, ReadsTheNotificationWhateverItsStringsHold)
{
    // Brackets, quotes and escapes inside strings do not end an object early.
    std::string tricky = R"({"notifications":[{"data":{"Data":{"SimpleItem":[{"Name":"n","Value":"}],{\"x"}]}},)"
                         R"("topic":"tns1:A/\u00e9+"},)"
        + kRelay + "]}";
    // The elements are string views that own no text, so tricky is a named string that lives as
    // long as they are used.
    std::vector<std::string_view> notifications = notificationsOf(tricky);
    ASSERT_EQ(notifications.size(), 2u);
    std::optional<Carried> first = carry(notifications[0], "qoru", "d");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->publishes[0].topic, "qoru/d/tns1:A/\xc3\xa9%2B");
    EXPECT_FALSE(first->eventId);
    std::optional<Carried> second = carry(notifications[1], "qoru", "d");
    ASSERT_TRUE(second && second->eventId);
    EXPECT_EQ(second->eventId->text(), "c13473f87d9aeb2f-6");

    // An array that is cut off gives nothing, not even the element that was complete before the
    // cut.
    EXPECT_TRUE(notificationsOf(R"({"notifications":[{"topic":"a"},)").empty()) << "cut text";
    EXPECT_FALSE(carry(R"({"data":{}})", "qoru", "d")) << "no topic";
}

TEST(BridgeMessage, DeviceMessagesAreReadOnceAndOnlyWhenWellFormed)
{
    using Kind = DeviceMessage::Kind;
    struct Case {
        std::string text;
        Kind kind;
        std::string json; // for Result, Error and Notification
    };
    // Nesting this deep would exhaust the stack of a reader that calls itself for each bracket.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The expected JSON keeps the spaces inside the value but not those around it. The invalid
    // bytes stand in an ordinary literal between two raw ones, since raw strings do not take \x
    // escapes. In the last case params comes before method, so the kind cannot be assumed to be
    // known when params is read.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"notify","params":{"notifications":[]}})", Kind::Notification,
         R"({"notifications":[]})"},
        {R"( { "method" : "notify" , "params" : { "a" : [ 1 ] } } )", Kind::Notification, R"({ "a" : [ 1 ] })"},
        {R"({"method":"notify"})", Kind::Notification, "{}"},           // no params, an escaped name
        {R"({"id":1,"method":"notify","params":{}})", Kind::Other, ""}, // a request, not a notification
        {R"({"method":"other","params":{}})", Kind::Other, ""},
        {R"({"jsonrpc":"2.0","id":1,"result":{"resumed":true}})", Kind::Result, R"({"resumed":true})"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602}})", Kind::Error, R"({"code":-32602})"},
        {R"( { "id" : 1 , "result" : [ true ] } )", Kind::Result, "[ true ]"},
        {R"({"jsonrpc":"2.0","id":2,"result":{}})", Kind::Other, ""},   // another request's answer
        {R"({"jsonrpc":"2.0","id":"1","result":{}})", Kind::Other, ""}, // "1" is not 1
        {R"({"method":"notify","params":{"s":"x"}} trailing)", Kind::Unreadable, ""},
        {R"({"method":"notify","params":{"v":tru}})", Kind::Unreadable, ""},
        {R"({"method":"notify","params":{"s":")"
         "\xc3\x28"
         R"("}})",
         Kind::Unreadable, ""},                                                      // not UTF-8
        {R"({"method":"notify","params":{"notifications":[)", Kind::Unreadable, ""}, // cut
        {R"(["method","notify"])", Kind::Unreadable, ""},
        {"", Kind::Unreadable, ""},
        {R"({"params":)" + deep + R"(,"method":"notify"})", Kind::Notification, deep}, // no stack taken
    };
    for (const Case& c : cases) {
        // The deep case is over 200000 characters long, so the trace shows just the beginning.
        SCOPED_TRACE(c.text.substr(0, 80));
        // The "1" is the id of the request whose answer is awaited, given as JSON text: the number
        // 1 matches it, but 2 and the string "1" do not.
        DeviceMessage message = readDeviceMessage(c.text, "1");
        EXPECT_EQ(message.kind, c.kind);
        // For an unreadable message the json field holds the reason instead of JSON, so only its
        // presence is checked.
        if (c.kind == Kind::Unreadable) {
            EXPECT_FALSE(message.json.empty()) << "a reason";
        } else if (c.kind != Kind::Other) {
            EXPECT_EQ(message.json, c.json);
        }
    }
}

TEST(BridgeMessage, EventIdsDecideWhatWasCarried)
{
    struct Case {
        const char* description;
        const char* text;
        bool valid;
    };
    // An id is an epoch, one dash and a decimal sequence. With two dashes it is refused rather
    // than split at either of them.
    const Case ids[] = {
        {"well formed", "c13473f87d9aeb2f-6", true},
        {"no dash", "c13473f87d9aeb2f", false},
        {"no epoch", "-6", false},
        {"no sequence", "abc-", false},
        {"two dashes", "a-1-2", false},
        {"a sequence that is not a number", "abc-1x", false},
    };
    for (const Case& c : ids) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(parseEventId(c.text).has_value(), c.valid);
    }

    // Within one epoch sequences compare as numbers: 3 and 10 are carried once 10 was, 11 is not.
    // Compared as text, "3" would sort after "10" and the old event would be published again.
    // Under another epoch the sequence says nothing, so f-1 is new although 1 is below 10.
    std::optional<EventId> last = parseEventId("e-10");
    EXPECT_TRUE(isCarried(last, *parseEventId("e-10")));
    EXPECT_TRUE(isCarried(last, *parseEventId("e-3"))) << "an INIT replaying an old event";
    EXPECT_FALSE(isCarried(last, *parseEventId("e-11")));
    EXPECT_FALSE(isCarried(last, *parseEventId("f-1"))) << "the device restarted";
    EXPECT_FALSE(isCarried(std::nullopt, *parseEventId("e-1"))) << "nothing carried yet";
}

} // namespace
