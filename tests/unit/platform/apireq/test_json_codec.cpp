// The JSON codec against a schema of its own that uses every member kind and flag: records decoded
// and encoded again, malformed and hostile inputs, records that cannot be encoded, the requests
// built for clients and the splitting of messages that a client reads.
#include <qoru/apireq.h>
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

// ---- the test schema ----------------------------------------------------------------------------

const api_service_info sampleService = {"sample", "http://qoru.test/sample", "1.0"};

// The entry without a name ends the table. Its value 0 is also the value of red, so only the null
// name can mark the end. The names are matched with case: green decodes to 1, while Red is
// refused.
const api_enum_map colorMap[] = {{0, "red"}, {1, "green"}, {2, "blue"}, {0, nullptr}};

// An optional scalar is held through a pointer, so an absent color (null) stays distinct from red,
// whose value is 0.
struct Leaf {
    char* name;
    int32_t* color;
};

// An array takes two fields, the count and the pointer to its elements. The key and value are
// flagged as attributes in the table below, yet they appear in JSON as ordinary string members.
struct Item {
    char* key;
    char* value;
    int32_t __sizeleaves;
    Leaf* leaves;
};

// The fields stand in the same order as the rows of sampleMembers, which is also the order of the
// encoded text. The designated initializers in the tests need that declaration order too, so a
// field that moves here affects both.
struct Sample {
    char* text;
    char* when;
    // Null means absent. A present value is read through the pointer, so 0 can still mean red here
    // and false in the next field.
    int32_t* color;
    int32_t* enabled;
    int32_t __sizewords;
    char** words;
    Item* item;
    int32_t __sizeitems;
    Item* items;
    // Holds a piece of JSON as text. A decoded {"a": 1} arrives here as {"a":1}, and a JSON null
    // arrives as a present value, unlike the null of the other members.
    char* extra;
};

// Each row ties a JSON name to a field offset and a kind. The last column points to what the kind
// needs: the name table of an enumeration or the type of a nested record.
const api_member_info leafMembers[] = {
    {"name", offsetof(Leaf, name), API_KIND_STRING, nullptr},
    {"color", offsetof(Leaf, color), API_KIND_ENUM | API_FLAG_OPTIONAL, colorMap},
};
// The size is the stride from one element to the next in an array of leaves. The number after it
// must equal the rows of leafMembers, since nothing here derives one from the other.
const api_type_info leafInfo = {"sample:Leaf", &sampleService, sizeof(Leaf), 2, leafMembers};

// The count row comes directly before the row of the array it counts. It does not appear in the
// JSON text by itself: two leaves show up only as a leaves array with two elements.
const api_member_info itemMembers[] = {
    {"key", offsetof(Item, key), API_KIND_STRING | API_FLAG_ATTRIBUTE, nullptr},
    {"value", offsetof(Item, value), API_KIND_STRING | API_FLAG_ATTRIBUTE, nullptr},
    {"__sizeleaves", offsetof(Item, __sizeleaves), API_KIND_COUNT, nullptr},
    {"leaves", offsetof(Item, leaves), API_KIND_RECORD | API_FLAG_OPTIONAL, &leafInfo},
};
const api_type_info itemInfo = {"sample:Item", &sampleService, sizeof(Item), 4, itemMembers};

// Every kind has at least one row, and itemInfo serves twice: without a count row before it for
// the single item, and with one for items. That count row is what makes the difference between an
// object and an array of objects in the JSON.
const api_member_info sampleMembers[] = {
    {"text", offsetof(Sample, text), API_KIND_STRING, nullptr},
    {"when", offsetof(Sample, when), API_KIND_STRING | API_FLAG_OPTIONAL | API_FLAG_DATETIME, nullptr},
    {"color", offsetof(Sample, color), API_KIND_ENUM | API_FLAG_OPTIONAL, colorMap},
    {"enabled", offsetof(Sample, enabled), API_KIND_BOOL | API_FLAG_OPTIONAL, nullptr},
    {"__sizewords", offsetof(Sample, __sizewords), API_KIND_COUNT, nullptr},
    {"words", offsetof(Sample, words), API_KIND_STRING_ARRAY | API_FLAG_OPTIONAL, nullptr},
    {"item", offsetof(Sample, item), API_KIND_RECORD | API_FLAG_OPTIONAL, &itemInfo},
    {"__sizeitems", offsetof(Sample, __sizeitems), API_KIND_COUNT, nullptr},
    {"items", offsetof(Sample, items), API_KIND_RECORD | API_FLAG_OPTIONAL, &itemInfo},
    {"extra", offsetof(Sample, extra), API_KIND_JSON | API_FLAG_OPTIONAL, nullptr},
};
// The part after the colon becomes the method name of the requests built below, so sample:probe
// gives "method":"probe". Encoder warnings quote the whole name. The 10 must match the rows of
// sampleMembers, count rows included.
const api_type_info sampleInfo = {"sample:probe", &sampleService, sizeof(Sample), 10, sampleMembers};

// ---- helpers ------------------------------------------------------------------------------------

class Request {
public:
    Request()
        : m_request(apireq_new())
    {
    }
    // Frees the request on each way out of a test, including the early return of a failed ASSERT.
    ~Request() { apireq_free(m_request); }
    // Two copies would free the same request twice, so copying is ruled out.
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    apireq* get() const { return m_request; }
    apireq* operator->() const { return m_request; }
    // Returns a copy that outlives the request. A missing text and an empty one both read as "",
    // so tests that must tell them apart look at out_text itself.
    std::string text() const { return m_request->out_text ? std::string(m_request->out_text) : std::string(); }

private:
    apireq* m_request;
};

// Builds arrays inside each other: depth 2 with inner "1" gives [[1]]. The depth must not be
// negative, because the cast to size_t would turn it into a huge length.
std::string nested(int depth, const std::string& inner = "")
{
    return std::string(size_t(depth), '[') + inner + std::string(size_t(depth), ']');
}

// Decodes `json` as a Sample and encodes the record again (without the final newline).
std::string roundTrip(const std::string& json, std::string* problem)
{
    // The decoded record is used only while this request lives, and the result is copied out
    // before the request is freed.
    Request request;
    GError* error = nullptr;
    // The length is passed explicitly, so the input need not end at the first NUL byte.
    void* record = JSON_decode(request.get(), json.data(), gssize(json.size()), &sampleInfo, &error);
    if (!record) {
        *problem = error ? error->message : "no record and no error";
        g_clear_error(&error);
        return {};
    }
    // An empty name asks for a complete text with a final newline. The same request serves for
    // decoding and encoding, so the record must survive the encoder writing its output there.
    if (JSON_encode(request.get(), record, &sampleInfo, 0, "") < 0) {
        *problem = "cannot encode";
        return {};
    }
    std::string text = request.text();
    // The empty check comes first because back() on an empty string is undefined. The text is
    // still returned on this failure, so the test output shows what was encoded.
    if (text.empty() || text.back() != '\n') {
        *problem = "no newline at the end";
        return text;
    }
    text.pop_back();
    return text;
}

// ---- decoding and encoding ----------------------------------------------------------------------

TEST(JsonCodec, RecordsRoundTrip)
{
    // The members are in record order and without spare white space, so the expected output is the
    // input itself. The false value shows that a present 0 is not dropped, and the items each
    // leave out different members to exercise absent ones inside arrays.
    const std::string every =
        R"({"text":"hello","when":"2026-12-22T15:17:58.123Z","color":"blue","enabled":false,)"
        R"("words":["a","b c"],"item":{"key":"k","value":"v"},)"
        R"("items":[{"key":"k1","leaves":[{"name":"n1","color":"red"},{"name":"n2"}]},{"value":"v2"}],)"
        R"("extra":{"a":[1,2.5,true,null,"x"]}})";
    struct Case {
        const char* description;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"every kind and flag", every, every},
        {"an empty object is an empty record", "{}", "{}"},
        {"white space is not kept", " {\n \"text\" : \"a\" ,\t\"words\" : [ \"x\" ] }\n",
         R"({"text":"a","words":["x"]})"},
        {"unknown members are ignored", R"({"other":[1,{"x":2}],"text":"a","more":null})", R"({"text":"a"})"},
        {"null members are absent", R"({"text":null,"color":null,"enabled":null,"words":null,"item":null})", "{}"},
        {"empty arrays are absent", R"({"words":[],"items":[]})", "{}"},
        {"members come out in record order", R"({"extra":1,"enabled":true,"text":"t"})",
         R"({"text":"t","enabled":true,"extra":1})"},
        {"a JSON-text member becomes compact text", R"({"extra": { "a" : [ 1 , { } ] , "b" : "\u00e9" } })",
         R"({"extra":{"a":[1,{}],"b":"é"}})"},
        {"a JSON-text member may hold null", R"({"extra":null})", R"({"extra":null})"},
        {"a JSON-text member may hold a string", R"({"extra":"plain"})", R"({"extra":"plain"})"},
        {"a JSON-text member 64 levels deep", "{\"extra\":" + nested(64) + "}", "{\"extra\":" + nested(64) + "}"},
        {"strings are escaped", R"({"text":"q\"b\\s\/n\nt\tc\u0001e\u00e9"})", R"({"text":"q\"b\\s/n\nt\tc\u0001eé"})"},
        {"a date-time keeps its offset", R"({"when":"2026-12-22T16:17:58+01:00"})",
         R"({"when":"2026-12-22T16:17:58+01:00"})"},
        {"a date-time with microseconds", R"({"when":"2026-12-22T15:17:58.123456Z"})",
         R"({"when":"2026-12-22T15:17:58.123456Z"})"},
        {"a one-record member holding an empty record", R"({"item":{}})", R"({"item":{}})"},
        {"white space after the value", "{\"text\":\"a\"} \r\n\t", R"({"text":"a"})"},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, because roundTrip writes to it only on failure and would
        // otherwise leave the message of an earlier case in place.
        std::string problem;
        EXPECT_EQ(roundTrip(c.input, &problem), c.expected) << c.description;
        EXPECT_EQ(problem, "") << c.description;
    }
}

TEST(JsonCodec, DecodedRecordHasTheSchemaLayout)
{
    Request request;
    const char* json = R"({"text":"t","color":"green","enabled":true,"words":["x","y","z"],)"
                       R"("items":[{"key":"a","leaves":[{"name":"l"}]},{"key":"b"}]})";
    GError* error = nullptr;
    // A length of -1 makes the decoder take the text up to its terminating NUL.
    auto* sample = static_cast<Sample*>(JSON_decode(request.get(), json, -1, &sampleInfo, &error));
    ASSERT_NE(sample, nullptr) << (error ? error->message : "");

    EXPECT_STREQ(sample->text, "t");
    EXPECT_EQ(sample->when, nullptr);
    ASSERT_NE(sample->color, nullptr);
    // The field holds the number from colorMap, not the name: green is 1.
    EXPECT_EQ(*sample->color, 1);
    ASSERT_NE(sample->enabled, nullptr);
    EXPECT_EQ(*sample->enabled, 1);
    // An ASSERT rather than an EXPECT, because the next line reads element 2 and would run past a
    // shorter array.
    ASSERT_EQ(sample->__sizewords, 3);
    EXPECT_STREQ(sample->words[2], "z");
    EXPECT_EQ(sample->item, nullptr);
    ASSERT_EQ(sample->__sizeitems, 2);
    EXPECT_STREQ(sample->items[0].key, "a");
    EXPECT_EQ(sample->items[0].value, nullptr);
    // The leaves belong to the first item only. The second item has none and must show a count of
    // 0 with a null pointer, which is checked further down.
    ASSERT_EQ(sample->items[0].__sizeleaves, 1);
    EXPECT_STREQ(sample->items[0].leaves[0].name, "l");
    EXPECT_EQ(sample->items[0].leaves[0].color, nullptr);
    EXPECT_STREQ(sample->items[1].key, "b");
    EXPECT_EQ(sample->items[1].__sizeleaves, 0);
    EXPECT_EQ(sample->items[1].leaves, nullptr);
    EXPECT_EQ(sample->extra, nullptr);
}

TEST(JsonCodec, MalformedInputIsRefused)
{
    // Far deeper than the parser's limit of 128 levels, so a parser that recursed without a limit
    // would risk exhausting the stack here.
    const std::string deep = nested(100000);
    struct Case {
        const char* description;
        std::string input;
        int code;
        std::string message; // the whole message, or its start for parse errors
    };
    // The byte offsets count from 0. In {"text":"a"} x the value takes bytes 0 to 11 and the space
    // byte 12, so the error is at 13. For nesting, brackets 0 to 127 fill the 128 levels and the
    // one at byte 128 fails. Inside extra, the object is level 1 and its prefix takes 9 bytes, so
    // 127 brackets fit and the next, at 9 + 127 = 136, fails.
    const Case cases[] = {
        {"not JSON", R"({"text":)", API_JSONRPC_PARSE_ERROR, "Parse error at byte 8: "},
        {"nothing at all", "", API_JSONRPC_PARSE_ERROR, "Parse error at byte 0: "},
        {"text after the value", R"({"text":"a"} x)", API_JSONRPC_PARSE_ERROR, "Parse error at byte 13: "},
        {"a second value", R"({"text":"a"}{"text":"b"})", API_JSONRPC_PARSE_ERROR, "Parse error at byte 12: "},
        {"100000 nested brackets", deep, API_JSONRPC_PARSE_ERROR,
         "Parse error at byte 128: nesting deeper than 128 levels"},
        {"100000 unclosed brackets", std::string(100000, '['), API_JSONRPC_PARSE_ERROR,
         "Parse error at byte 128: nesting deeper than 128 levels"},
        {"100000 nested brackets in a JSON-text member", "{\"extra\":" + deep + "}", API_JSONRPC_PARSE_ERROR,
         "Parse error at byte 136: nesting deeper than 128 levels"},
        {"invalid UTF-8 bytes", "{\"text\":\"a\xff\"}", API_JSONRPC_PARSE_ERROR, "Parse error at byte "},
        {"a truncated UTF-8 sequence", "{\"text\":\"\xc3\"}", API_JSONRPC_PARSE_ERROR, "Parse error at byte "},
        {"a lone high surrogate", R"({"text":"\ud800x"})", API_JSONRPC_PARSE_ERROR, "Parse error at byte "},
        {"not an object", "[1]", API_JSONRPC_INVALID_PARAMS, "Invalid params: the record must be an object"},
        {"a lone low surrogate", R"({"text":"\udc00"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: text holds invalid UTF-8 or a NUL character"},
        {"an embedded NUL", R"({"text":"a\u0000b"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: text holds invalid UTF-8 or a NUL character"},
        {"an embedded NUL in an array element", R"({"words":["ok","\u0000"]})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: words[1] holds invalid UTF-8 or a NUL character"},
        {"a lone low surrogate inside a JSON-text member", R"({"extra":{"k":["\udc00"]}})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: extra holds invalid UTF-8 or a NUL character"},
        {"a lone low surrogate in a key of a JSON-text member", R"({"extra":{"\udc00":1}})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: extra holds invalid UTF-8 or a NUL character"},
        {"a JSON-text member 65 levels deep", "{\"extra\":" + nested(65) + "}", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: extra nests deeper than 64 levels"},
        {"a number for a string", R"({"text":5})", API_JSONRPC_INVALID_PARAMS, "Invalid params: text must be a string"},
        {"a string for a string array", R"({"words":"x"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: words must be an array of strings"},
        {"a number in a string array", R"({"words":["x",1]})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: words[1] must be a string"},
        {"an array for a record", R"({"item":[]})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: item must be an object"},
        {"an object for a record array", R"({"items":{}})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: items must be an array of objects"},
        {"a number in a record array", R"({"items":[{},3]})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: items[1] must be an object"},
        {"a wrong type deep down", R"({"items":[{},{"leaves":[{},{"name":{}}]}]})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: items[1].leaves[1].name must be a string"},
        {"a string for a boolean", R"({"enabled":"yes"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: enabled must be a boolean"},
        {"a number for an enumeration", R"({"color":1})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: color must be an enumeration name"},
        {"an unknown enumeration name", R"({"color":"purple"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: color names no value of its enumeration"},
        {"an enumeration name in another case", R"({"items":[{"leaves":[{"color":"Red"}]}]})",
         API_JSONRPC_INVALID_PARAMS, "Invalid params: items[0].leaves[0].color names no value of its enumeration"},
        {"a date-time that is no date", R"({"when":"yesterday"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: when is not an RFC 3339 date-time"},
        {"a date-time without a time zone", R"({"when":"2026-12-22T15:17:58"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: when is not an RFC 3339 date-time"},
        {"a date-time in the 13th month", R"({"when":"2026-13-22T15:17:58Z"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: when is not an RFC 3339 date-time"},
        {"an ISO 8601 week date", R"({"when":"2026-W52-2T15:17:58Z"})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: when is not an RFC 3339 date-time"},
        {"a number for a date-time", R"({"when":20261222})", API_JSONRPC_INVALID_PARAMS,
         "Invalid params: when must be a string"},
    };
    // Each case gets its own request and error, so nothing left from one refusal can influence the
    // next.
    for (const Case& c : cases) {
        Request request;
        GError* error = nullptr;
        void* record = JSON_decode(request.get(), c.input.data(), gssize(c.input.size()), &sampleInfo, &error);
        EXPECT_EQ(record, nullptr) << c.description;
        // Stops the test here if there is no error, since the following lines read through the
        // pointer.
        ASSERT_NE(error, nullptr) << c.description;
        EXPECT_EQ(error->domain, API_JSONRPC_ERROR) << c.description;
        EXPECT_EQ(error->code, c.code) << c.description;
        // The wording after the byte offset is not part of the expectation in most parse cases, so
        // only the given prefix is compared. Messages about invalid params name the path of the
        // member, such as items[1].leaves[1].name, and must match completely.
        if (c.code == API_JSONRPC_PARSE_ERROR)
            EXPECT_EQ(std::string(error->message).substr(0, c.message.size()), c.message) << c.description;
        else
            EXPECT_EQ(std::string(error->message), c.message) << c.description;
        g_error_free(error);
    }
}

TEST(JsonCodec, EncodesRecordsBuiltInMemory)
{
    // The value 7 is neither 0 nor 1, so it shows that any nonzero number is written as true.
    int32_t green = 1, no = 0, yes = 7;
    // The null in the middle is skipped rather than written as null, so a count of 3 yields two
    // strings.
    char* words[] = {const_cast<char*>("one"), nullptr, const_cast<char*>("three")};
    Leaf leaves[] = {{const_cast<char*>("l"), &green}};
    // The second item has a valid leaves pointer but a count of 0. The encoder must go by the
    // count and leave the member out.
    Item items[] = {{const_cast<char*>("k"), nullptr, 1, leaves}, {nullptr, const_cast<char*>("v"), 0, leaves}};
    struct Case {
        const char* description;
        Sample sample;
        const char* expected;
    };
    // Fields that an initializer does not name are zero or null, which the encoder treats as
    // absent. Each case therefore shows only the members under test.
    const Case cases[] = {
        {"an empty record", {}, "{}\n"},
        {"a hole in a string array is skipped",
         {.__sizewords = 3, .words = words},
         R"({"words":["one","three"]})"
         "\n"},
        {"the count says how many elements there are",
         {.__sizewords = 1, .words = words},
         R"({"words":["one"]})"
         "\n"},
        {"a count of 0 is an absent array", {.__sizewords = 0, .words = words}, "{}\n"},
        {"a negative count is an absent array", {.__sizeitems = -2, .items = items}, "{}\n"},
        {"booleans: 0 is false, anything else true",
         {.enabled = &no},
         R"({"enabled":false})"
         "\n"},
        {"booleans: 0 is false, anything else true",
         {.enabled = &yes},
         R"({"enabled":true})"
         "\n"},
        {"an enumeration by its name",
         {.color = &green},
         R"({"color":"green"})"
         "\n"},
        {"a record array with an empty nested array",
         {.__sizeitems = 2, .items = items},
         R"({"items":[{"key":"k","leaves":[{"name":"l","color":"green"}]},{"value":"v"}]})"
         "\n"},
        {"a JSON-text member loses the white space around it",
         {.extra = const_cast<char*>(" {\"a\": 1}\n")},
         "{\"extra\":{\"a\": 1}}\n"},
        {"a date-time member is written as it stands",
         {.when = const_cast<char*>("2026-12-22T15:17:58.123Z")},
         R"({"when":"2026-12-22T15:17:58.123Z"})"
         "\n"},
    };
    for (const Case& c : cases) {
        Request request;
        int written = JSON_encode(request.get(), &c.sample, &sampleInfo, 0, "");
        EXPECT_EQ(request.text(), c.expected) << c.description;
        // The returned length includes the final newline but not the terminating NUL.
        EXPECT_EQ(written, int(std::strlen(c.expected))) << c.description;
        // The end pointer stands just past the last character written, which is what lets a caller
        // append there or reach the newline at out_end[-1].
        EXPECT_EQ(request->out_end, request->out_text + written) << c.description;
        // The end must stay strictly below the limit, which leaves room for the NUL that text()
        // relies on.
        EXPECT_LT(request->out_end, request->out_limit) << c.description;
    }
}

TEST(JsonCodec, BuildsLargerTextsFromNamedMembers)
{
    Request request;
    Sample inner = {.text = const_cast<char*>("x")};
    // The object {"text":"x"} takes 12 bytes and the newline makes 13.
    ASSERT_EQ(JSON_encode(request.get(), &inner, &sampleInfo, 0, ""), 13);
    EXPECT_EQ(request.text(), "{\"text\":\"x\"}\n");

    // A second encode replaces the text unless it is asked to append.
    ASSERT_EQ(JSON_encode(request.get(), &inner, &sampleInfo, 0, ""), 13);
    EXPECT_EQ(request.text(), "{\"text\":\"x\"}\n");

    // A named member is written without braces or newline, for the caller to place in a larger text.
    int written = JSON_encode(request.get(), &inner, &sampleInfo, 0, "params");
    EXPECT_EQ(written, int(std::strlen(R"("params":{"text":"x"})")));
    EXPECT_EQ(request.text(), R"("params":{"text":"x"})");

    // A long text grows the buffer and keeps what was there.
    std::string many;
    // 2000 times 5 characters gives 10000, so with the name, quotes and braces the encoded length
    // must come out above that.
    for (int i = 0; i < 2000; ++i)
        many += "word ";
    Sample big = {.text = const_cast<char*>(many.c_str())};
    ASSERT_GT(JSON_encode(request.get(), &big, &sampleInfo, API_JSON_APPEND, "big"), 10000);
    // Appending adds no comma between the two members. A caller who joins several must write the
    // separators.
    EXPECT_EQ(request.text(), R"("params":{"text":"x"}"big":{"text":")" + many + "\"}");
}

TEST(JsonCodec, RecordsThatCannotBeEncodedFail)
{
    // colorMap names only 0, 1 and 2, so 9 has no text to stand for it.
    int32_t unnamed = 9;
    // The byte 0xc3 opens a two-byte UTF-8 sequence, but the string ends before the second byte.
    char invalid[] = {'a', char(0xc3), 0};
    char surrogate[] = {char(0xed), char(0xb0), char(0x80), 0}; // what "\udc00" decodes to
    char* badWords[] = {const_cast<char*>("ok"), invalid};
    // The cases keep only a pointer to these characters, so the string has to outlive them.
    const std::string deepOpen(100000, '[');
    struct Case {
        const char* description;
        Sample sample;
        const char* warning;
    };
    const Case cases[] = {
        {"a JSON-text member that is not JSON",
         {.extra = const_cast<char*>("{")},
         "JSON_encode: member \"extra\" of sample:probe does not hold one complete JSON value"},
        {"a JSON-text member with two values",
         {.extra = const_cast<char*>("1 2")},
         "JSON_encode: member \"extra\" of sample:probe does not hold one complete JSON value"},
        {"an empty JSON-text member",
         {.extra = const_cast<char*>("")},
         "JSON_encode: member \"extra\" of sample:probe does not hold one complete JSON value"},
        {"a JSON-text member of 100000 unclosed brackets",
         {.extra = const_cast<char*>(deepOpen.c_str())},
         "JSON_encode: member \"extra\" of sample:probe does not hold one complete JSON value"},
        {"a JSON-text member with invalid UTF-8",
         {.extra = invalid},
         "JSON_encode: member \"extra\" of sample:probe does not hold one complete JSON value"},
        {"a string with invalid UTF-8",
         {.text = invalid},
         "JSON_encode: member \"text\" of sample:probe is not valid UTF-8 text"},
        {"a string holding a surrogate",
         {.text = surrogate},
         "JSON_encode: member \"text\" of sample:probe is not valid UTF-8 text"},
        {"a string array with invalid UTF-8",
         {.__sizewords = 2, .words = badWords},
         "JSON_encode: member \"words\" of sample:probe holds a text that is not valid UTF-8"},
        {"an enumeration value without a name",
         {.color = &unnamed},
         "JSON_encode: member \"color\" of sample:probe holds a value that its enumeration does not name"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that the count below covers only the warnings of that
        // case.
        qoru::test::LogCapture log;
        Request request;
        EXPECT_EQ(JSON_encode(request.get(), &c.sample, &sampleInfo, 0, ""), -1) << c.description;
        // A failed encode that was not asked to append leaves no partial text at all.
        EXPECT_EQ(request->out_text, nullptr) << c.description;
        // Counted before the append further down, which fails on the same record and may log the
        // same warning again.
        EXPECT_EQ(log.count(c.warning, G_LOG_LEVEL_WARNING), 1) << c.description;

        // Appending keeps the text that was there.
        Sample fine = {.text = const_cast<char*>("ok")};
        ASSERT_GT(JSON_encode(request.get(), &fine, &sampleInfo, 0, ""), 0);
        // The failure may come after part of the member was written, so the encoder has to take
        // the text back to where the append began.
        EXPECT_EQ(JSON_encode(request.get(), &c.sample, &sampleInfo, API_JSON_APPEND, "more"), -1) << c.description;
        EXPECT_EQ(request.text(), "{\"text\":\"ok\"}\n") << c.description;
    }
}

TEST(JsonCodec, DeeplyNestedJsonTextIsEncodedWithoutRecursion)
{
    // One complete value, however deep: the check of a JSON-text member does not recurse.
    const std::string deep = nested(100000);
    // The record borrows the characters of deep, which must stay alive until the encode is done.
    Sample sample = {.extra = const_cast<char*>(deep.c_str())};
    Request request;
    ASSERT_GT(JSON_encode(request.get(), &sample, &sampleInfo, 0, ""), 0);
    // The encoder sets no depth limit for this member, whereas the decoder refuses more than 64
    // levels in it. This text could therefore not be decoded again with the same schema.
    EXPECT_EQ(request.text(), "{\"extra\":" + deep + "}\n");
}

TEST(JsonCodec, EncodedTextEmbedsAsJsonText)
{
    // What event conversion does: the encoded record, without its newline, becomes the JSON-text
    // member of another record.
    Request request;
    Item item = {const_cast<char*>("k"), const_cast<char*>("v"), 0, nullptr};
    ASSERT_GT(JSON_encode(request.get(), &item, &itemInfo, 0, ""), 0);
    // The last character before out_end is the newline. Overwriting it with a NUL cuts the text to
    // the bare object.
    request->out_end[-1] = '\0';
    char* embedded = request->out_text;
    // All three pointers are cleared together, so the next encode starts a buffer of its own
    // instead of writing over the text that embedded still points to.
    request->out_text = request->out_end = request->out_limit = nullptr;

    Sample sample = {.extra = embedded};
    ASSERT_GT(JSON_encode(request.get(), &sample, &sampleInfo, 0, ""), 0);
    EXPECT_EQ(request.text(), "{\"extra\":{\"key\":\"k\",\"value\":\"v\"}}\n");
    EXPECT_STREQ(embedded, "{\"key\":\"k\",\"value\":\"v\"}") << "a detached text stays valid";
}

// The UTC text is computed by hand from the day count; it must agree with GLib's calendar on every
// day, leap years and dates before 1970 included.
TEST(JsonCodec, DateTimeTextAgreesWithGLibsCalendar)
{
    // The longest form used in these tests has milliseconds and an offset, as in
    // 2026-12-22T09:47:58.123-05:30. That is 29 characters and a NUL, which fits.
    char buffer[32];
    GDateTime* start = g_date_time_new_utc(1, 1, 1, 0, 0, 0);
    for (gint64 step = 0; step < 3652059; step += 7) { // every seventh day from year 1 to 9999
        // Each day is computed from the start, not from the day before. The added step % 86400
        // seconds vary the time of day as well: step 7 is day 7 at 00:00:07.
        GDateTime* day = g_date_time_add_seconds(start, double(step) * 86400 + double(step % 86400));
        char expected[32];
        g_snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", g_date_time_get_year(day),
                   g_date_time_get_month(day), g_date_time_get_day_of_month(day), g_date_time_get_hour(day),
                   g_date_time_get_minute(day), g_date_time_get_second(day));
        // An ASSERT stops at the first day that differs instead of reporting hundreds of thousands
        // of them.
        ASSERT_STREQ(GDateTime_to_dateTimestr(day, 1, 1, buffer), expected);
        g_date_time_unref(day);
    }
    g_date_time_unref(start);
}

TEST(JsonCodec, DateTimeText)
{
    GDateTime* time = g_date_time_new_utc(2026, 12, 22, 15, 17, 58.123);
    char buffer[32];
    // The second argument selects UTC over the time's own offset, and the third selects
    // milliseconds.
    EXPECT_STREQ(GDateTime_to_dateTimestr(time, 1, 1, buffer), "2026-12-22T15:17:58.123Z");
    EXPECT_STREQ(GDateTime_to_dateTimestr(time, 1, 0, buffer), "2026-12-22T15:17:58Z");
    // A negative offset that is not a whole number of hours: 5 h 30 min before 15:17:58 is
    // 09:47:58. The sign must apply to hours and minutes together for the text to end in -05:30.
    GTimeZone* zone = g_time_zone_new_offset(-(5 * 3600 + 30 * 60));
    GDateTime* local = g_date_time_to_timezone(time, zone);
    EXPECT_STREQ(GDateTime_to_dateTimestr(local, 0, 1, buffer), "2026-12-22T09:47:58.123-05:30");
    EXPECT_STREQ(GDateTime_to_dateTimestr(local, 1, 1, buffer), "2026-12-22T15:17:58.123Z");
    // This instant is half a second before 1970, a negative count of seconds. Rounding it toward
    // zero would give a time in 1970, so it has to be rounded down to 23:59:59 with .500 left
    // over.
    GDateTime* beforeEpoch = g_date_time_new_utc(1969, 12, 31, 23, 59, 59.5);
    EXPECT_STREQ(GDateTime_to_dateTimestr(beforeEpoch, 1, 1, buffer), "1969-12-31T23:59:59.500Z");
    g_date_time_unref(beforeEpoch);

    // What it writes, decoding accepts.
    std::string json = std::string("{\"when\":\"") + GDateTime_to_dateTimestr(local, 0, 1, buffer) + "\"}";
    std::string problem;
    // The text comes back unchanged, offset included, because the decoder checks a date-time but
    // keeps it as a string.
    EXPECT_EQ(roundTrip(json, &problem), json);
    EXPECT_EQ(problem, "");

    g_date_time_unref(local);
    g_time_zone_unref(zone);
    g_date_time_unref(time);
}

// ---- requests for clients -----------------------------------------------------------------------

TEST(JsonCodec, BuildsRequestsForClients)
{
    Sample sample = {.text = const_cast<char*>("t")};
    // The id is JSON text, so a string id carries its own quotes. It goes into the request as it
    // stands.
    apireq_envelope envelope = {const_cast<char*>("\"req-9\""), nullptr};
    struct Case {
        const char* description;
        int mode;
        apireq_envelope* envelope;
        const void* data;
        int result;
        const char* expected;
    };
    // Unlike a complete encoded record, a built request has no final newline. Without a record,
    // params is still written, as an empty object.
    const Case cases[] = {
        {"a notification", APIREQ_BUILD_NOTIFICATION, nullptr, &sample, 0,
         R"({"jsonrpc":"2.0","method":"probe","params":{"text":"t"}})"},
        {"a request without an envelope has id 1", APIREQ_BUILD_REQUEST, nullptr, &sample, 0,
         R"({"jsonrpc":"2.0","id":1,"method":"probe","params":{"text":"t"}})"},
        {"a request takes the id of its envelope", APIREQ_BUILD_REQUEST, &envelope, &sample, 0,
         R"({"jsonrpc":"2.0","id":"req-9","method":"probe","params":{"text":"t"}})"},
        {"no record gives empty params", APIREQ_BUILD_NOTIFICATION, nullptr, nullptr, 0,
         R"({"jsonrpc":"2.0","method":"probe","params":{}})"},
        {"an unknown build mode", 3, nullptr, &sample, -1, ""},
    };
    for (const Case& c : cases) {
        qoru::test::LogCapture log;
        Request request;
        request->build_mode = c.mode;
        request->envelope = c.envelope;
        EXPECT_EQ(api_client_build_request(request.get(), c.data, &sampleInfo), c.result) << c.description;
        EXPECT_EQ(request.text(), c.expected) << c.description;
        // The envelope is a local variable whose id is a string literal. The request drops the
        // pointer before its destructor runs, so freeing the request cannot touch it.
        request->envelope = nullptr;
    }

    // A record that cannot be encoded leaves no text behind, so that nothing half-built is sent.
    qoru::test::LogCapture log;
    Request request;
    request->build_mode = APIREQ_BUILD_NOTIFICATION;
    // A successful build comes first, so that the request already holds a text when the next one
    // fails.
    ASSERT_EQ(api_client_build_request(request.get(), &sample, &sampleInfo), 0);
    Sample broken = {.extra = const_cast<char*>("{\"open\":")};
    EXPECT_EQ(api_client_build_request(request.get(), &broken, &sampleInfo), -1);
    // The text of the earlier successful build is gone too. This differs from a failed append,
    // which keeps what was there before.
    EXPECT_EQ(request->out_text, nullptr);
    EXPECT_EQ(log.countContaining("member \"extra\" of sample:probe"), 1);
}

// ---- messages read by a client ------------------------------------------------------------------

TEST(JsonCodec, SplitsMessagesThatClientsRead)
{
    // A null pointer means that the message has no such member, which differs from the text "null"
    // for an id that is present with the value null.
    struct Case {
        const char* description;
        std::string text;
        const char* id;
        const char* method;
        const char* params;
        const char* result;
        const char* error;
    };
    // The parts come back as compact JSON text, so a string id keeps its quotes and escapes. The
    // method is the exception: it arrives decoded, as notify without quotes. The last case also
    // shows that a message without a jsonrpc member is accepted.
    const Case cases[] = {
        {"an answer", R"({"jsonrpc":"2.0","id":7,"result":{ "a" : [1, 2] }})", "7", nullptr, nullptr, R"({"a":[1,2]})",
         nullptr},
        {"an error", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", "null", nullptr,
         nullptr, nullptr, R"({"code":-32700,"message":"Parse error"})"},
        {"a notification", R"({"jsonrpc":"2.0","method":"notify","params":{"notifications":[{"topic":"a/b"}]}})",
         nullptr, "notify", R"({"notifications":[{"topic":"a/b"}]})", nullptr, nullptr},
        {"a string id", R"({"id":"x\"y","result":{}})", R"("x\"y")", nullptr, nullptr, "{}", nullptr},
    };
    for (const Case& c : cases) {
        api_jsonrpc_message message = {};
        GError* error = nullptr;
        gboolean ok = api_jsonrpc_parse(c.text.data(), gssize(c.text.size()), &message, &error);
        ASSERT_TRUE(ok) << c.description << ": " << (error ? error->message : "");
        // Two null pointers count as equal and a null never equals a text. The check comes before
        // the std::string is built, because building one from a null pointer is undefined.
        auto same = [](const char* got, const char* expected) {
            return (!got && !expected) || (got && expected && std::string(got) == expected);
        };
        EXPECT_TRUE(same(message.id, c.id)) << c.description << ": " << (message.id ? message.id : "(null)");
        EXPECT_TRUE(same(message.method, c.method)) << c.description;
        EXPECT_TRUE(same(message.params, c.params)) << c.description;
        EXPECT_TRUE(same(message.result, c.result)) << c.description;
        EXPECT_TRUE(same(message.error, c.error)) << c.description;
        // Clearing also resets the pointers, so the struct does not keep an id that is no longer
        // valid.
        api_jsonrpc_message_clear(&message);
        EXPECT_EQ(message.id, nullptr);
    }

    struct Bad {
        const char* description;
        std::string text;
        int code;
    };
    // The codes differ from those of JSON_decode in places. A lone low surrogate or an embedded
    // NUL is a parse error here but invalid params there, and a value that is no object is an
    // invalid request here.
    const Bad bad[] = {
        {"not JSON", "{\"id\":", API_JSONRPC_PARSE_ERROR},
        {"100000 nested brackets", nested(100000), API_JSONRPC_PARSE_ERROR},
        {"not an object", "[]", API_JSONRPC_INVALID_REQUEST},
        {"a method that is no string", R"({"method":1})", API_JSONRPC_INVALID_REQUEST},
        {"a lone low surrogate in a result", R"({"result":{"a":"\udc00"}})", API_JSONRPC_PARSE_ERROR},
        {"an embedded NUL in params", R"({"method":"m","params":{"t":"a\u0000"}})", API_JSONRPC_PARSE_ERROR},
    };
    for (const Bad& c : bad) {
        api_jsonrpc_message message = {};
        GError* error = nullptr;
        EXPECT_FALSE(api_jsonrpc_parse(c.text.data(), gssize(c.text.size()), &message, &error)) << c.description;
        ASSERT_NE(error, nullptr) << c.description;
        EXPECT_EQ(error->code, c.code) << c.description;
        // These pointers must still be null after a refusal, even if the parser had already read
        // part of the message.
        EXPECT_EQ(message.id, nullptr) << c.description;
        EXPECT_EQ(message.result, nullptr) << c.description;
        g_error_free(error);
    }
}

} // namespace
