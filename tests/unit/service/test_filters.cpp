// Subscriptions from request to match: the params of a subscribe request decoded by the real
// decoder, the filter expression that the builder writes, the subscription that the parser makes
// of it in the real event system, and which events that subscription takes.
#include "notifications/expression_sink.h"
#include "service/filter_expression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qoru::notifications::ExpressionSink;
using qoru::notifications::parseFilterExpression;
using qoru::service::buildFilterExpression;

// Passed to the builder as the bound for one filter. Five keys of two values each make 2^5 = 32
// alternatives and just pass; a sixth key makes 64 and is refused.
constexpr unsigned kMaxAlternatives = 32;

// One subscribe request: its params decoded as the API server decodes them.
class Request {
public:
    // A decoding error is reported without ending the test, since a fatal assertion cannot be used
    // in a constructor. The tests that loop over cases therefore check record() before they use
    // it.
    explicit Request(const std::string& params)
        : m_request(apireq_new())
    {
        GError* error = nullptr;
        m_record =
            static_cast<_qoru__subscribe*>(JSON_decode(m_request, params.c_str(), -1, &_qoru__subscribe_info, &error));
        if (error) {
            ADD_FAILURE() << params << ": " << error->message;
            g_error_free(error);
        }
    }
    ~Request() { apireq_free(m_request); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // The destructor frees only the request, so the record is to be used while this object lives
    // and is not freed by the caller.
    const _qoru__subscribe* record() const { return m_record; }

private:
    apireq* m_request;
    _qoru__subscribe* m_record = nullptr;
};

// The subscription that the parser makes of `text`.
class Subscription {
public:
    // The parser is given a writable, terminated buffer, so it works on a copy. That copy is gone
    // when the constructor returns, while matching comes later, so nothing in the expression may
    // point into it.
    explicit Subscription(const std::string& text)
        : m_expression(subscribe_expression_new_full(0))
    {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        ExpressionSink sink(m_expression);
        parseFilterExpression(copy.data(), sink);
    }
    ~Subscription() { subscribe_expression_free(m_expression); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // An event that cannot be read counts as not taken and fails the test as well. Without that
    // failure a misspelt event in `left` would pass, since false is just what is expected there.
    bool takes(const std::string& eventJson) const
    {
        GError* error = nullptr;
        event* ev = event_from_json(eventJson.c_str(), -1, &error);
        if (!ev) {
            ADD_FAILURE() << eventJson << ": " << (error ? error->message : "");
            g_clear_error(&error);
            return false;
        }
        bool taken = subscribe_expression_match(m_expression, ev);
        event_free(ev);
        return taken;
    }

private:
    subscribe_expression* m_expression;
};

// Each row needs both events: `taken` catches an expression that asks too much, and `left`, a near
// miss, catches one that asks too little.
struct Case {
    const char* description;
    const char* params;
    // A bare key can stand at the end of an entry or beside other bare keys, as in `k1 k2`. Before
    // a key with a value it is written `k=*`, because `k m=1` would read as one key "k m" with the
    // value 1, just as `a b=1` is the key "a b". A bare key that has a blank is written `a b=*`,
    // since `a b` alone would be two keys.
    const char* expression; // what the builder writes, the subscription ID
    const char* taken;      // an event that the subscription must take
    const char* left;       // one that it must leave
};

// Events in the input form of the event system; `B` is the topic tns1:B.
#define EV(topic, keys) R"({"topic":")" topic R"(","keys":[)" keys "]}"
// The arguments are pasted into JSON as they stand, so they must be string literals, and a
// backslash is escaped once for C++ and once for JSON: four in the source are one in the event.
// The caller puts the comma between two KEYs.
#define KEY(name, value) R"({"name":")" name R"(","value":")" value R"("})"

const Case kCases[] = {
    // What already worked is written as it always was.
    {"topic levels", R"({"topics":["tns1:Device/tns1:Trigger/Relay"]})", "topic0=Device topic1=Trigger topic2=Relay",
     EV("tns1:Device/tns1:Trigger/Relay", ""), EV("tns1:Device/tns1:Trigger/DigitalInput", "")},
    {"a level of * asks for the level", R"({"topics":["tns1:Device/*"]})", "topic0=Device topic1=*",
     EV("tns1:Device/tns1:Anything", ""), EV("tns1:Device", "")},
    {"one value per key", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"port","values":[{"value":"1"}]}]}]})",
     "topic0=B port=1", EV("tns1:B", KEY("port", "1")), EV("tns1:B", KEY("port", "2"))},
    {"a key without values at the end of its entry", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k"}]},
       {"topic":"tns1:C"}]})",
     "topic0=B k | topic0=C", EV("tns1:B", KEY("k", "x")), EV("tns1:B", KEY("j", "x"))},
    {"a key with a blank and a value",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"a b","values":[{"value":"1"}]}]}]})", "topic0=B a b=1",
     EV("tns1:B", KEY("a b", "1")), EV("tns1:B", KEY("b", "1"))},
    {"a value with an equals sign",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k","values":[{"value":"1=2"}]}]}]})", "topic0=B k=1=2",
     EV("tns1:B", KEY("k", "1=2")), EV("tns1:B", KEY("k", "1"))},
    {"a value with a bar", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k","values":[{"value":"a|b"}]}]}]})",
     "topic0=B k=a|b", EV("tns1:B", KEY("k", "a|b")), EV("tns1:B", KEY("k", "a"))},
    {"a backslash before a plain character", R"({"topics":["tns1:C:\\dir"]})", R"(topic0=C:\dir)",
     EV("tns1:C:\\\\dir", ""), EV("tns1:C:dir", "")},

    // Keys without values among other keys.
    {"a key without values, then a key with a value", R"({"filters":[{"topic":"tns1:B",
       "keyvalues":[{"key":"k"},{"key":"m","values":[{"value":"1"}]}]}]})",
     "topic0=B k=* m=1", EV("tns1:B", KEY("k", "x") "," KEY("m", "1")), EV("tns1:B", KEY("m", "1"))},
    {"two keys without values",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k1"},{"key":"k2","values":[]}]}]})", "topic0=B k1 k2",
     EV("tns1:B", KEY("k1", "x") "," KEY("k2", "y")), EV("tns1:B", KEY("k2", "y"))},
    {"a key without values that has a blank", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"a b"}]}]})",
     "topic0=B a b=*", EV("tns1:B", KEY("a b", "x")), EV("tns1:B", KEY("a", "x") "," KEY("b", "x"))},

    // Several values of one key.
    {"two values of one key", R"({"topics":["tns1:A"],"filters":[{"topic":"tns1:B",
       "keyvalues":[{"key":"k","values":[{"value":"1"},{"value":"2"}]}]}]})",
     "topic0=A | topic0=B k=1 | topic0=B k=2", EV("tns1:B", KEY("k", "2")), EV("tns1:B", KEY("k", "1=2"))},
    {"two keys of two values each, with a plain key between", R"({"filters":[{"topic":"tns1:B","keyvalues":[
       {"key":"k","values":[{"value":"1"},{"value":"2"}]},{"key":"p","values":[{"value":"on"}]},
       {"key":"m","values":[{"value":"a"},{"value":"b"}]}]}]})",
     "topic0=B k=1 p=on m=a | topic0=B k=1 p=on m=b | topic0=B k=2 p=on m=a | topic0=B k=2 p=on m=b",
     EV("tns1:B", KEY("k", "2") "," KEY("p", "on") "," KEY("m", "a")),
     EV("tns1:B", KEY("k", "2") "," KEY("p", "off") "," KEY("m", "a"))},

    // Texts with blanks, bars and equals signs are compared whole.
    {"a topic level with a blank", R"({"topics":["tns1:My Topic"]})", R"(topic0=My\ Topic)", EV("tns1:My Topic", ""),
     EV("tns1:My", "")},
    {"a value with a blank", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k","values":[{"value":"a b"}]}]}]})",
     R"(topic0=B k=a\ b)", EV("tns1:B", KEY("k", "a b")), EV("tns1:B", KEY("k", "a"))},
    {"a key holding a bar between blanks", R"({"filters":[{"topic":"tns1:B",
       "keyvalues":[{"key":"x | y","values":[{"value":"1"}]}]}]})",
     R"(topic0=B x \| y=1)", EV("tns1:B", KEY("x | y", "1")), EV("tns1:B", KEY("y", "1"))},
    {"a key with an equals sign",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"a=b","values":[{"value":"c"}]}]}]})", R"(topic0=B a\=b=c)",
     EV("tns1:B", KEY("a=b", "c")), EV("tns1:B", KEY("a", "b=c"))},
    {"a key that begins with a blank",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":" k","values":[{"value":"1"}]}]}]})", R"(topic0=B \ k=1)",
     EV("tns1:B", KEY(" k", "1")), EV("tns1:B", KEY("k", "1"))},
    {"a key that begins with a bar",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"|k","values":[{"value":"1"}]}]}]})", R"(topic0=B \|k=1)",
     EV("tns1:B", KEY("|k", "1")), EV("tns1:B", KEY("k", "1"))},
    {"a value that ends in a backslash",
     R"({"filters":[{"topic":"tns1:B","keyvalues":[{"key":"k","values":[{"value":"a\\"}]},
       {"key":"m","values":[{"value":"1"}]}]}]})",
     R"(topic0=B k=a\\ m=1)", EV("tns1:B", KEY("k", "a\\\\") "," KEY("m", "1")), EV("tns1:B", KEY("k", "a m=1"))},
};

#undef EV
#undef KEY

TEST(Filters, EveryFilterTakesWhatItDescribes)
{
    for (const Case& c : kCases) {
        // Also names the row for failures that are reported inside Request and Subscription, which
        // know nothing of the case.
        SCOPED_TRACE(c.description);
        Request request(c.params);
        ASSERT_TRUE(request.record());
        auto built = buildFilterExpression(*request.record(), kMaxAlternatives);
        EXPECT_EQ(built.error, "");
        // The values of several keys multiply: k with 1 and 2, p with on, and m with a and b make
        // 2 * 1 * 2 = 4 alternatives. The last key changes fastest, so k=1 with m=a is followed by
        // k=1 with m=b, and only then by k=2.
        EXPECT_EQ(built.text, c.expression);

        // Made from what the builder wrote, not from the text the row expects, so the events test
        // the whole path from request to match.
        Subscription subscription(built.text);
        EXPECT_TRUE(subscription.takes(c.taken)) << c.taken;
        EXPECT_FALSE(subscription.takes(c.left)) << c.left;
    }
}

// A refusal names the element by its path, with indices from 0, and leaves the text empty. The
// second row shows that a filter without topic is checked too, although such a filter adds nothing
// to an expression. In the last row the second filter has six keys of two values, 2^6 = 64
// alternatives against 32.
TEST(Filters, FiltersThatCannotMeanWhatTheySayAreRefused)
{
    struct Refusal {
        const char* description;
        const char* params;
        const char* error;
    };
    const Refusal refusals[] = {
        {"a value element without its value", R"({"filters":[{"topic":"tns1:B",
           "keyvalues":[{"key":"k","values":[{"value":"1"}]},{"key":"m","values":[{}]}]}]})",
         "params.filters[0].keyvalues[1].values[0] has no value"},
        {"the same in a filter without topic", R"({"filters":[{"topic":"tns1:B"},{"keyvalues":[{"key":"m",
           "values":[{"value":"1"},{"name":"x"}]}]}]})",
         "params.filters[1].keyvalues[0].values[1] has no value"},
        {"a key value without its key", R"({"filters":[{"topic":"tns1:B","keyvalues":[{"values":[{"value":"1"}]}]}]})",
         "params.filters[0].keyvalues[0] has no key"},
        {"values that make too many alternatives", R"({"filters":[{"topic":"tns1:A"},{"topic":"tns1:B","keyvalues":[
           {"key":"a","values":[{"value":"1"},{"value":"2"}]},{"key":"b","values":[{"value":"1"},{"value":"2"}]},
           {"key":"c","values":[{"value":"1"},{"value":"2"}]},{"key":"d","values":[{"value":"1"},{"value":"2"}]},
           {"key":"e","values":[{"value":"1"},{"value":"2"}]},{"key":"f","values":[{"value":"1"},{"value":"2"}]}]}]})",
         "params.filters[1] has values for more than 32 alternatives (max-filter-alternatives)"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.description);
        Request request(r.params);
        ASSERT_TRUE(request.record());
        auto built = buildFilterExpression(*request.record(), kMaxAlternatives);
        EXPECT_EQ(built.error, r.error);
        EXPECT_EQ(built.text, "");
    }
}

// The bound counts alternatives, not values: 32 alternatives pass, and 0 lifts the bound.
TEST(Filters, TheBoundOnAlternatives)
{
    std::string keys;
    for (const char* key : {"a", "b", "c", "d", "e"})
        keys +=
            std::string(keys.empty() ? "" : ",") + R"({"key":")" + key + R"(","values":[{"value":"1"},{"value":"2"}]})";
    Request five(R"({"filters":[{"topic":"tns1:B","keyvalues":[)" + keys + "]}]}");
    auto built = buildFilterExpression(*five.record(), kMaxAlternatives);
    EXPECT_EQ(built.error, "");
    // No key or value here holds a bar, so each bar separates two alternatives, and 32
    // alternatives have 31 of them.
    EXPECT_EQ(std::count(built.text.begin(), built.text.end(), '|'), 31);
    Subscription subscription(built.text);
    // With the last key changing fastest, these values are the 22nd of the 32 combinations (10101
    // in binary is 21, counted from 0), so an alternative well inside the list must have been
    // parsed too.
    EXPECT_TRUE(subscription.takes(R"({"topic":"tns1:B","keys":[{"name":"a","value":"2"},{"name":"b","value":"1"},
        {"name":"c","value":"2"},{"name":"d","value":"1"},{"name":"e","value":"2"}]})"));

    // The sixth key doubles 32 to 64. With the bound 32 that is an error; with the bound 0 all 64
    // are written, with 63 bars between them.
    Request six(R"({"filters":[{"topic":"tns1:B","keyvalues":[)" + keys
                + R"(,{"key":"f","values":[{"value":"1"},{"value":"2"}]}]}]})");
    EXPECT_NE(buildFilterExpression(*six.record(), kMaxAlternatives).error, "");
    auto unbounded = buildFilterExpression(*six.record(), 0);
    EXPECT_EQ(unbounded.error, "");
    EXPECT_EQ(std::count(unbounded.text.begin(), unbounded.text.end(), '|'), 63);
}

// The bound on a whole subscription counts what is written: each topic, and each filter once per
// combination of its values; entries that write nothing count for nothing. It is checked before
// anything is written, also where the values of a filter without its own bound would make more
// alternatives than any count holds.
TEST(Filters, TheBoundOnTheWholeSubscription)
{
    constexpr unsigned kBound = 4;
    // 64 keys of two values make 2^64 alternatives, one more than the largest unsigned 64-bit
    // number. A plain product would wrap to 0 and look as if it were under the bound.
    std::string sixtyFourKeys;
    for (int k = 0; k < 64; ++k)
        sixtyFourKeys += std::string(k ? "," : "") + R"({"key":"k)" + std::to_string(k)
            + R"(","values":[{"value":"1"},{"value":"2"}]})";
    struct Case {
        const char* description;
        std::string params;
        // For both bounds 0 means none. Where a filter breaks its own bound as well as the
        // subscription's, as in the last row, its own is the one reported.
        unsigned filterBound;
        unsigned subscriptionBound;
        const char* error; // empty: accepted
    };
    // Topics A and B with a filter of three values make 2 + 3 = 5; a filter without keys beside
    // one with two keys of two values makes 1 + 2 * 2 = 5. The message names the lists that
    // contribute, and for 2^64 it gives no count. Among the entries that write nothing, four of
    // the five topics count and neither filter does, which makes 4, and a total equal to the bound
    // is accepted.
    const Case cases[] = {
        {"topics at the bound", R"({"topics":["A","B","C","D"]})", kMaxAlternatives, kBound, ""},
        {"topics over it", R"({"topics":["A","B","C","D","E"]})", kMaxAlternatives, kBound,
         "params.topics has 5 alternatives, more than 4 (max-subscription-alternatives)"},
        {"no bound", R"({"topics":["A","B","C","D","E"]})", kMaxAlternatives, 0, ""},
        {"entries that write nothing",
         R"({"topics":["A","","B","C","D"],"filters":[{"keyvalues":[{"key":"k"}]},{"topic":""}]})", kMaxAlternatives,
         kBound, ""},
        {"topics and a filter's values together", R"({"topics":["A","B"],"filters":[{"topic":"tns1:C",
           "keyvalues":[{"key":"k","values":[{"value":"1"},{"value":"2"},{"value":"3"}]}]}]})",
         kMaxAlternatives, kBound,
         "params.topics and params.filters have 5 alternatives, more than 4 (max-subscription-alternatives)"},
        {"filters alone", R"({"filters":[{"topic":"tns1:B"},{"topic":"tns1:C","keyvalues":[
           {"key":"k","values":[{"value":"1"},{"value":"2"}]},{"key":"m","values":[{"value":"1"},{"value":"2"}]}]}]})",
         kMaxAlternatives, kBound, "params.filters has 5 alternatives, more than 4 (max-subscription-alternatives)"},
        {"values beyond any count", R"({"filters":[{"topic":"tns1:B","keyvalues":[)" + sixtyFourKeys + "]}]}", 0,
         kBound, "params.filters has values for more than 4 alternatives (max-subscription-alternatives)"},
        {"a filter over its own bound is refused by that bound",
         R"({"filters":[{"topic":"tns1:B","keyvalues":[)" + sixtyFourKeys + "]}]}", kMaxAlternatives, kBound,
         "params.filters[0] has values for more than 32 alternatives (max-filter-alternatives)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Request request(c.params);
        ASSERT_TRUE(request.record());
        auto built = buildFilterExpression(*request.record(), c.filterBound, c.subscriptionBound);
        EXPECT_EQ(built.error, c.error);
        if (*c.error) {
            EXPECT_EQ(built.text, "");
            // The expected message ends with the name of the setting in brackets, which tells
            // which of the two limits overBound must hold.
            bool ownBound = std::string(c.error).find("max-filter-alternatives") != std::string::npos;
            EXPECT_EQ(built.overBound,
                      ownBound ? qoru::limits::Limit::MaxFilterAlternatives
                               : qoru::limits::Limit::MaxSubscriptionAlternatives);
        } else {
            EXPECT_FALSE(built.overBound);
            EXPECT_NE(built.text, "");
        }
    }
}

} // namespace
