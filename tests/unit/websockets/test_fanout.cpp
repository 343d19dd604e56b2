// Notification fan-out over real connections: event subscriptions, broadcasts by type name, held
// broadcasts, closing connections, replaced subscriptions, and events delivered from the event
// system's thread while connections come and go.
//
// Proving that something was not sent uses a marker sent afterwards: the dispatcher delivers
// events one after the other, every consumer of one event before the next event, and the send
// queue and the broadcasts keep their order, so once the marker has arrived anything sent before
// it would have arrived too.
#include "notifications/event_text.h"
#include "server_fixture.h"

#include <thread>

using namespace qoru::test;

namespace {

class FanoutTest : public ServerFixture {
protected:
    void SetUp() override { start("ws://127.0.0.1:0"); }

    static bool isEvent(const std::string& message, const std::string& topic, const std::string& marker)
    {
        return message.starts_with(R"({"jsonrpc":"2.0","method":"notify","params":{"notifications":[{"topic":")" + topic
                                   + "\"")
            && message.find(R"({"Name":"Marker","Value":")" + marker + "\"}") != std::string::npos;
    }
};

TEST_F(FanoutTest, EventReachesOnlyItsOwnConnection)
{
    auto [device, deviceKey] = connectClient();
    auto [other, otherKey] = connectClient();
    subscribe(deviceKey, "topic0=Device");
    subscribe(otherKey, "topic0=Other");

    sendEvent("Device", "1");
    sendEvent("Other", "2");
    sendEvent("Device", "3");
    ASSERT_TRUE(device->waitForMessages(2));
    ASSERT_TRUE(other->waitForMessages(1));
    EXPECT_TRUE(isEvent(device->messages()[0], "tns1:Device", "1")) << device->messages()[0];
    EXPECT_TRUE(isEvent(device->messages()[1], "tns1:Device", "3")) << device->messages()[1];
    EXPECT_TRUE(isEvent(other->messages()[0], "tns1:Other", "2")) << other->messages()[0];
    EXPECT_EQ(device->messages().size(), 2u);
}

// The connections' notifiers take the one text made for an event, whatever the number of
// connections: the conversion is done once per event, not once per connection.
TEST_F(FanoutTest, ConnectionsShareOneTextPerEvent)
{
    constexpr size_t kConnections = 4;
    std::vector<WsTestClient*> clients;
    for (size_t i = 0; i < kConnections; ++i) {
        auto [client, key] = connectClient();
        subscribe(key, "topic0=Device");
        clients.push_back(client);
    }
    auto before = qoru::notifications::eventTextCounts();

    sendEvent("Device", "1");
    for (WsTestClient* client : clients) {
        ASSERT_TRUE(client->waitForMessages(1));
        EXPECT_EQ(client->messages()[0], clients[0]->messages()[0]);
    }
    auto after = qoru::notifications::eventTextCounts();
    EXPECT_EQ(after.deliveries - before.deliveries, kConnections);
    EXPECT_EQ(after.textsMade - before.textsMade, 1u);
}

TEST_F(FanoutTest, BroadcastReachesSubscribedOpenConnections)
{
    auto [alarm, alarmKey] = connectClient();
    auto [both, bothKey] = connectClient();
    auto [notifyOnly, notifyKey] = connectClient();
    auto [none, noneKey] = connectClient();
    subscribe(alarmKey, "", {"host:alarm"});
    subscribe(bothKey, "topic0=Device", {"qoru:notify", "host:alarm", "host:alarm"});
    subscribe(notifyKey, nullptr, {"qoru:notify"});
    (void)noneKey; // never subscribed: no function set, no broadcasts

    EXPECT_EQ(record(bothKey)->subscribed_count, 3);
    EXPECT_EQ(g_hash_table_size(record(bothKey)->subscribed_functions), 2u);
    EXPECT_EQ(record(alarmKey)->notifier, nullptr);

    broadcastAlarm("fire");
    sendEvent("Device", "e");
    ASSERT_TRUE(alarm->waitForMessages(1));
    ASSERT_TRUE(both->waitForMessages(2));
    EXPECT_EQ(alarm->messages()[0], alarmText("fire"));
    EXPECT_EQ(both->messages()[0], alarmText("fire"));
    EXPECT_TRUE(isEvent(both->messages()[1], "tns1:Device", "e")); // events keep coming

    // Markers for the connections that must have got nothing.
    subscribe(notifyKey, nullptr, {"host:alarm"});
    subscribe(noneKey, nullptr, {"host:alarm"});
    broadcastAlarm("marker");
    ASSERT_TRUE(notifyOnly->waitForMessages(1));
    ASSERT_TRUE(none->waitForMessages(1));
    EXPECT_EQ(notifyOnly->messages()[0], alarmText("marker"));
    EXPECT_EQ(none->messages()[0], alarmText("marker"));
}

TEST_F(FanoutTest, HeldBroadcastsAreSentInOrderOrDropped)
{
    auto [client, key] = connectClient();
    subscribe(key, nullptr, {"host:alarm"});

    apireq* dropped = apireq_new();
    broadcastAlarm("dropped 1", dropped);
    broadcastAlarm("dropped 2", dropped);
    ws_notify_handle_queue(dropped, 0);
    EXPECT_EQ(dropped->pending_notifies, nullptr);
    apireq_free(dropped);

    apireq* holder = apireq_new();
    for (const char* text : {"one", "two", "three"})
        broadcastAlarm(text, holder);
    drainMainContext();
    EXPECT_TRUE(client->messages().empty()); // held until handled
    ws_notify_handle_queue(holder, 1);
    EXPECT_EQ(holder->pending_notifies, nullptr);
    ASSERT_TRUE(client->waitForMessages(3));
    EXPECT_EQ(client->messages(), (std::vector<std::string>{alarmText("one"), alarmText("two"), alarmText("three")}));

    // Handling a holder with nothing held, or held broadcasts the holder never handled: no effect
    // but their release.
    ws_notify_handle_queue(holder, 1);
    broadcastAlarm("never handled", holder);
    apireq_free(holder);
    broadcastAlarm("marker");
    ASSERT_TRUE(client->waitForMessages(4));
    EXPECT_EQ(client->messages().back(), alarmText("marker"));
}

TEST_F(FanoutTest, ClosingConnectionIsSkipped)
{
    auto [open, openKey] = connectClient();
    auto [closing, closingKey] = connectClient();
    subscribe(openKey, nullptr, {"host:alarm"});
    subscribe(closingKey, nullptr, {"host:alarm"});
    ws_on_closing(record(closingKey)->connection, GUINT_TO_POINTER(closingKey));

    broadcastAlarm("to open ones");
    ASSERT_TRUE(open->waitForMessages(1));
    // Shutting down closes the connection; anything sent to it would have come first.
    websocket_close(nullptr);
    ASSERT_TRUE(closing->waitForClosed());
    EXPECT_TRUE(closing->messages().empty());
}

TEST_F(FanoutTest, SubscribeReplacesTheWholeSubscription)
{
    auto [client, key] = connectClient();
    subscribe(key, "topic0=First", {"qoru:notify"});
    event_notifier* first = record(key)->notifier;
    ASSERT_NE(first, nullptr);
    subscribe(key, "topic0=Second", {"host:alarm"});
    EXPECT_NE(record(key)->notifier, nullptr);

    sendEvent("First", "old");
    sendEvent("Second", "new");
    ASSERT_TRUE(client->waitForMessages(1));
    EXPECT_TRUE(isEvent(client->messages()[0], "tns1:Second", "new")) << client->messages()[0];

    // Unsubscribing ends the notifier and leaves an empty set.
    subscribe(key, nullptr, {});
    EXPECT_EQ(record(key)->notifier, nullptr);
    ASSERT_NE(record(key)->subscribed_functions, nullptr);
    EXPECT_EQ(g_hash_table_size(record(key)->subscribed_functions), 0u);
    EXPECT_EQ(record(key)->subscribed_count, 0);
}

TEST_F(FanoutTest, SubscriptionForAnUnknownConnectionChangesNothing)
{
    auto [client, key] = connectClient();
    subscribe(key + 1000, "topic0=Device", {"host:alarm"});
    apireq* notFromAConnection = apireq_new();
    websocket_assign_filter_to_req(notFromAConnection, "topic0=Device", nullptr, 0);
    apireq_free(notFromAConnection);
    EXPECT_EQ(record(key)->notifier, nullptr);
    EXPECT_EQ(record(key)->subscribed_functions, nullptr);
    EXPECT_TRUE(m_log.lines().empty());
    (void)client;
}

TEST_F(FanoutTest, NotifyEventHandlerRejectsMissingArguments)
{
    apireq* request = apireq_new();
    ws_on_notify_event(nullptr, GUINT_TO_POINTER(1));
    ws_on_notify_event(request, nullptr);
    apireq_free(request);
    EXPECT_EQ(m_log.count("The req is NULL. Ignore notify event.", G_LOG_LEVEL_INFO), 1);
    EXPECT_EQ(m_log.count("The user_data is NULL. Ignore notify event.", G_LOG_LEVEL_INFO), 1);
}

// A record removed by the host ends its event notifier: no event is converted for a key that no
// longer exists.
TEST_F(FanoutTest, UnregistrationEndsTheNotifier)
{
    auto [gone, goneKey] = connectClient();
    auto [stays, staysKey] = connectClient();
    subscribe(goneKey, "topic0=Device");
    subscribe(staysKey, "topic0=Device");
    unregistration_complete(goneKey);
    ASSERT_TRUE(runUntil([&] { return record(goneKey) == nullptr; }));

    sendEvent("Device", "1");
    sendEvent("Device", "2");
    ASSERT_TRUE(stays->waitForMessages(2));
    EXPECT_EQ(m_log.count("Connection not found in hash table. Ignore write to websocket."), 0);
    (void)gone;
}

TEST_F(FanoutTest, BroadcastAfterShutdownSendsNothing)
{
    websocket_close(nullptr);
    broadcastAlarm("late"); // scheduled, then finds no table
    drainMainContext();
    EXPECT_TRUE(m_log.lines().empty());
}

// Events converted on the dispatcher thread while the main loop closes, unregisters and
// resubscribes connections. Run under ThreadSanitizer too.
TEST_F(FanoutTest, EventsFromTheDispatcherWhileConnectionsClose)
{
    constexpr int connections = 8;
    constexpr int events = 400;
    std::vector<std::pair<WsTestClient*, uint32_t>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(connectClient());
        subscribe(clients.back().second, "topic0=Device");
    }

    std::atomic<bool> done = false;
    std::thread producer([&] {
        for (int i = 0; i < events; ++i)
            sendEvent("Device", std::to_string(i).c_str());
        done = true;
    });

    // While events flow: close some connections from the client side, remove some through the
    // host, resubscribe the rest.
    for (int i = 0; i < connections; ++i) {
        auto [client, key] = clients[i];
        ASSERT_TRUE(client->waitForMessages(1));
        switch (i % 3) {
        case 0:
            client->close();
            break;
        case 1:
            unregistration_complete(key);
            break;
        default:
            subscribe(key, "topic0=Device topic1=*");
            subscribe(key, "topic0=Device");
            break;
        }
    }
    producer.join();
    ASSERT_TRUE(runUntil([&] { return done.load(); }));

    // A last event reaches the connections still subscribed, after everything before it.
    sendEvent("Device", "last");
    for (int i = 2; i < connections; i += 3)
        ASSERT_TRUE(runUntil([&] { return isEvent(clients[i].first->messages().back(), "tns1:Device", "last"); }));
    for (auto [client, key] : clients) {
        for (const std::string& message : client->messages())
            ASSERT_TRUE(message.starts_with(R"({"jsonrpc":"2.0","method":"notify")")) << message;
    }
}

} // namespace
