// The four action handlers, run by the real API server for requests that came in over real
// connections (and, for notify, for requests that did not).
#include "server_fixture.h"

#include <algorithm>
#include <cstring>
#include <iterator>

using namespace qoru::test;

namespace {

// userData is written by the callback alone, so it stays null if the callback did not run. result
// works the other way: the test sets it and the callback returns it.
struct CallbackProbe {
    int calls = 0;
    void* userData = nullptr;
    int32_t result = 0;
};

int32_t fillStyles(void* userData, apireq* request)
{
    auto* probe = static_cast<CallbackProbe*>(userData);
    ++probe->calls;
    probe->userData = userData;
    auto* response = static_cast<_qoru__getSupportedResponse*>(apireq_get_response_data(request));
    response->__sizestyles = 1;
    // The array and its string come from the request's own memory, so they live as long as the
    // request and need no release here.
    response->styles = static_cast<char**>(nb_malloc(apireq_mem(request), sizeof(char*)));
    response->styles[0] = nb_strdup(apireq_mem(request), "keyvalue");
    // Returned after the response has been filled, so the row with result 7 also shows that a
    // filled response does not save a failing action.
    return probe->result;
}

// What a send function of a request pushed by the test (not by a connection) was given.
struct SentTexts {
    std::vector<std::string> texts;
};

int captureSend(void*, void* userData, const char* text, int length)
{
    // The text is taken by its length and does not rely on a terminating NUL.
    static_cast<SentTexts*>(userData)->texts.emplace_back(text, size_t(length));
    // Reports the whole text as sent.
    return length;
}

class ActionsTest : public ServerFixture {
protected:
    // Registers the four actions with the fixture's API server before SetUp opens it to
    // connections.
    ActionsTest() { api_server_register_service(m_api, qoru_get_service_description()); }

    ~ActionsTest() override
    {
        // These registrations outlast a single test and point at its local variables, so they must
        // be removed before the next test runs.
        qoru_reg_functions(nullptr);
        qoru_set_getSupported_callback(nullptr, nullptr);
    }

    void SetUp() override { start("ws://127.0.0.1:0"); }

    // Sends `request` and returns the next message the client receives.
    static std::string exchange(WsTestClient& client, const std::string& request)
    {
        // Taken before sending: the answer is the message at this index, whatever the client
        // received earlier.
        size_t seen = client.messages().size();
        client.send(request);
        // Returns a text no server sends, so that the caller's comparison fails and shows the
        // reason.
        if (!client.waitForMessages(seen + 1))
            return "(no answer)";
        return client.messages()[seen];
    }

    // Pushes a request text to the API server as a host would, without a connection.
    void pushWithoutConnection(const std::string& text, SentTexts* sent)
    {
        apireq* request = apireq_new();
        // The text is copied into the request's memory, so it stays valid for as long as the
        // request needs it.
        char* buffer = nb_strndup(apireq_mem(request), text.data(), text.size());
        apireq_set_request_buf(request, buffer, text.size());
        // Without a send function the request has nowhere to send an answer. `sent` must outlive
        // the request's handling.
        if (sent)
            apireq_set_sendfunction(request, captureSend, sent, 0);
        // Hands the request over; it is not freed here. Callers read `sent` straight after this,
        // so they rely on the answer being given within the call.
        api_server_push_request(request, m_api);
    }

    static std::vector<std::string> functionsOf(const ws_conn_data* record)
    {
        std::vector<std::string> names;
        // A connection that has not named any functions has no table at all, which reads here as
        // no names.
        if (!record->subscribed_functions)
            return names;
        GHashTableIter iter;
        gpointer key;
        g_hash_table_iter_init(&iter, record->subscribed_functions);
        while (g_hash_table_iter_next(&iter, &key, nullptr))
            names.emplace_back(static_cast<const char*>(key));
        // A hash table has no fixed order, so the names are sorted to make them comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ActionsTest, GetSupportedReportsTheFunctionsAndTheCallbacksResult)
{
    char first[] = "qoru:notify";
    char second[] = "host:status";
    // The list has no count; the null pointer ends it.
    char* functions[] = {first, second, nullptr};
    auto [client, key] = connectClient();

    struct Case {
        const char* description;
        char** functions;
        bool callback;
        int32_t callbackResult;
        // Null where an error is expected.
        const char* answer;
    };
    const Case cases[] = {
        {"nothing registered: every member absent", nullptr, false, 0, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"functions alone", functions, false, 0,
         R"({"jsonrpc":"2.0","id":1,"result":{"functions":["qoru:notify","host:status"]}})"},
        {"the callback fills the rest", functions, true, 0,
         R"({"jsonrpc":"2.0","id":1,"result":{"styles":["keyvalue"],"functions":["qoru:notify","host:status"]}})"},
        {"a failing callback fails the action", functions, true, 7, nullptr},
    };

    for (const Case& c : cases) {
        CallbackProbe probe;
        probe.result = c.callbackResult;
        qoru_reg_functions(c.functions);
        // The probe is new for each row, so its count and pointer speak for this row alone.
        qoru_set_getSupported_callback(&probe, c.callback ? fillStyles : nullptr);

        std::string answer = exchange(*client, R"({"jsonrpc":"2.0","id":1,"method":"getSupported"})");
        const std::string failure = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603)";
        // For an error only the front of the answer, up to the code -32603, is compared, so the
        // wording of the message is left open. An answer shorter than that is compared whole and
        // fails.
        EXPECT_EQ(c.answer ? answer : answer.substr(0, failure.size()), c.answer ? c.answer : failure)
            << c.description << ": " << answer;
        EXPECT_EQ(probe.calls, c.callback ? 1 : 0) << c.description;
        EXPECT_EQ(probe.userData, c.callback ? &probe : nullptr) << c.description;
    }
    // The failed action in the last row was answered with an error and did not cost the client its
    // connection.
    EXPECT_FALSE(client->closed());
}

TEST_F(ActionsTest, SubscribeAndUnsubscribeSetTheConnectionsSubscription)
{
    auto [client, key] = connectClient();
    auto [otherClient, otherKey] = connectClient();

    // The ID is the filter expression made from the topic: prefixes dropped, one term per level.
    // The function "a:x" is given twice and kept once.
    EXPECT_EQ(exchange(*client, R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{
        "topics":["tns1:Device/tns1:Trigger/Relay"],"functions":["a:x","b:y","a:x"]}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"subscriptionId":"topic0=Device topic1=Trigger topic2=Relay"}})");
    ws_conn_data* subscribed = record(key);
    ASSERT_TRUE(subscribed);
    EXPECT_TRUE(subscribed->notifier);
    EXPECT_EQ(functionsOf(subscribed), (std::vector<std::string>{"a:x", "b:y"}));
    EXPECT_EQ(subscribed->subscribed_count, 3);
    // The second connection shows that the subscription belongs to the one that asked and is not
    // shared.
    EXPECT_FALSE(record(otherKey)->notifier);
    EXPECT_FALSE(record(otherKey)->subscribed_functions);

    // Functions only: no notifier, the names replaced.
    EXPECT_EQ(exchange(*client, R"({"jsonrpc":"2.0","id":2,"method":"subscribe","params":{"functions":["c:z"]}})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"subscriptionId":""}})");
    // The new subscribe replaces the old one as a whole: no topics are given, so the earlier
    // notifier goes, and "c:z" takes the place of both names.
    EXPECT_FALSE(record(key)->notifier);
    EXPECT_EQ(functionsOf(record(key)), (std::vector<std::string>{"c:z"}));

    // An unsubscribe without an ID changes nothing; with any ID it removes the subscription.
    exchange(*client, R"({"jsonrpc":"2.0","id":3,"method":"subscribe","params":{"topics":["A"],"functions":["c:z"]}})");
    EXPECT_EQ(exchange(*client, R"({"jsonrpc":"2.0","id":4,"method":"unsubscribe","params":{}})"),
              R"({"jsonrpc":"2.0","id":4,"result":{}})");
    EXPECT_TRUE(record(key)->notifier);
    // The ID is not compared with the one issued; that it is present is enough.
    EXPECT_EQ(exchange(*client,
                       R"({"jsonrpc":"2.0","id":5,"method":"unsubscribe","params":{"subscriptionId":"never issued"}})"),
              R"({"jsonrpc":"2.0","id":5,"result":{}})");
    EXPECT_FALSE(record(key)->notifier);
    // The table stays in place but is empty, unlike on a connection that has not subscribed, where
    // the pointer is null.
    ASSERT_TRUE(record(key)->subscribed_functions);
    EXPECT_EQ(g_hash_table_size(record(key)->subscribed_functions), 0u);
    EXPECT_EQ(record(key)->subscribed_count, 0);
}

TEST_F(ActionsTest, SubscribeWithoutAConnectionAnswersAndChangesNothing)
{
    auto [client, key] = connectClient();
    exchange(*client, R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"topics":["A"],"functions":["a:x"]}})");

    SentTexts sent;
    // Gets an ID like any other subscribe, but there is no connection whose subscription it could
    // set.
    pushWithoutConnection(R"({"jsonrpc":"2.0","id":9,"method":"subscribe","params":{"topics":["B/C"]}})", &sent);
    EXPECT_EQ(
        sent.texts,
        (std::vector<std::string>{R"({"jsonrpc":"2.0","id":9,"result":{"subscriptionId":"topic0=B topic1=C"}})"}));
    // The client's own subscription is as it was, so the request was not taken for the one
    // connection that happens to exist.
    EXPECT_TRUE(record(key)->notifier);
    EXPECT_EQ(functionsOf(record(key)), (std::vector<std::string>{"a:x"}));
}

TEST_F(ActionsTest, NotifyIsAnsweredUnlessItIsANotificationFromAConnection)
{
    auto [listener, listenerKey] = connectClient();
    auto [sender, senderKey] = connectClient();
    exchange(*listener, R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"functions":["qoru:notify"]}})");
    // What the listener must get for every row. It has neither id nor context, so those of the
    // sender are not passed on.
    const std::string forwarded = R"({"jsonrpc":"2.0","method":"notify","params":{"notification":{"topic":"T"}}})";
    // An unsubscribe without an ID changes nothing, so it can follow each notify safely. Its
    // answer has an id of its own and marks the end of what the notify got back.
    const std::string marker = R"({"jsonrpc":"2.0","id":99,"method":"unsubscribe","params":{}})";
    const std::string markerAnswer = R"({"jsonrpc":"2.0","id":99,"result":{}})";

    struct Case {
        const char* description;
        bool overConnection;
        bool sendFunction;
        std::string text;
        std::vector<std::string> answerParts; // one entry per answer expected, a text it contains
    };
    const Case cases[] = {
        {"with an id over a connection",
         true,
         true,
         R"({"jsonrpc":"2.0","id":3,"method":"notify","params":{"notification":{"topic":"T"}}})",
         {R"({"jsonrpc":"2.0","id":3,"result":{}})"}},
        {"with a context over a connection",
         true,
         true,
         R"({"jsonrpc":"2.0","context":"c","method":"notify","params":{"notification":{"topic":"T"}}})",
         {R"("context":"c")"}},
        {"without id over a connection", true, true, forwarded, {}},
        {"without id, with a send function but not from a connection", false, true, forwarded, {R"("result":{})"}},
        {"without id and without send function", false, false, forwarded, {}},
    };

    for (const Case& c : cases) {
        size_t listenerSeen = listener->messages().size();
        std::vector<std::string> answers;
        if (c.overConnection) {
            // Whatever the notify got back arrives before the answer to the marker sent after it.
            size_t senderSeen = sender->messages().size();
            sender->send(c.text);
            sender->send(marker);
            // From the second row over a connection on, the last message is already a marker
            // answer from the row before, so the number of messages must have grown too.
            ASSERT_TRUE(runUntil([&] {
                return !sender->messages().empty() && sender->messages().back() == markerAnswer
                    && sender->messages().size() > senderSeen;
            })) << c.description;
            // What lies between the old count and the marker's answer belongs to the notify; it
            // may be nothing.
            answers.assign(sender->messages().begin() + long(senderSeen), sender->messages().end() - 1);
        } else {
            SentTexts sent;
            pushWithoutConnection(c.text, c.sendFunction ? &sent : nullptr);
            answers = sent.texts;
        }

        ASSERT_TRUE(listener->waitForMessages(listenerSeen + 1)) << c.description;
        // The broadcast goes out whether or not the sender gets an answer.
        EXPECT_EQ(listener->messages()[listenerSeen], forwarded) << c.description;
        // An ASSERT, because the loop below uses one index for both lists.
        ASSERT_EQ(answers.size(), c.answerParts.size()) << c.description;
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_NE(answers[i].find(c.answerParts[i]), std::string::npos) << c.description << ": " << answers[i];
    }

    // Once the listener has the marker broadcast, every broadcast before it has arrived: one per
    // notify, and none reached the sender, which did not subscribe to "qoru:notify".
    const std::string last = R"({"jsonrpc":"2.0","method":"notify","params":{"notification":{"topic":"Last"}}})";
    pushWithoutConnection(last, nullptr);
    // One answer to the subscribe, one broadcast for each of the five rows, and the last one: 7
    // messages.
    ASSERT_TRUE(listener->waitForMessages(1 + std::size(cases) + 1));
    EXPECT_EQ(listener->messages().size(), 1 + std::size(cases) + 1);
    EXPECT_EQ(listener->messages().back(), last);
    for (const std::string& message : sender->messages())
        EXPECT_EQ(message.find(R"("method":"notify")"), std::string::npos) << message;
    (void)senderKey;
    (void)listenerKey;
}

} // namespace

// A subscribe over either bound on alternatives is refused with -32602 naming the member, the
// connection keeps the subscription it had, and each bound is logged once for the connection
// however often it refuses.
TEST_F(ActionsTest, SubscribeOverABoundOnAlternativesIsRefusedAndChangesNothing)
{
    qoru_set_max_filter_alternatives(2);
    qoru_set_max_subscription_alternatives(3);
    auto [client, key] = connectClient();
    exchange(*client, R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"topics":["A"],"functions":["a:x"]}})");
    // Kept as a pointer: the same address afterwards shows that the notifier was left alone and
    // not rebuilt from the same topics.
    event_notifier* before = record(key)->notifier;
    ASSERT_TRUE(before);

    struct Case {
        const char* description;
        const char* params;
        const char* message;
    };
    // Four topics make 4 alternatives. Two topics and a filter with two values make 2 + 2 = 4. The
    // last filter has three values: that is within 3 for the subscription but over 2 for a single
    // filter, so only the second bound can refuse it.
    const Case cases[] = {
        {"topics over the subscription's bound", R"({"topics":["A","B","C","D"]})",
         "params.topics has 4 alternatives, more than 3 (max-subscription-alternatives)"},
        {"topics and written-out filter values over it together", R"({"topics":["A","B"],
           "filters":[{"topic":"tns1:C","keyvalues":[{"key":"k","values":[{"value":"1"},{"value":"2"}]}]}]})",
         "params.topics and params.filters have 4 alternatives, more than 3 (max-subscription-alternatives)"},
        {"one filter over its own bound", R"({"filters":[{"topic":"tns1:C","keyvalues":[{"key":"k",
           "values":[{"value":"1"},{"value":"2"},{"value":"3"}]}]}]})",
         "params.filters[0] has values for more than 2 alternatives (max-filter-alternatives)"},
    };
    // The second round repeats the three refusals, which shows that a bound already logged still
    // refuses.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.description);
            std::string answer = exchange(
                *client, std::string(R"({"jsonrpc":"2.0","id":2,"method":"subscribe","params":)") + c.params + "}");
            EXPECT_EQ(answer,
                      std::string(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: )")
                          + c.message + R"("}})");
            EXPECT_EQ(record(key)->notifier, before);
            EXPECT_EQ(functionsOf(record(key)), (std::vector<std::string>{"a:x"}));
        }
    }
    // Four refusals met this bound over the two rounds, and two met the other, yet each has a
    // single line in the log.
    EXPECT_EQ(m_log.countContaining("subscribe refused, topics and filters over max-subscription-alternatives (3)"), 1);
    EXPECT_EQ(m_log.countContaining("subscribe refused, filter values over max-filter-alternatives (2)"), 1);

    // At the bound it is accepted.
    EXPECT_EQ(exchange(*client, R"({"jsonrpc":"2.0","id":3,"method":"subscribe","params":{"topics":["A","B","C"]}})"),
              R"({"jsonrpc":"2.0","id":3,"result":{"subscriptionId":"topic0=A | topic0=B | topic0=C"}})");
}
