// The id and context of a refused request, read from its text: ids of each kind as they stand,
// contexts with escapes, nested members that hold the same names, and texts that are not one
// object (no envelope, no answer).
#include "websockets/request_envelope.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestEnvelope, ReadsTheTopLevelIdAndContext)
{
    struct Case {
        const char* description;
        const char* text;
        bool object;
        const char* id;
        const char* context;
    } const cases[] = {
        {"a number id", R"({"jsonrpc":"2.0","id":7,"method":"getSupported"})", true, "7", ""},
        {"a string id with an escaped quote", R"({"id":"a\"b","method":"x"})", true, R"("a\"b")", ""},
        {"a null id", R"({"id":null})", true, "null", ""},
        {"an id of another kind answers as null", R"({"id":{"x":1}})", true, "null", ""},
        {"a negative, fractional id", R"( { "id" : -1.5e3 } )", true, "-1.5e3", ""},
        {"a context, escapes kept", R"({"context":"ctx\n\u00e9","id":1})", true, "1", R"("ctx\n\u00e9")"},
        {"a context that is not a string is left out", R"({"context":5,"id":1})", true, "1", ""},
        {"no id, no context", R"({"method":"notify","params":{"id":1,"context":"inner"}})", true, "", ""},
        {"the first of two ids", R"({"id":1,"id":2})", true, "1", ""},
        {"members of nested values are not the request's", R"({"params":{"a":[1,{"id":9}],"s":"}"},"id":3})", true, "3",
         ""},
        {"not JSON", "x", false, "", ""},
        {"an array", "[1]", false, "", ""},
        {"text after the object", R"({"id":1} {})", false, "", ""},
        {"an unclosed object", R"({"id":1)", false, "", ""},
        {"a bad escape", R"({"id":"\q"})", false, "", ""},
        {"a raw control character in a string", "{\"id\":\"a\x01\"}", false, "", ""},
        {"an unbalanced nested value", R"({"a":]})", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto envelope = qoru::ws::readRequestEnvelope(c.text);
        ASSERT_EQ(envelope.has_value(), c.object);
        if (!envelope)
            continue;
        EXPECT_EQ(envelope->id, c.id);
        EXPECT_EQ(envelope->context, c.context);
    }
}

} // namespace
