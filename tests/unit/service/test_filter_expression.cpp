// The filter expression that subscribe builds from a request's topics and filters.
#include "service/filter_expression.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using qoru::service::buildFilterExpression;

// A key value of a filter: no key is an absent "key"; no values an absent "values".
struct KeyRow {
    std::optional<std::string> key;
    std::optional<std::vector<std::optional<std::string>>> values;
};

struct FilterRow {
    std::optional<std::string> topic;
    std::vector<KeyRow> keys;
};

struct Case {
    const char* description;
    std::vector<std::optional<std::string>> topics; // nullopt: an absent element
    std::vector<FilterRow> filters;
    const char* expected;
};

// Lays a case out as the decoder would: a record with counts and pointers into storage that
// lives as long as the builder.
class SubscribeRecord {
public:
    // The record keeps pointers into this object's own containers, so it can be read only while
    // the SubscribeRecord lives. Texts are copied out of the case, because the record wants char*
    // and kCases is const.
    explicit SubscribeRecord(const Case& c)
    {
        for (const auto& topic : c.topics)
            m_topics.push_back(text(topic));
        for (const FilterRow& row : c.filters) {
            qoru__NotificationInfo filter = {};
            filter.topic = text(row.topic);
            // A deque keeps its elements in place when it grows at the end, so this reference and
            // the pointer handed to the filter stay valid while later filters add their own
            // vectors.
            auto& keyValues = m_keyValues.emplace_back();
            for (const KeyRow& keyRow : row.keys) {
                qoru__KeyValues kv = {};
                kv.key = text(keyRow.key);
                // Absent values leave count 0 and a null pointer, and an empty vector below ends
                // up the same, so both rows reach the builder as the same record.
                if (keyRow.values) {
                    auto& values = m_values.emplace_back();
                    for (const auto& value : *keyRow.values)
                        values.push_back({text(value), nullptr});
                    // Taken only after the loop: a push_back may move the vector's elements, and a
                    // pointer taken earlier would dangle. The values "1" and "2" give one key
                    // value with __sizevalues 2, not two key values.
                    kv.__sizevalues = int32_t(values.size());
                    kv.values = values.empty() ? nullptr : values.data();
                }
                keyValues.push_back(kv);
            }
            filter.__sizekeyvalues = int32_t(keyValues.size());
            filter.keyvalues = keyValues.empty() ? nullptr : keyValues.data();
            m_filters.push_back(filter);
        }
        m_record.__sizetopics = int32_t(m_topics.size());
        m_record.topics = m_topics.empty() ? nullptr : m_topics.data();
        m_record.__sizefilters = int32_t(m_filters.size());
        m_record.filters = m_filters.empty() ? nullptr : m_filters.data();
    }

    const _qoru__subscribe& record() const { return m_record; }

private:
    // An empty string gives a pointer to a terminator and an absent one a null pointer, so the
    // builder can tell "" from nullopt.
    char* text(const std::optional<std::string>& value)
    {
        if (!value)
            return nullptr;
        return m_texts.emplace_back(*value).data();
    }

    // A vector would not do here: a short string may keep its characters inside the string object,
    // and moving it on growth would leave the char* handed out before dangling.
    std::deque<std::string> m_texts;
    std::vector<char*> m_topics;
    std::deque<std::vector<qoru__ValueWithName>> m_values;
    std::deque<std::vector<qoru__KeyValues>> m_keyValues;
    std::vector<qoru__NotificationInfo> m_filters;
    _qoru__subscribe m_record = {};
};

const Case kCases[] = {
    {"three levels, prefixes dropped",
     {"tns1:Device/tns1:Trigger/Relay"},
     {},
     "topic0=Device topic1=Trigger topic2=Relay"},
    {"two topics are two alternatives, levels counted per entry",
     {"tns1:A/B", "C"},
     {},
     "topic0=A topic1=B | topic0=C"},
    {"a slash at the end adds no level", {"A/"}, {}, "topic0=A"},
    {"a slash at the start gives an empty level", {"/A"}, {}, "topic0= topic1=A"},
    {"two slashes in a row give an empty level", {"A//B"}, {}, "topic0=A topic1= topic2=B"},
    {"a lone slash is one empty level", {"/"}, {}, "topic0="},
    {"only the first colon ends the prefix", {"ns:a:b"}, {}, "topic0=a:b"},
    {"filter with two key values",
     {},
     {{"tns1:A/B", {{"port", {{"1"}}}, {"state", {{"true"}}}}}},
     "topic0=A topic1=B port=1 state=true"},
    {"topic then filter with two values of one key",
     {"tns1:A"},
     {{"tns1:B", {{"k", {{"1", "2"}}}}}},
     "topic0=A | topic0=B k=1 | topic0=B k=2"},
    {"a key value without values is the bare key", {}, {{"tns1:B", {{"k", std::nullopt}}}}, "topic0=B k"},
    {"a key value with an empty values array is the bare key",
     {},
     {{"B", {{"k", std::vector<std::optional<std::string>>{}}}}},
     "topic0=B k"},
    {"no topics and no filters", {}, {}, ""},
    {"empty and absent topics write nothing and keep the separator",
     {"", "A", std::nullopt, "", "B"},
     {},
     "topic0=A | topic0=B"},
    {"only empty topics", {"", std::nullopt}, {}, ""},
    {"a filter without topic writes nothing, not even its keys",
     {"A"},
     {{std::nullopt, {{"k", {{"1"}}}}}, {"", {{"j", {{"2"}}}}}, {"B", {}}},
     "topic0=A | topic0=B"},
    {"a first filter without topic leaves no leading bar",
     {},
     {{std::nullopt, {{"k", {{"1"}}}}}, {"C", {}}},
     "topic0=C"},
};

// The bound 0 sets no limit on alternatives, so these cases show the written text alone. It is
// compared whole, so the order of the entries and the blanks around each bar count too.
TEST(FilterExpression, BuildsTheExpressionOfTopicsAndFilters)
{
    for (const Case& c : kCases) {
        SubscribeRecord record(c);
        EXPECT_EQ(buildFilterExpression(record.record(), 0).text, c.expected) << c.description;
    }
}

TEST(FilterExpression, ReadsOnlyAsManyElementsAsTheCountsSay)
{
    char a[] = "A";
    char b[] = "B";
    char* topics[] = {a, b};
    _qoru__subscribe record = {};
    record.topics = topics;
    // The array holds A and B, but the count must end the reading after A.
    record.__sizetopics = 1;
    EXPECT_EQ(buildFilterExpression(record, 0).text, "topic0=A");

    // A count without its array (a decoder that kept one but not the other) reads nothing.
    record.topics = nullptr;
    record.__sizetopics = 2;
    // The filters pointer is still null from the zeroed record, so both lists now have a count and
    // no array.
    record.__sizefilters = 3;
    EXPECT_EQ(buildFilterExpression(record, 0).text, "");
}

} // namespace
