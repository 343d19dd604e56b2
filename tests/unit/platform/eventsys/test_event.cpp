// Events, subscription expressions and the event input form: the pure parts of the event system,
// tested without the dispatcher.
#include <qoru/eventsys.h>
#include "glib_ptr.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Lets a unique_ptr own an event, so a failing ASSERT that returns early from a test still frees
// it. unique_ptr skips the deleter for a null pointer, so the empty Event that a failed parse
// leaves behind never reaches event_free.
struct EventDeleter {
    void operator()(event* ev) const { event_free(ev); }
};
using Event = std::unique_ptr<event, EventDeleter>;

struct ExpressionDeleter {
    void operator()(subscribe_expression* expr) const { subscribe_expression_free(expr); }
};
using Expression = std::unique_ptr<subscribe_expression, ExpressionDeleter>;

// Copies the tags of the key at index i into a vector and frees the list it was given, strings
// included. A null list is a valid empty GList, so a key without tags and an index past the end
// both come back as an empty vector. A test that cares about the raw result calls
// event_get_tags_at itself.
std::vector<std::string> tagsAt(const event* ev, unsigned i)
{
    GList* list = event_get_tags_at(ev, i);
    std::vector<std::string> tags;
    for (GList* item = list; item; item = item->next)
        tags.emplace_back(static_cast<char*>(item->data));
    g_list_free_full(list, g_free);
    return tags;
}

// Collects the key names in index order. The loop must stop at the key count: one step further
// event_get_key_at returns null, and a std::string cannot be built from that.
std::vector<std::string> keyNames(const event* ev)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < event_get_key_count(ev); ++i)
        names.emplace_back(event_get_key_at(ev, i));
    return names;
}

using Strings = std::vector<std::string>;

// ---- events -----------------------------------------------------------------------------------

TEST(Event, KeepsKeysInOrderWithTheirAttributes)
{
    Event ev(event_new());
    // Adding a key returns its index, and the checks by index below rely on these three results:
    // topic0 is 0, Token is 1, State is 2.
    EXPECT_EQ(event_add_key(ev.get(), "topic0", "tns1", "Device", EVENT_TYPE_STRING), 0u);
    EXPECT_EQ(event_add_key(ev.get(), "Token", nullptr, "3", EVENT_TYPE_INT), 1u);
    // The empty name space here and the null one for Token are kept apart: State reads back as ""
    // and Token as null.
    EXPECT_EQ(event_add_key(ev.get(), "State", "", "", EVENT_TYPE_BOOLEAN), 2u);
    event_add_key_tag(ev.get(), "Token", "onvif-source");
    event_add_key_tag(ev.get(), "Token", "wstype:tt:ReferenceToken");
    // Tagging a key that does not exist adds nothing; the key list checked next still has just
    // three names.
    event_add_key_tag(ev.get(), "Missing", "ignored");
    event_add_tag(ev.get(), "onvif-delete");

    EXPECT_EQ(keyNames(ev.get()), (Strings{"topic0", "Token", "State"}));
    EXPECT_STREQ(event_get_value(ev.get(), "Token"), "3");
    EXPECT_STREQ(event_get_value(ev.get(), "State"), "");
    // A missing key gives null while State, present with an empty value, gives "". Callers can
    // tell the two apart by this.
    EXPECT_EQ(event_get_value(ev.get(), "Missing"), nullptr);
    EXPECT_STREQ(event_get_name_space(ev.get(), "topic0"), "tns1");
    EXPECT_EQ(event_get_name_space(ev.get(), "Token"), nullptr);
    EXPECT_STREQ(event_get_name_space(ev.get(), "State"), "");
    EXPECT_EQ(event_get_name_space(ev.get(), "Missing"), nullptr);

    EXPECT_STREQ(event_get_value_at(ev.get(), 1), "3");
    EXPECT_EQ(event_get_type_at(ev.get(), 1), EVENT_TYPE_INT);
    EXPECT_EQ(event_get_type_at(ev.get(), 2), EVENT_TYPE_BOOLEAN);
    // Index 3 is the first one past the three keys. Reading there is allowed and gives null for
    // the name and the value, and 0 for the type.
    EXPECT_EQ(event_get_key_at(ev.get(), 3), nullptr);
    EXPECT_EQ(event_get_value_at(ev.get(), 3), nullptr);
    EXPECT_EQ(event_get_type_at(ev.get(), 3), 0);

    EXPECT_EQ(tagsAt(ev.get(), 1), (Strings{"onvif-source", "wstype:tt:ReferenceToken"}));
    // Null has two causes here: key 0 exists but has no tags, and index 9 has no key at all.
    EXPECT_EQ(event_get_tags_at(ev.get(), 0), nullptr);
    EXPECT_EQ(event_get_tags_at(ev.get(), 9), nullptr);
    EXPECT_TRUE(event_has_tag_at(ev.get(), 1, "onvif-source"));
    EXPECT_FALSE(event_has_tag_at(ev.get(), 0, "onvif-source"));
    EXPECT_FALSE(event_has_tag_at(ev.get(), 9, "onvif-source"));
    // Key tags and event-wide tags are separate.
    EXPECT_TRUE(event_has_tag(ev.get(), "onvif-delete"));
    EXPECT_FALSE(event_has_tag(ev.get(), "onvif-source"));
    EXPECT_FALSE(event_has_tag_at(ev.get(), 1, "onvif-delete"));
}

// The caller has to free both the list and its strings, which is why g_list_free_full with g_free
// is the right release. Were the strings shared with the event, the write below would turn its tag
// "a" into "x" and the free would leave it dangling.
TEST(Event, TagListIsTheCallersOwn)
{
    Event ev(event_new());
    event_add_key(ev.get(), "k", nullptr, "v", EVENT_TYPE_STRING);
    event_add_key_tag(ev.get(), "k", "a");
    GList* first = event_get_tags_at(ev.get(), 0);
    ASSERT_NE(first, nullptr);
    // Scribbling on (and freeing) the returned strings leaves the event's own tags alone.
    static_cast<char*>(first->data)[0] = 'x';
    g_list_free_full(first, g_free);
    EXPECT_EQ(tagsAt(ev.get(), 0), (Strings{"a"}));
}

TEST(Event, AddingAKeyAgainReplacesItInPlace)
{
    Event ev(event_new());
    event_add_key(ev.get(), "a", "ns", "1", EVENT_TYPE_INT);
    event_add_key(ev.get(), "b", nullptr, "2", EVENT_TYPE_STRING);
    event_add_key_tag(ev.get(), "a", "onvif-data");

    // The second add returns index 0 again, so "a" keeps its place before "b". Nothing of the old
    // key is merged in: the name space "ns", the type and the tag "onvif-data" are all gone
    // afterwards.
    EXPECT_EQ(event_add_key(ev.get(), "a", nullptr, "9", EVENT_TYPE_DOUBLE), 0u);
    EXPECT_EQ(keyNames(ev.get()), (Strings{"a", "b"}));
    EXPECT_STREQ(event_get_value(ev.get(), "a"), "9");
    EXPECT_EQ(event_get_name_space(ev.get(), "a"), nullptr);
    EXPECT_EQ(event_get_type_at(ev.get(), 0), EVENT_TYPE_DOUBLE);
    EXPECT_EQ(event_get_tags_at(ev.get(), 0), nullptr);
}

TEST(Event, PropertyTimeAndDisplayTexts)
{
    Event ev(event_new());
    EXPECT_EQ(event_is_property(ev.get()), 0);
    EXPECT_EQ(event_get_timestamp2(ev.get()), nullptr);
    // The flag is normalised: any nonzero value, such as 7, reads back as 1.
    event_set_property(ev.get(), 7);
    EXPECT_EQ(event_is_property(ev.get()), 1);

    qoru::GUnique<GDateTime> time(g_date_time_new_utc(2026, 12, 22, 15, 17, 58.123));
    event_set_timestamp(ev.get(), time.get());
    // Compares addresses: the event hands back the very GDateTime it was given. The getter's
    // result is borrowed, so no test releases it.
    EXPECT_EQ(event_get_timestamp2(ev.get()), time.get());

    event_add_key(ev.get(), "State", nullptr, nullptr, EVENT_TYPE_BOOLEAN);
    EXPECT_STREQ(event_get_value(ev.get(), "State"), ""); // a template declaring no value
    EXPECT_STREQ(event_get_key_nice_name(ev.get(), "State"), "");
    // The display text getters give "" for a missing key, unlike event_get_value, which gives
    // null.
    EXPECT_STREQ(event_get_value_nice_name(ev.get(), "Missing"), "");
    event_set_key_nice_name(ev.get(), "State", "Relay state");
    event_set_value_nice_name(ev.get(), "State", "Active");
    event_set_value_user_string(ev.get(), "State", "on");
    // Setting a display text on a missing key is ignored and does not create the key, so reading
    // it back below still gives "".
    event_set_key_nice_name(ev.get(), "Missing", "nobody");
    EXPECT_STREQ(event_get_key_nice_name(ev.get(), "State"), "Relay state");
    EXPECT_STREQ(event_get_value_nice_name(ev.get(), "State"), "Active");
    EXPECT_STREQ(event_get_value_user_string(ev.get(), "State"), "on");
    EXPECT_STREQ(event_get_key_nice_name(ev.get(), "Missing"), "");

    // A null time clears the timestamp, which brings the event back to its initial state.
    event_set_timestamp(ev.get(), nullptr);
    EXPECT_EQ(event_get_timestamp2(ev.get()), nullptr);
    event_set_property(ev.get(), 0);
    EXPECT_EQ(event_is_property(ev.get()), 0);
}

TEST(Event, CopyIsIndependentOfTheOriginal)
{
    Event original(event_new());
    event_add_key(original.get(), "k", "ns", "v", EVENT_TYPE_INT);
    event_add_key_tag(original.get(), "k", "t");
    event_set_key_nice_name(original.get(), "k", "Key");
    event_add_tag(original.get(), "e");
    event_set_property(original.get(), 1);
    qoru::GUnique<GDateTime> time(g_date_time_new_utc(2026, 1, 2, 3, 4, 5));
    event_set_timestamp(original.get(), time.get());

    Event copy(event_copy(original.get()));
    // The original goes first on purpose. Its strings are shared with the copy until one side
    // changes, so they have to outlive the event that created them; the reads below would
    // otherwise touch freed memory.
    original.reset(); // the copy keeps its own time reference and strings

    EXPECT_STREQ(event_get_value(copy.get(), "k"), "v");
    EXPECT_STREQ(event_get_name_space(copy.get(), "k"), "ns");
    EXPECT_EQ(event_get_type_at(copy.get(), 0), EVENT_TYPE_INT);
    EXPECT_EQ(tagsAt(copy.get(), 0), (Strings{"t"}));
    EXPECT_STREQ(event_get_key_nice_name(copy.get(), "k"), "Key");
    EXPECT_TRUE(event_has_tag(copy.get(), "e"));
    EXPECT_EQ(event_is_property(copy.get()), 1);
    ASSERT_NE(event_get_timestamp2(copy.get()), nullptr);
    // Compares the moment in time and not the address, so it holds whether the copy refers to the
    // same GDateTime or to another equal one.
    EXPECT_TRUE(g_date_time_equal(event_get_timestamp2(copy.get()), time.get()));
}

// Copies share the strings of what they copy, which is how a consumer recognises copies of one
// event; changing either side gives that side its own, leaving the other as it was.
TEST(Event, CopySharesUntilEitherSideChanges)
{
    Event original(event_new());
    event_add_key(original.get(), "k", nullptr, "v", EVENT_TYPE_STRING);
    Event copy(event_copy(original.get()));
    // EXPECT_EQ on two char pointers compares addresses, which is what proves the sharing.
    // EXPECT_STREQ would pass for separate strings with equal text too.
    EXPECT_EQ(event_get_key_at(copy.get(), 0), event_get_key_at(original.get(), 0));
    EXPECT_EQ(event_get_value_at(copy.get(), 0), event_get_value_at(original.get(), 0));

    Event changed(event_copy(original.get()));
    event_add_key(changed.get(), "k", nullptr, "w", EVENT_TYPE_STRING);
    event_add_key_tag(changed.get(), "k", "t");
    event_add_tag(changed.get(), "e");
    event_set_property(changed.get(), 1);
    // The key is still called "k" on both sides, but the changed copy now has its own string, so
    // the addresses differ. Code that recognises copies by address must no longer take this one
    // for a copy.
    EXPECT_NE(event_get_key_at(changed.get(), 0), event_get_key_at(original.get(), 0));
    EXPECT_STREQ(event_get_value(changed.get(), "k"), "w");
    // Both other holders of the shared strings are checked, as a change written through to the
    // shared data would show up in the original and in the first copy alike.
    for (const event* unchanged : {original.get(), copy.get()}) {
        EXPECT_STREQ(event_get_value(unchanged, "k"), "v");
        EXPECT_TRUE(tagsAt(unchanged, 0).empty());
        EXPECT_FALSE(event_has_tag(unchanged, "e"));
        EXPECT_EQ(event_is_property(unchanged), 0);
    }

    // The original changed after copying: the copy keeps what it was given.
    event_set_key_nice_name(original.get(), "k", "Key");
    EXPECT_STREQ(event_get_key_nice_name(copy.get(), "k"), "");
    original.reset();
    EXPECT_STREQ(event_get_value(copy.get(), "k"), "v");
}

// ---- subscription expressions -----------------------------------------------------------------

// One call on an expression: a key alone, a key with a value (NULL: the key alone), or "or".
struct Step {
    // No default for kind: each helper below sets it. The two pointers default to null, so a
    // helper can leave out what its step does not use.
    enum Kind { Key, KeyValue, Or } kind;
    const char* key = nullptr;
    const char* value = nullptr;
};

Step key(const char* k)
{
    return {Step::Key, k};
}
Step keyValue(const char* k, const char* v)
{
    return {Step::KeyValue, k, v};
}
Step orStep()
{
    return {Step::Or};
}

// Replays the steps in order on a new expression. Order matters, because an "or" closes the
// alternative that the conditions before it belong to and those after it go into the next one. The
// caller owns the result.
Expression build(const std::vector<Step>& steps)
{
    Expression expr(subscribe_expression_new_full(0));
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::Key:
            subscribe_expression_add_key(expr.get(), step.key);
            break;
        case Step::KeyValue:
            subscribe_expression_add_key_value(expr.get(), step.key, step.value);
            break;
        case Step::Or:
            subscribe_expression_or(expr.get());
            break;
        }
    }
    return expr;
}

TEST(SubscribeExpression, MatchesTableOfExpressionsAndEvents)
{
    // relay: topic0=Device topic1=Trigger topic2=Relay State=""; video: topic0=VideoSource.
    Event relay(event_new());
    event_add_key(relay.get(), "topic0", "tns1", "Device", EVENT_TYPE_STRING);
    event_add_key(relay.get(), "topic1", "tns1", "Trigger", EVENT_TYPE_STRING);
    event_add_key(relay.get(), "topic2", "tns1", "Relay", EVENT_TYPE_STRING);
    event_add_key(relay.get(), "State", nullptr, "", EVENT_TYPE_STRING);
    // The video event has neither topic2 nor State, so conditions on those keys tell the two
    // events apart, while a presence check on topic0 matches both.
    Event video(event_new());
    event_add_key(video.get(), "topic0", "tns1", "VideoSource", EVENT_TYPE_STRING);

    struct Case {
        const char* description;
        std::vector<Step> steps;
        bool matchesRelay;
        bool matchesVideo;
    };
    // An expression matches when at least one alternative has all its conditions met. An
    // alternative without conditions never counts as met, so {Device, or} still rejects the video
    // event and {or, or} rejects both. For {topic1 = ""} the relay event fails because its value
    // is "Trigger", the video event because it has no topic1.
    const Case cases[] = {
        {"no condition at all", {}, false, false},
        {"a present key", {key("topic2")}, true, false},
        {"a missing key", {key("topic3")}, false, false},
        {"a key with a NULL value is presence only", {keyValue("topic0", nullptr)}, true, true},
        {"an exact value", {keyValue("topic0", "Device")}, true, false},
        {"values compare exactly", {keyValue("topic0", "device")}, false, false},
        {"a prefix is not the value", {keyValue("topic0", "Dev")}, false, false},
        {"the name space is not part of the value", {keyValue("topic0", "tns1:Device")}, false, false},
        {"an empty value matches an empty value", {keyValue("State", "")}, true, false},
        {"an empty value needs the key", {keyValue("topic1", "")}, false, false},
        {"all conditions of an alternative", {keyValue("topic0", "Device"), keyValue("topic2", "Relay")}, true, false},
        {"one failing condition fails the alternative", {keyValue("topic0", "Device"), key("topic3")}, false, false},
        {"any alternative", {keyValue("topic0", "Device"), orStep(), keyValue("topic0", "VideoSource")}, true, true},
        {"a later alternative alone", {key("topic9"), orStep(), keyValue("topic0", "VideoSource")}, false, true},
        {"a trailing or adds nothing", {keyValue("topic0", "Device"), orStep()}, true, false},
        {"a leading or adds nothing", {orStep(), keyValue("topic0", "VideoSource")}, false, true},
        {"two ors in a row add nothing", {key("State"), orStep(), orStep(), key("topic9")}, true, false},
        {"only ors match nothing", {orStep(), orStep()}, false, false},
        {"the empty key is a key like any other", {key("")}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Expression expr = build(c.steps);
        // The conversion to bool makes any nonzero result compare equal to true.
        EXPECT_EQ(bool(subscribe_expression_match(expr.get(), relay.get())), c.matchesRelay);
        EXPECT_EQ(bool(subscribe_expression_match(expr.get(), video.get())), c.matchesVideo);
    }
}

TEST(SubscribeExpression, CopiesItsStrings)
{
    std::string key = "topic0";
    std::string value = "Device";
    Expression expr(subscribe_expression_new_full(0));
    subscribe_expression_add_key_value(expr.get(), key.c_str(), value.c_str());
    // The new text has the same six characters in length, so it lands in the buffer the expression
    // was given. An expression that had kept the pointers would now look for a key "xxxxxx" and
    // fail to match.
    key.assign("xxxxxx");
    value.assign("yyyyyy");

    Event ev(event_new());
    event_add_key(ev.get(), "topic0", nullptr, "Device", EVENT_TYPE_STRING);
    EXPECT_TRUE(subscribe_expression_match(expr.get(), ev.get()));
}

// ---- the event input form ---------------------------------------------------------------------

Event parse(const std::string& text, qoru::GUniqueOut<GError>& error)
{
    // The length is passed explicitly, so empty text arrives as length 0 and not as a negative
    // length, which would mean reading up to the NUL. On failure the returned Event is empty and
    // the reason is in error.
    return Event(event_from_json(text.data(), gssize(text.size()), &error.out()));
}

TEST(EventFromJson, ReadsTheFullForm)
{
    const std::string text = R"({"topic":"tns1:Device/tns1:Trigger/Relay",
        "keys":[{"name":"RelayToken","value":"3","type":"int","tags":["onvif-source"]},
                {"name":"LogicalState","value":"active","tags":["onvif-data","property-state"]},
                {"name":"Level","ns":"tt","value":"0.5","type":"double"},
                {"name":"Open","value":"true","type":"boolean"},
                {"name":"Note"}],
        "property":true,"tags":["onvif-delete"],"time":"2026-12-22T15:17:58.123Z"})";
    qoru::GUniqueOut<GError> error;
    Event ev = parse(text, error);
    // The message is evaluated only when the assertion fails, so error is not dereferenced after a
    // successful parse, when it is null.
    ASSERT_TRUE(ev) << error->message;

    // The topic levels come first, in order, then "keys" in order.
    EXPECT_EQ(keyNames(ev.get()),
              (Strings{"topic0", "topic1", "topic2", "RelayToken", "LogicalState", "Level", "Open", "Note"}));
    EXPECT_STREQ(event_get_value(ev.get(), "topic0"), "Device");
    EXPECT_STREQ(event_get_name_space(ev.get(), "topic0"), "tns1");
    EXPECT_STREQ(event_get_value(ev.get(), "topic2"), "Relay");
    EXPECT_EQ(event_get_name_space(ev.get(), "topic2"), nullptr); // no prefix, no name space
    EXPECT_EQ(event_get_type_at(ev.get(), 0), EVENT_TYPE_STRING);

    // The three topic levels take indexes 0 to 2, so the entries of "keys" start at 3: RelayToken
    // is 3, LogicalState 4, Level 5 and Open 6.
    EXPECT_EQ(event_get_type_at(ev.get(), 3), EVENT_TYPE_INT);
    EXPECT_EQ(event_get_type_at(ev.get(), 4), EVENT_TYPE_STRING); // the default
    EXPECT_EQ(event_get_type_at(ev.get(), 5), EVENT_TYPE_DOUBLE);
    EXPECT_EQ(event_get_type_at(ev.get(), 6), EVENT_TYPE_BOOLEAN);
    EXPECT_STREQ(event_get_name_space(ev.get(), "Level"), "tt");
    EXPECT_EQ(event_get_name_space(ev.get(), "RelayToken"), nullptr);
    EXPECT_STREQ(event_get_value(ev.get(), "Note"), "");
    EXPECT_EQ(tagsAt(ev.get(), 4), (Strings{"onvif-data", "property-state"}));
    EXPECT_EQ(event_is_property(ev.get()), 1);
    EXPECT_TRUE(event_has_tag(ev.get(), "onvif-delete"));

    GDateTime* time = event_get_timestamp2(ev.get());
    ASSERT_NE(time, nullptr);
    // 1797952678 is 2026-12-22 15:17:58 UTC. Unix time has whole seconds only, so the fraction is
    // checked separately: .123 s is 123000 microseconds.
    qoru::GUnique<GDateTime> expected(g_date_time_new_from_unix_utc(1797952678));
    EXPECT_EQ(g_date_time_to_unix(time), g_date_time_to_unix(expected.get()));
    EXPECT_EQ(g_date_time_get_microsecond(time), 123000);
}

TEST(EventFromJson, OptionalMembersHaveDefaults)
{
    qoru::GUniqueOut<GError> error;
    Event ev = parse(R"({"topic":"Device"})", error);
    ASSERT_TRUE(ev) << error->message;
    EXPECT_EQ(keyNames(ev.get()), (Strings{"topic0"}));
    EXPECT_EQ(event_get_name_space(ev.get(), "topic0"), nullptr);
    EXPECT_EQ(event_is_property(ev.get()), 0);
    EXPECT_EQ(event_get_timestamp2(ev.get()), nullptr);
}

TEST(EventFromJson, ReadsOnlyTheGivenLength)
{
    const std::string text = R"({"topic":"a:B"}garbage)";
    qoru::GUniqueOut<GError> error;
    // The first closing brace is at offset 14, so the length is 15 and "garbage" begins right
    // behind the part that is read.
    Event ev(event_from_json(text.data(), gssize(text.find('}') + 1), &error.out()));
    ASSERT_TRUE(ev) << error->message;
    EXPECT_STREQ(event_get_value(ev.get(), "topic0"), "B");
    EXPECT_STREQ(event_get_name_space(ev.get(), "topic0"), "a");

    // A negative length reads up to the NUL, and the garbage is then an error.
    EXPECT_EQ(event_from_json(text.c_str(), -1, &error.out()), nullptr);
}

TEST(EventFromJson, RejectsBadInputWithAClearMessage)
{
    struct Case {
        const char* description;
        std::string text;
        const char* message; // a fragment of the error message
    };
    const Case cases[] = {
        {"not JSON", "topic=Device", "not JSON"},
        {"empty", "", "not JSON"},
        {"a second value", R"({"topic":"a"} {"topic":"b"})", "not JSON"},
        {"not an object", R"(["tns1:Device"])", "not a JSON object"},
        {"no topic", R"({"keys":[]})", "topic: missing"},
        {"topic not a string", R"({"topic":7})", "topic: not a string"},
        {"empty topic", R"({"topic":""})", "level 0 has no name"},
        {"empty level", R"({"topic":"a//b"})", "level 1 has no name"},
        {"trailing slash", R"({"topic":"a/"})", "level 1 has no name"},
        {"prefix without a name", R"({"topic":"a/tns1:"})", "level 1 has no name"},
        {"keys not an array", R"({"topic":"a","keys":{}})", "keys: not an array"},
        {"key not an object", R"({"topic":"a","keys":["x"]})", "keys[0]: not an object"},
        {"key without a name", R"({"topic":"a","keys":[{"value":"1"}]})", "keys[0].name: missing"},
        {"value not a string", R"({"topic":"a","keys":[{"name":"n","value":3}]})", "keys[0].value: not a string"},
        {"unknown type", R"({"topic":"a","keys":[{"name":"n","type":"float"}]})",
         "keys[0].type: unknown type \"float\""},
        {"key tag not a string", R"({"topic":"a","keys":[{"name":"n","tags":[1]}]})", "keys[0].tags[0]: not a string"},
        {"a key given twice", R"({"topic":"a","keys":[{"name":"n"},{"name":"n"}]})",
         "keys[1].name: the event already has a key \"n\""},
        {"a key repeating a topic level", R"({"topic":"a/b","keys":[{"name":"topic1"}]})",
         "keys[0].name: the event already has a key \"topic1\""},
        {"property not a boolean", R"({"topic":"a","property":1})", "property: not true or false"},
        {"tags not an array", R"({"topic":"a","tags":"onvif-delete"})", "tags: not an array"},
        {"time not a date", R"({"topic":"a","time":"yesterday"})", "time: \"yesterday\" is not"},
        {"time not a string", R"({"topic":"a","time":1766416678})", "time: not a string"},
        {"a NUL inside a string", std::string(R"({"topic":"a\u0000b"})"), "topic: contains a NUL character"},
        {"invalid UTF-8", std::string("{\"topic\":\"a\xff\"}"), "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru::GUniqueOut<GError> error;
        Event ev = parse(c.text, error);
        EXPECT_FALSE(ev);
        // Has to be an ASSERT, since the checks below dereference error. If it fails, the whole
        // test ends and the remaining cases do not run.
        ASSERT_TRUE(error);
        EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
        EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
    }
}

TEST(EventFromJson, TopicLevelsStopAtOneHundred)
{
    std::string topic = "l";
    // Adds 99 levels to the first one, which makes exactly 100, named topic0 to topic99.
    for (int i = 1; i < 100; ++i)
        topic += "/l";
    qoru::GUniqueOut<GError> error;
    Event ev = parse(R"({"topic":")" + topic + R"("})", error);
    ASSERT_TRUE(ev) << error->message;
    EXPECT_STREQ(event_get_value(ev.get(), "topic99"), "l");

    // One more "/l" makes 101 levels, and the whole text is refused instead of being cut to 100.
    // The assignment also frees the event from the first parse.
    ev = parse(R"({"topic":")" + topic + R"(/l"})", error);
    EXPECT_FALSE(ev);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->message).find("more than 100 levels"), std::string::npos) << error->message;
}

} // namespace
