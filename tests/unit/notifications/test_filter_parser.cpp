// The filter expression parser, through a sink that records its calls in order.
#include "notifications/filter_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qoru::notifications::FilterSink;
using qoru::notifications::parseFilterExpression;

// Each call as one line: "key K", "value K=V", "novalue K", "or"; keys and values in brackets so
// that blanks at their ends show.
class RecordingSink final : public FilterSink {
public:
    // Text lines let a whole call sequence compare in one equality and print readably when it
    // differs.
    std::vector<std::string> calls;

    void addKey(const char* key) override { calls.push_back("key [" + std::string(key) + "]"); }
    void addKeyValue(const char* key, const char* value) override
    {
        // A null value stands for a key without an equals sign, while an empty value is a real
        // one: "topic0=" is recorded as "value [topic0]=[]", "x" as "novalue [x]". The test must
        // come first, since adding a null pointer to a std::string is undefined.
        if (value)
            calls.push_back("value [" + std::string(key) + "]=[" + value + "]");
        else
            calls.push_back("novalue [" + std::string(key) + "]");
    }
    void addOr() override { calls.push_back("or"); }
};

std::vector<std::string> parse(const std::string& expression)
{
    // The parser cuts its text with NUL characters, so it gets a writable copy instead of the
    // string literal of the table.
    std::vector<char> text(expression.begin(), expression.end());
    // The range copied above leaves out the terminator. An empty expression thus becomes one NUL,
    // and data() still points at a valid empty string.
    text.push_back('\0');
    RecordingSink sink;
    parseFilterExpression(text.data(), sink);
    // The recorded lines are copies made during the calls, so they stay valid when the text that
    // the parser's pointers lead into is destroyed here.
    return sink.calls;
}

struct Case {
    const char* description;
    const char* expression;
    // An empty list means that the parser must make no call at all.
    std::vector<std::string> calls;
};

// The rows fix where things end. A value runs to the next unescaped space; tabs and bars belong to
// it, so "topic0=a|topic0=b" is one pair. A key runs to the next equals sign with its blanks, as
// in "k m=1", unless a bar after a blank or the end of the text comes first: then the blanks split
// it into keys without values. Spaces after the last value add nothing, while blanks alone, or
// after the last bar, give one empty key.
const Case kCases[] = {
    {"what action subscribe builds",
     "topic0=Device topic1=Trigger topic2=Relay",
     {"value [topic0]=[Device]", "value [topic1]=[Trigger]", "value [topic2]=[Relay]"}},
    {"key only and an alternative",
     "topic0=Device topic1=* | topic0=VideoSource",
     {"value [topic0]=[Device]", "key [topic1]", "or", "value [topic0]=[VideoSource]"}},
    {"blanks before pairs and around the bar",
     "  topic0=a   |   topic0=b",
     {"value [topic0]=[a]", "or", "value [topic0]=[b]"}},
    {"tabs are blanks before a pair", "\t topic0=a \t| \ttopic0=b", {"value [topic0]=[a]", "or", "value [topic0]=[b]"}},
    {"several spaces between pairs", "topic0=a    topic1=b", {"value [topic0]=[a]", "value [topic1]=[b]"}},
    {"a bar right after a value belongs to it", "topic0=a|topic0=b", {"value [topic0]=[a|topic0=b]"}},
    {"a tab does not end a value", "topic0=a\ttopic1=b", {"value [topic0]=[a\ttopic1=b]"}},
    {"a key runs up to the next equals sign", "a b=c", {"value [a b]=[c]"}},
    {"a bar needs no space after it", "topic0=a |topic1=b", {"value [topic0]=[a]", "or", "value [topic1]=[b]"}},
    {"a second bar begins the next key", "topic0=a | | topic1=b", {"value [topic0]=[a]", "or", "value [| topic1]=[b]"}},
    {"an empty value is a value", "topic0=", {"value [topic0]=[]"}},
    {"an empty value before the next pair", "topic0= topic1=b", {"value [topic0]=[]", "value [topic1]=[b]"}},
    {"only a lone asterisk means key only",
     "topic0=** topic1=*x topic2=*",
     {"value [topic0]=[**]", "value [topic1]=[*x]", "key [topic2]"}},
    {"an empty key", "=x", {"value []=[x]"}},
    {"the value keeps a second equals sign", "k=a=b", {"value [k]=[a=b]"}},
    {"spaces after the last value end the parse", "topic0=a   ", {"value [topic0]=[a]"}},
    {"a bar at the very end is the last call", "topic0=a |", {"value [topic0]=[a]", "or"}},
    {"blanks after the last bar give the empty key", "topic0=a |  \t", {"value [topic0]=[a]", "or", "novalue []"}},
    {"an empty expression adds nothing", "", {}},
    {"blanks only give the empty key", " \t ", {"novalue []"}},
    {"a rest without equals sign is one key, as it stands", "topic0=a b", {"value [topic0]=[a]", "novalue [b]"}},
    {"keys without values are separated by blanks",
     "topic0=a b \t c",
     {"value [topic0]=[a]", "novalue [b]", "novalue [c]"}},
    {"a bare key ends at the bar of the next alternative",
     "topic0=B k | topic0=C",
     {"value [topic0]=[B]", "novalue [k]", "or", "value [topic0]=[C]"}},
    {"keys without values before a bar",
     "topic0=a b c | d",
     {"value [topic0]=[a]", "novalue [b]", "novalue [c]", "or", "novalue [d]"}},
    {"a key without a value before a bar after a tab",
     "topic0=B k\t| topic0=C",
     {"value [topic0]=[B]", "novalue [k]", "or", "value [topic0]=[C]"}},
    {"keys without values, then a further alternative",
     "topic0=B k1 k2 | topic0=C k3",
     {"value [topic0]=[B]", "novalue [k1]", "novalue [k2]", "or", "value [topic0]=[C]", "novalue [k3]"}},
    {"a key before a later equals sign keeps its blanks", "topic0=B k m=1", {"value [topic0]=[B]", "value [k m]=[1]"}},
    {"a bar inside a key, not after a blank, is part of it", "a|b=c", {"value [a|b]=[c]"}},
    {"a key without a value before spaces at the end", "x  ", {"novalue [x]"}},
    {"a tab separates keys without values", "x\ty", {"novalue [x]", "novalue [y]"}},

    // Escapes: a backslash makes the next blank, bar, equals sign or backslash part of the text.
    {"an escaped space in a value", "topic0=My\\ Topic topic1=b", {"value [topic0]=[My Topic]", "value [topic1]=[b]"}},
    {"an escaped equals sign in a key", "a\\=b=c", {"value [a=b]=[c]"}},
    {"an escaped bar after a blank in a key", "topic0=B x \\| y=1", {"value [topic0]=[B]", "value [x | y]=[1]"}},
    {"an escaped bar in a key without a value", "x \\| y", {"novalue [x]", "novalue [|]", "novalue [y]"}},
    {"an escaped blank at the start of a key", "\\ k=1", {"value [ k]=[1]"}},
    {"an escaped blank in a key without a value", "topic0=B a\\ b", {"value [topic0]=[B]", "novalue [a b]"}},
    {"an escaped backslash before a space", "k=a\\\\ m=1", {"value [k]=[a\\]", "value [m]=[1]"}},
    {"a backslash before another character is kept", "k=C:\\dir\\", {"value [k]=[C:\\dir\\]"}},
    {"an escaped asterisk is no escape", "k=\\*", {"value [k]=[\\*]"}},
    {"a bar at the start of a value is part of it", "k=|x", {"value [k]=[|x]"}},
};

TEST(FilterParser, CallsInOrder)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.description);
        // Comparing the vectors checks number, order and text of the calls together. A failing row
        // does not stop the later ones.
        EXPECT_EQ(parse(c.expression), c.calls) << "expression [" << c.expression << "]";
    }
}

// Keys and values point into the parsed text itself, cut out with NUL characters.
TEST(FilterParser, StringsPointIntoTheText)
{
    // An array, not a pointer to a literal, because the parser writes into it. By offset: k1 at 0,
    // v1 at 3, k2 at 6, v2 at 9.
    char text[] = "k1=v1 k2=v2";
    struct PointerSink final : FilterSink {
        std::vector<const char*> pointers;
        void addKey(const char* key) override { pointers.push_back(key); }
        void addKeyValue(const char* key, const char* value) override
        {
            // Key before value, so the four pointers come out in the order of the text.
            pointers.push_back(key);
            pointers.push_back(value);
        }
        void addOr() override {}
    } sink;
    parseFilterExpression(text, sink);
    // Stops the test here on a wrong count, as the indexing below would read past the end of a
    // shorter vector.
    ASSERT_EQ(sink.pointers.size(), 4u);
    EXPECT_EQ(sink.pointers[0], text + 0);
    EXPECT_EQ(sink.pointers[1], text + 3);
    EXPECT_EQ(sink.pointers[2], text + 6);
    EXPECT_EQ(sink.pointers[3], text + 9);
    // The offsets would also hold in an uncut text. This shows that the space at offset 5 became a
    // NUL; otherwise the string would read "v1 k2=v2".
    EXPECT_STREQ(sink.pointers[1], "v1");
}

} // namespace

// The parser hands on parts of its text, never copies of a rest: for long expressions of every
// shape, the keys and values it hands on are together at most as long as the expression.
TEST(FilterParser, HandsOnNoMoreThanTheText)
{
    struct LengthSink final : FilterSink {
        size_t total = 0;
        size_t calls = 0;
        void addKey(const char* key) override { count(key); }
        void addKeyValue(const char* key, const char* value) override
        {
            count(key);
            // A key without a value comes with a null pointer, which strlen must not get.
            if (value)
                count(value);
        }
        void addOr() override { ++calls; }
        void count(const char* text)
        {
            // Measured during the call, up to the NUL the parser has set by then. A key handed on
            // with the whole rest behind it would add that rest each time, and the total would
            // grow with the square of the length.
            total += std::strlen(text);
            ++calls;
        }
    };
    struct Shape {
        const char* description;
        const char* piece; // repeated to make the expression
        const char* tail;  // what ends it
        // A lower bound. "k1 k2 | " gives two keys and a bar, so 3. "a b " gives 0, because all
        // pieces merge into the one key before "end=1"; a pair counts as two, since count() runs
        // for key and value.
        size_t callsPerPiece;
    };
    const Shape shapes[] = {
        {"keys without values", "key ", "", 1},
        {"keys without values between bars", "k1 k2 | ", "k3", 3},
        {"pairs", "topic0=a ", "", 1},
        {"escaped blanks", "k=a\\ b ", "", 1},
        {"a key that runs on to the next equals sign", "a b ", "end=1", 0},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.description);
        std::string expression;
        size_t pieces = 0;
        // Grows to at least 100000 characters; "key " takes 25000 pieces.
        for (; expression.size() < 100000; ++pieces)
            expression += shape.piece;
        expression += shape.tail;

        // The parser changes this copy, so expression keeps its full length for the comparison
        // below.
        std::vector<char> text(expression.begin(), expression.end());
        text.push_back('\0');
        LengthSink sink;
        parseFilterExpression(text.data(), sink);
        EXPECT_LE(sink.total, expression.size());
        // Without this, a parser that hands on nothing would pass the upper bound with a total of
        // 0.
        EXPECT_GE(sink.calls, pieces * shape.callsPerPiece);
    }
}
