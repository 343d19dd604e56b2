// The API server answering through a request's send function: results, every JSON-RPC error, no
// answer for requests without id and context, the context echoed, the handler results 0, 1 and
// others; and the action runner on a real main loop.
#include <qoru/apireq.h>
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qoru::test::runUntil;

// ---- a small service --------------------------------------------------------------------------

const api_service_info probeService = {"probe", "http://qoru.test/probe", "1.0"};
// The null name ends the map. Its value cannot mark the end, as 0 is also the value of "low".
const api_enum_map levelMap[] = {{0, "low"}, {1, "high"}, {0, nullptr}};

// level is a pointer so that an absent level (null) differs from "low", whose value is 0.
struct Entry {
    char* name;
    int32_t* level;
};

// entries points to __sizeentries records. extra holds the text of a JSON value, which goes into
// the answer as JSON and not as a quoted string.
struct Probe {
    char* text;
    int32_t __sizeentries;
    Entry* entries;
    char* extra;
};

struct Empty {
    char dummy;
};

const api_member_info entryMembers[] = {
    {"name", offsetof(Entry, name), API_KIND_STRING, nullptr},
    {"level", offsetof(Entry, level), API_KIND_ENUM | API_FLAG_OPTIONAL, levelMap},
};
// The member count is written by hand and has to change together with entryMembers, as the 4 in
// probeInfo has to with probeMembers.
const api_type_info entryInfo = {"probe:Entry", &probeService, sizeof(Entry), 2, entryMembers};
const api_member_info probeMembers[] = {
    {"text", offsetof(Probe, text), API_KIND_STRING | API_FLAG_OPTIONAL, nullptr},
    {"__sizeentries", offsetof(Probe, __sizeentries), API_KIND_COUNT, nullptr},
    {"entries", offsetof(Probe, entries), API_KIND_RECORD | API_FLAG_OPTIONAL, &entryInfo},
    {"extra", offsetof(Probe, extra), API_KIND_JSON | API_FLAG_OPTIONAL, nullptr},
};
// Describes both the request and the response of echo and self, and the response of broken. Its
// name turns up in the warning that the encoding test looks for.
const api_type_info probeInfo = {"probe:echo", &probeService, sizeof(Probe), 4, probeMembers};
const api_type_info emptyInfo = {"probe:empty", &probeService, sizeof(Empty), 0, nullptr};

// What the handlers saw, reset by the fixture.
struct Seen {
    int calls = 0;
    bool responseStartedEmpty = false;
    const api_type_info* requestInfo = nullptr;
};
// A global, because handlers receive nothing but the request. It outlives each test, so the
// fixture and the table loops reset it.
Seen seen;

// Answers with what it got.
int32_t onEcho(apireq* request)
{
    ++seen.calls;
    seen.requestInfo = request->request_info;
    auto* in = static_cast<Probe*>(apireq_get_request_data(request));
    auto* out = static_cast<Probe*>(apireq_get_response_data(request));
    // Has to be read before the copy below fills the response.
    seen.responseStartedEmpty = out && !out->text && !out->__sizeentries && !out->entries && !out->extra;
    *out = *in;
    // The copy above is shallow: the response points at the request's own strings and entries.
    // Returning 0 leaves encoding and sending to the server.
    return 0;
}

int32_t onQuiet(apireq*)
{
    ++seen.calls;
    // 1 tells the server to send nothing, even though the request may carry an id.
    return 1;
}

int32_t onFail(apireq*)
{
    ++seen.calls;
    // Stands for any result other than 0 and 1. The number itself does not reach the client, which
    // gets the general internal error.
    return 5;
}

// Answers by itself and tells the server that it did.
int32_t onSelf(apireq* request)
{
    ++seen.calls;
    *static_cast<Probe*>(apireq_get_response_data(request)) = *static_cast<Probe*>(apireq_get_request_data(request));
    // The text has to be built before it can be sent, so a failed build skips the sending.
    if (apireq_build_response(request) == 0)
        apireq_send_response(request);
    // Returning 0 here would make the server answer a second time.
    return 1;
}

// Fills the response with a JSON-text member that is not JSON.
int32_t onBroken(apireq* request)
{
    ++seen.calls;
    auto* out = static_cast<Probe*>(apireq_get_response_data(request));
    // Taken from the request's own memory, so there is nothing to free here. The handler still
    // returns 0; the bad text is noticed only when the response is encoded.
    out->extra = nb_strdup(apireq_mem(request), "{\"unfinished\":");
    return 0;
}

// Holds requests that are never sent; they go with the request.
int32_t onHold(apireq* request)
{
    ++seen.calls;
    // 10 is only the space reserved; three are added. The array is made without a free function
    // for its elements, so releasing them falls to whatever releases the request.
    request->pending_notifies = g_ptr_array_sized_new(10);
    for (int i = 0; i < 3; ++i) {
        apireq* held = apireq_new();
        // Puts something in the held request's pool, so that a leak would cover pool memory too.
        nb_malloc(held->pool, 100);
        g_ptr_array_add(request->pending_notifies, held);
    }
    return 1;
}

// Each row gives the method name, the request type, the response type and the handler; the row of
// nulls ends the table. The types must match the casts in the handler: onBroken writes a Probe, so
// its response type is probeInfo although its request is empty.
const api_handle_entry probeTable[] = {
    {"echo", &probeInfo, &probeInfo, onEcho},     {"quiet", &emptyInfo, &emptyInfo, onQuiet},
    {"fail", &emptyInfo, &emptyInfo, onFail},     {"self", &probeInfo, &probeInfo, onSelf},
    {"broken", &emptyInfo, &probeInfo, onBroken}, {"hold", &emptyInfo, &emptyInfo, onHold},
    {nullptr, nullptr, nullptr, nullptr},
};
const api_service probe = {&probeService, probeTable};

// ---- the fixture ------------------------------------------------------------------------------

struct Sent {
    // Kept as an address to compare, not to be dereferenced: the request may be gone by the time a
    // test looks at it.
    void* request;
    std::string text;
    // Stored apart from the text so that a test can check that the reported length matches.
    int length;
};

class ApiServerTest : public ::testing::Test {
protected:
    ApiServerTest()
    {
        m_server = api_server_new(nullptr);
        // EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(api_server_register_service(m_server, &probe), 0);
        seen = Seen();
    }
    ~ApiServerTest() override { api_server_free(m_server); }

    static int onSend(void* request, void* self, const char* text, int length)
    {
        // The text is copied into a std::string, so the record stays valid after the request and
        // its buffers are gone. Returning the full length reports that everything was sent.
        static_cast<ApiServerTest*>(self)->m_sent.push_back({request, text, length});
        return length;
    }

    // Pushes `text` as a connection would and returns what the server returned.
    int push(const std::string& text)
    {
        apireq* request = apireq_new();
        // Allocated from the request's pool so that the message lives as long as the request that
        // refers to it.
        auto* buffer = static_cast<char*>(nb_malloc(request->pool, text.size() + 1));
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        apireq_set_path(request, nb_strdup(request->pool, "/ws"));
        apireq_set_sendfunction(request, onSend, this, APIREQ_FLAG_CONNECTION);
        // The length leaves out the closing NUL, so an empty message is passed with length 0.
        apireq_set_request_buf(request, buffer, text.size());
        // Noted before the push, which takes the request over; this function does not free it.
        m_lastRequest = request;
        return api_server_push_request(request, m_server);
    }

    api_server* m_server = nullptr;
    std::vector<Sent> m_sent;
    void* m_lastRequest = nullptr;
};

// id and params are raw JSON, so a string id has to bring its own quotes. request("7", "echo",
// "{}") gives {"jsonrpc":"2.0","id":7,"method":"echo","params":{}}. An empty id or params leaves
// the member out, which differs from passing "null".
std::string request(const std::string& id, const std::string& method, const std::string& params)
{
    std::string text = R"({"jsonrpc":"2.0",)";
    if (!id.empty())
        text += R"("id":)" + id + ",";
    text += R"("method":")" + method + "\"";
    if (!params.empty())
        text += R"(,"params":)" + params;
    return text + "}";
}

// The message goes in as it stands, so quotes in it must already be escaped for JSON. The result
// has no context member; cases with a context spell out their answer.
std::string error(const std::string& id, int code, const std::string& message)
{
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")"
        + message + "\"}}";
}

// nested(3) gives [[[]]].
std::string nested(int depth)
{
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

// ---- answers ----------------------------------------------------------------------------------

TEST_F(ApiServerTest, AnswersRequests)
{
    struct Case {
        const char* description;
        std::string text;
        std::string answer; // "" for none
        int calls;
    };
    // Answers are compared as whole strings, so these rows also fix the order of members, with
    // context last, and the spacing: the extra value sent as { "k" : [1] } comes back as
    // {"k":[1]}.
    const Case cases[] = {
        {"a result", request("7", "echo", R"({"text":"hi"})"), R"({"jsonrpc":"2.0","id":7,"result":{"text":"hi"}})", 1},
        {"a string id is echoed as it was", request(R"("a\"b")", "echo", R"({"text":"x"})"),
         R"({"jsonrpc":"2.0","id":"a\"b","result":{"text":"x"}})", 1},
        {"a fractional id", request("1.5", "echo", "{}"), R"({"jsonrpc":"2.0","id":1.5,"result":{}})", 1},
        {"a null id", request("null", "echo", "{}"), R"({"jsonrpc":"2.0","id":null,"result":{}})", 1},
        {"absent params are an empty record", request("1", "echo", ""), R"({"jsonrpc":"2.0","id":1,"result":{}})", 1},
        {"members in any order, unknown ones ignored",
         R"({"params":{"x":[1],"text":"t"},"method":"echo","extra":true,"id":3,"jsonrpc":"2.0"})",
         R"({"jsonrpc":"2.0","id":3,"result":{"text":"t"}})", 1},
        {"the context is echoed", R"({"jsonrpc":"2.0","id":2,"context":"ctx-1","method":"echo","params":{}})",
         R"({"jsonrpc":"2.0","id":2,"result":{},"context":"ctx-1"})", 1},
        {"a context without an id is answered", R"({"jsonrpc":"2.0","context":"c","method":"echo"})",
         R"({"jsonrpc":"2.0","id":null,"result":{},"context":"c"})", 1},
        {"nested records and JSON text",
         request("4", "echo", R"({"entries":[{"name":"a","level":"high"},{"name":"b"}],"extra":{ "k" : [1] }})"),
         R"({"jsonrpc":"2.0","id":4,"result":{"entries":[{"name":"a","level":"high"},{"name":"b"}],"extra":{"k":[1]}}})",
         1},
        {"a request without id and context is handled and not answered", request("", "echo", R"({"text":"n"})"), "", 1},
        {"a handler result of 1 sends nothing", request("5", "quiet", ""), "", 1},
        {"another handler result is an internal error", request("6", "fail", ""),
         error("6", API_JSONRPC_INTERNAL_ERROR, "Internal error"), 1},
        {"a handler that answers by itself is answered once", request("8", "self", R"({"text":"s"})"),
         R"({"jsonrpc":"2.0","id":8,"result":{"text":"s"}})", 1},
        {"a failed handler without id and context is not answered", request("", "fail", ""), "", 1},
    };
    for (const Case& c : cases) {
        // All rows share one server and one fixture, so what the previous row left has to go
        // first.
        m_sent.clear();
        seen = Seen();
        // 0 is expected even where the handler returns 1 or 5: the push reports whether the
        // request could be handed to a handler, not what became of it there.
        EXPECT_EQ(push(c.text), 0) << c.description;
        EXPECT_EQ(seen.calls, c.calls) << c.description;
        if (c.answer.empty()) {
            EXPECT_TRUE(m_sent.empty()) << c.description << ": " << (m_sent.empty() ? "" : m_sent[0].text);
            continue;
        }
        // Exactly one, which is what catches a second answer to the method that answers by itself.
        // ASSERT, because the lines below read the first element.
        ASSERT_EQ(m_sent.size(), 1u) << c.description;
        EXPECT_EQ(m_sent[0].text, c.answer) << c.description;
        EXPECT_EQ(m_sent[0].length, int(c.answer.size())) << c.description;
        EXPECT_EQ(m_sent[0].request, m_lastRequest) << c.description;
    }
}

TEST_F(ApiServerTest, HandlersSeeTheDecodedRequestAndAnEmptyResponse)
{
    ASSERT_EQ(push(request("1", "echo", R"({"text":"t"})")), 0);
    // Compares addresses: the handler must see the very type description its table row names.
    EXPECT_EQ(seen.requestInfo, &probeInfo);
    EXPECT_TRUE(seen.responseStartedEmpty);
}

TEST_F(ApiServerTest, AnswersBadRequestsWithErrors)
{
    // 200000 bytes, built once for two rows. Such depth has to be refused by counting levels; a
    // parser that recursed without a limit would risk running out of stack.
    const std::string deep = nested(100000);
    // The common end of two messages, for a lone surrogate and for an embedded NUL.
    const char* badUtf8 = "invalid UTF-8 or a NUL character";
    struct Case {
        const char* description;
        std::string text;
        // Expected as the return value of the push in every row, including those where nothing is
        // sent.
        int code;
        std::string answer; // the whole answer, or its start for parse errors; "" for none
    };
    // Byte positions count from 0. In the bare brackets the 129th, at byte 128, is one too deep.
    // Inside a request, the text before the brackets takes 58 bytes and opens two objects, so 126
    // brackets still fit and the error is at 58 + 126 = 184. The member nested 65 deep stays under
    // that limit with 65 + 2 levels and fails later against the limit of 64 for JSON text, when
    // the id is known and can be echoed.
    const Case cases[] = {
        {"not JSON", R"({"jsonrpc":"2.0","id":1,)", API_JSONRPC_PARSE_ERROR,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error at byte 24: )"},
        {"an empty message", "", API_JSONRPC_PARSE_ERROR,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error at byte 0: )"},
        {"100000 nested brackets", deep, API_JSONRPC_PARSE_ERROR,
         error("null", API_JSONRPC_PARSE_ERROR, "Parse error at byte 128: nesting deeper than 128 levels")},
        {"100000 nested brackets in a JSON-text member", request("1", "echo", "{\"extra\":" + deep + "}"),
         API_JSONRPC_PARSE_ERROR,
         error("null", API_JSONRPC_PARSE_ERROR, "Parse error at byte 184: nesting deeper than 128 levels")},
        {"invalid UTF-8 bytes", request("1", "echo", "{\"text\":\"\xfe\"}"), API_JSONRPC_PARSE_ERROR,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error at byte )"},
        {"an array", "[1,2]", API_JSONRPC_INVALID_REQUEST,
         error("null", API_JSONRPC_INVALID_REQUEST, "Invalid Request: not a JSON object")},
        {"a string", "\"echo\"", API_JSONRPC_INVALID_REQUEST,
         error("null", API_JSONRPC_INVALID_REQUEST, "Invalid Request: not a JSON object")},
        {"no jsonrpc member", R"({"id":3,"method":"echo"})", API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"jsonrpc\\\" must be \\\"2.0\\\"")},
        {"another jsonrpc version", R"({"jsonrpc":"1.0","id":3,"method":"echo"})", API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"jsonrpc\\\" must be \\\"2.0\\\"")},
        {"a jsonrpc number", R"({"jsonrpc":2.0,"id":3,"method":"echo"})", API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"jsonrpc\\\" must be \\\"2.0\\\"")},
        {"no method", R"({"jsonrpc":"2.0","id":3})", API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"method\\\" must be a string")},
        {"a method that is no string", R"({"jsonrpc":"2.0","id":3,"method":["echo"]})", API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"method\\\" must be a string")},
        {"a method with a lone low surrogate", R"({"jsonrpc":"2.0","id":3,"method":"e\udc00"})",
         API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"method\\\" must be a string")},
        {"params that are no object", request("3", "echo", "[1]"), API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"params\\\" must be an object")},
        {"params that are null", request("3", "echo", "null"), API_JSONRPC_INVALID_REQUEST,
         error("3", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"params\\\" must be an object")},
        {"an id of the wrong type is answered with id null", request("{}", "echo", "{}"), API_JSONRPC_INVALID_REQUEST,
         error("null", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"id\\\" must be a number or a string")},
        {"an id with a lone low surrogate", request(R"("\udc00")", "echo", "{}"), API_JSONRPC_INVALID_REQUEST,
         error("null", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"id\\\" must be a number or a string")},
        {"a context that is no string", R"({"jsonrpc":"2.0","id":4,"context":1,"method":"echo"})",
         API_JSONRPC_INVALID_REQUEST,
         error("4", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"context\\\" must be a string")},
        {"a context with an embedded NUL", R"({"jsonrpc":"2.0","id":4,"context":"a\u0000","method":"echo"})",
         API_JSONRPC_INVALID_REQUEST,
         error("4", API_JSONRPC_INVALID_REQUEST, "Invalid Request: \\\"context\\\" must be a string")},
        {"an unknown method", request("5", "nothing", "{}"), API_JSONRPC_METHOD_NOT_FOUND,
         error("5", API_JSONRPC_METHOD_NOT_FOUND, "Method not found")},
        {"an unknown method keeps the context", R"({"jsonrpc":"2.0","id":5,"context":"c","method":"nothing"})",
         API_JSONRPC_METHOD_NOT_FOUND,
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"},"context":"c"})"},
        {"a member of the wrong type", request("6", "echo", R"({"text":7})"), API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS, "Invalid params: params.text must be a string")},
        {"a wrong type deep down", request("6", "echo", R"({"entries":[{"name":"a"},{"name":["b"]}]})"),
         API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS, "Invalid params: params.entries[1].name must be a string")},
        {"an unknown enumeration name", request("6", "echo", R"({"entries":[{"name":"a","level":"medium"}]})"),
         API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS,
               "Invalid params: params.entries[0].level names no value of its enumeration")},
        {"a lone low surrogate", request("6", "echo", R"({"text":"\udc00"})"), API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS, std::string("Invalid params: params.text holds ") + badUtf8)},
        {"an embedded NUL", request("6", "echo", R"({"text":"a\u0000b"})"), API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS, std::string("Invalid params: params.text holds ") + badUtf8)},
        {"a JSON-text member 65 levels deep", request("6", "echo", "{\"extra\":" + nested(65) + "}"),
         API_JSONRPC_INVALID_PARAMS,
         error("6", API_JSONRPC_INVALID_PARAMS, "Invalid params: params.extra nests deeper than 64 levels")},
        {"without id and context a bad request is not answered", request("", "nothing", "{}"),
         API_JSONRPC_METHOD_NOT_FOUND, ""},
        {"without id and context bad params are not answered", request("", "echo", R"({"text":1})"),
         API_JSONRPC_INVALID_PARAMS, ""},
        {"without id and context a wrong version is not answered", R"({"jsonrpc":"3","method":"echo"})",
         API_JSONRPC_INVALID_REQUEST, ""},
    };
    for (const Case& c : cases) {
        m_sent.clear();
        seen = Seen();
        EXPECT_EQ(push(c.text), c.code) << c.description;
        // None of these requests may reach a handler, whatever stage refuses them.
        EXPECT_EQ(seen.calls, 0) << c.description;
        if (c.answer.empty()) {
            EXPECT_TRUE(m_sent.empty()) << c.description;
            continue;
        }
        ASSERT_EQ(m_sent.size(), 1u) << c.description;
        const std::string& sent = m_sent[0].text;
        // Some parse errors end in wording that is not fixed here, so their rows give only the
        // start of the answer. An expected text that ends in "}" is complete and is compared in
        // full. Rows without an answer have left the loop by now, so back() has a character to
        // read.
        if (c.code == API_JSONRPC_PARSE_ERROR && c.answer.back() != '}')
            EXPECT_EQ(sent.substr(0, c.answer.size()), c.answer) << c.description;
        else
            EXPECT_EQ(sent, c.answer) << c.description;
        // Matters most for the row with the byte 0xfe: the error message must not carry the bad
        // byte back to the client.
        EXPECT_TRUE(g_utf8_validate(sent.data(), gssize(sent.size()), nullptr)) << c.description;
    }
}

TEST_F(ApiServerTest, AResponseThatCannotBeEncodedIsAnInternalError)
{
    qoru::test::LogCapture log;
    // The request itself was fine and its handler ran, so the push still returns 0 although the
    // client gets an error.
    EXPECT_EQ(push(request("9", "broken", "")), 0);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].text, error("9", API_JSONRPC_INTERNAL_ERROR, "Internal error"));
    // The reason goes to the log, naming the member and the type; the client's answer says only
    // "Internal error".
    EXPECT_EQ(log.count("JSON_encode: member \"extra\" of probe:echo does not hold one complete JSON value",
                        G_LOG_LEVEL_WARNING),
              1);
}

TEST_F(ApiServerTest, HeldRequestsGoWithTheRequest)
{
    // Under AddressSanitizer with G_SLICE=always-malloc a held request that is not released shows
    // up as a leak (GLib's slice allocator otherwise keeps the array that points to it reachable).
    EXPECT_EQ(push(request("1", "hold", "")), 0);
    // Shows that the handler did run and the held requests were made, without which the leak check
    // would have nothing to find.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ApiServerTest, SendResponseNeedsASendFunctionAndText)
{
    apireq* request = apireq_new();
    // Fails for want of a send function. The second attempt below has the function but no response
    // text, and fails as well.
    EXPECT_EQ(apireq_send_response(request), -1);
    apireq_set_sendfunction(request, onSend, this, APIREQ_FLAG_CONNECTION);
    EXPECT_EQ(request->flags, APIREQ_FLAG_CONNECTION);
    EXPECT_EQ(apireq_send_response(request), -1);
    EXPECT_EQ(apireq_build_response(request), -1) << "no decoded action";
    // Without a decoded action there is no response type, hence no record to fill.
    EXPECT_EQ(apireq_get_response_data(request), nullptr);
    // This request was not pushed to a server, so the test still owns it.
    apireq_free(request);
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ApiServerTest, MethodsAreRegisteredOnce)
{
    // The new name stands before the clashing one on purpose: a server that registered row by row
    // until the clash would leave "fresh" behind.
    const api_handle_entry otherTable[] = {
        {"fresh", &emptyInfo, &emptyInfo, onQuiet},
        {"echo", &emptyInfo, &emptyInfo, onQuiet},
        {nullptr, nullptr, nullptr, nullptr},
    };
    const api_service other = {&probeService, otherTable};
    // What clashes is the method name, not the service: the table accepted below uses the same
    // probeService.
    EXPECT_EQ(api_server_register_service(m_server, &other), -1);
    // Nothing of a refused service is registered.
    EXPECT_EQ(push(request("1", "fresh", "")), API_JSONRPC_METHOD_NOT_FOUND);

    const api_handle_entry freshTable[] = {
        {"fresh", &emptyInfo, &emptyInfo, onQuiet},
        {nullptr, nullptr, nullptr, nullptr},
    };
    const api_service fresh = {&probeService, freshTable};
    // Also shows that the refused attempt did not leave the name "fresh" taken.
    EXPECT_EQ(api_server_register_service(m_server, &fresh), 0);
    EXPECT_EQ(push(request("1", "fresh", "")), 0);
    // One call for two pushes, as the first found no method.
    EXPECT_EQ(seen.calls, 1);
}

// ---- the action runner ------------------------------------------------------------------------

std::atomic<int> actionRuns{0};
std::thread::id actionThread;

int32_t onActionKeep(apireq*)
{
    ++actionRuns;
    actionThread = std::this_thread::get_id();
    // 0 leaves the request to the runner, which releases it.
    return 0;
}

int32_t onActionRelease(apireq* request)
{
    ++actionRuns;
    apireq_free(request);
    // Tells the runner that the request is already gone, so it must neither free it nor read it
    // again.
    return APIREQ_ACTION_RELEASED;
}

TEST(ApiActionRunner, RunsActionsOnTheMainLoop)
{
    api_server* server = api_server_new(nullptr);
    api_action_runner* runner = nullptr;
    // Unlike registering or pushing, this call reports success with a nonzero value.
    ASSERT_NE(api_server_get_action_runner(server, &runner), 0);
    ASSERT_NE(runner, nullptr);
    actionRuns = 0;

    // The runner releases a request whose action did not; one that did is left alone. Under
    // AddressSanitizer either mistake shows (a leak or a double free).
    apireq* kept = apireq_new();
    kept->action = onActionKeep;
    api_action_runner_run(runner, kept);
    apireq* released = apireq_new();
    released->action = onActionRelease;
    api_action_runner_run(runner, released);
    // Nothing has turned the main loop yet, so a count above 0 would mean that an action ran
    // inside the call.
    EXPECT_EQ(actionRuns, 0) << "actions run later, not inside api_action_runner_run";
    EXPECT_TRUE(runUntil([] { return actionRuns == 2; }));

    // From another thread, the action still runs on the main loop's thread.
    actionRuns = 0;
    // While this thread waits in join() it cannot turn the loop, so api_action_runner_run has to
    // queue the action and return. Waiting for the action to finish would hang both threads.
    std::thread([runner] {
        apireq* request = apireq_new();
        request->action = onActionKeep;
        api_action_runner_run(runner, request);
    }).join();
    EXPECT_TRUE(runUntil([] { return actionRuns == 1; }));
    EXPECT_EQ(actionThread, std::this_thread::get_id());
    // The runner came from the server and is not freed on its own, so the server has to outlive
    // its last use.
    api_server_free(server);
}

TEST(ApiActionRunner, RunsOnTheServersContext)
{
    // A context of its own that nothing else iterates, so the action can run only in the loop
    // further down.
    GMainContext* context = g_main_context_new();
    api_server* server = api_server_new(context);
    api_action_runner* runner = nullptr;
    ASSERT_NE(api_server_get_action_runner(server, &runner), 0);
    actionRuns = 0;

    apireq* request = apireq_new();
    request->action = onActionKeep;
    api_action_runner_run(runner, request);
    // Gives the default context every chance to run the action by mistake before the count is
    // checked.
    qoru::test::drainMainContext();
    EXPECT_EQ(actionRuns, 0) << "the default context must not run it";
    // FALSE keeps the iteration from blocking, and it returns false once nothing is left to
    // dispatch. If the action had not been queued here, the loop would end and the count would
    // fail the test instead of hanging it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(actionRuns, 1);

    // The server goes first, while the context it was made with is still held by the test.
    api_server_free(server);
    g_main_context_unref(context);
}

} // namespace
