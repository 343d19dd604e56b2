// The connection registry and the send queue over real connections: requests answered in order,
// keys and the connected callback, messages in every state, the log lines of lookups that find no
// record, removal, writes from other threads, and shutdown with writes pending.
#include "server_fixture.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace qoru::test;

namespace {

// Each test starts a server on a free port, opens real client connections and then acts from
// either end: through the client, or by calling the ws_* callbacks directly with a record's key,
// which reaches states that are hard to time over a socket. Results are read from the connection
// table, the send queue, the captured log and the client's messages. Writes and removals asked for
// by the host are finished on the main loop, which runs in the test's own thread, so a test
// decides what happens before them by when it drains or waits.
class RegistryTest : public ServerFixture {
protected:
    void SetUp() override { start("ws://127.0.0.1:0"); }

    // Tests that need only the server's side ignore the client and take the record from
    // newestRecord().
    WsTestClient& openClient(const std::string& path = "/ws") { return *connectClient(path).first; }
};

TEST_F(RegistryTest, AnswersRequestsInOrder)
{
    auto& client = openClient();
    constexpr int count = 50;
    // All requests are sent before any answer is awaited, so many are under way together and a
    // change of order could show.
    for (int i = 0; i < count; ++i)
        client.send(echoRequest(i, "n" + std::to_string(i)));
    // Asserted, not expected: the loop below indexes the messages and needs all of them there.
    ASSERT_TRUE(client.waitForMessages(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(client.messages()[i], echoAnswer(i, "n" + std::to_string(i)));
    EXPECT_EQ(echoCalls, count);
}

struct ConnectedCalls {
    // The pointer that the callback was given, kept to compare with the one registered.
    void* data = nullptr;
    std::vector<uint32_t> keys;
};

void onConnected(void* data, uint32_t key)
{
    auto* calls = static_cast<ConnectedCalls*>(data);
    calls->data = data;
    calls->keys.push_back(key);
    // The record is in the table when the host hears of it.
    EXPECT_NE(g_hash_table_lookup(ws_app_data.connections, GUINT_TO_POINTER(key)), nullptr);
}

TEST_F(RegistryTest, GivesEachConnectionANewKey)
{
    ConnectedCalls calls;
    websocket_set_connected_callback(&calls, onConnected);
    openClient();
    // Copied now, because newestRecord() gives the other record once the second client is
    // connected.
    uint32_t first = newestRecord()->key;
    openClient("/ws/sub");
    ws_conn_data* second = newestRecord();

    ASSERT_EQ(calls.keys.size(), 2u);
    EXPECT_EQ(calls.data, &calls);
    EXPECT_EQ(calls.keys[0], first);
    EXPECT_EQ(calls.keys[1], first + 1);
    EXPECT_EQ(second->key, first + 1);
    EXPECT_STREQ(second->path, "/ws/sub"); // the request's path, not the handler's
    EXPECT_EQ(second->state, WS_CONN_OPEN);
    EXPECT_EQ(second->host_context, &m_hostContext);
    EXPECT_EQ(second->notifier, nullptr);
    EXPECT_EQ(second->subscribed_functions, nullptr);
}

TEST_F(RegistryTest, TurnsEveryMessageIntoARequest)
{
    auto& client = openClient();
    client.sendBinary(echoRequest(7, "binary"));
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.messages()[0], echoAnswer(7, "binary"));

    // An empty message is pushed too; the API server answers that it is not JSON.
    client.send("");
    ASSERT_TRUE(client.waitForMessages(2));
    // -32700 is JSON-RPC's code for a parse error.
    EXPECT_NE(client.messages()[1].find("-32700"), std::string::npos) << client.messages()[1];
}

TEST_F(RegistryTest, MessageWhileClosingIsHandledAndItsAnswerDropped)
{
    openClient();
    ws_conn_data* record = newestRecord();
    gpointer key = GUINT_TO_POINTER(record->key);
    // Called by hand to put the record into the closing state while its connection is still there,
    // without racing a real close.
    ws_on_closing(record->connection, key);
    ASSERT_EQ(record->state, WS_CONN_CLOSING);

    std::string text = echoRequest(9, "late");
    GBytes* message = g_bytes_new(text.c_str(), text.size());
    ws_on_message(record->connection, SOUP_WEBSOCKET_DATA_TEXT, message, key);
    g_bytes_unref(message);

    EXPECT_EQ(echoCalls, 1);
    // The request is still carried out, as echoCalls shows, but its answer is dropped before it
    // reaches the queue, not when it is taken from it.
    EXPECT_EQ(g_async_queue_length(ws_app_data.send_queue), 0); // the answer was not queued
}

TEST_F(RegistryTest, LookupsThatFindNoRecordSaySo)
{
    openClient();
    ws_conn_data* record = newestRecord();
    SoupWebsocketConnection* connection = record->connection;
    gpointer key = GUINT_TO_POINTER(record->key);
    // Just one connection is open, so no record has this key.
    gpointer staleKey = GUINT_TO_POINTER(record->key + 1000);
    // A plain GObject in place of a connection: the callbacks must find that it is not the
    // record's own before they use it as a WebSocket.
    GObject* stranger = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    auto* otherConnection = reinterpret_cast<SoupWebsocketConnection*>(stranger);
    GBytes* message = g_bytes_new_static("{}", 2);

    struct Case {
        const char* description;
        std::function<void()> action;
        const char* line;
    };
    // The sends pass 17 as the length of "x" to show that the result is the length given, even
    // though nothing is sent. The order matters: "closed, other connection" uses the real key and
    // changes the record's state, so the message row that needs the record comes before it.
    const Case cases[] = {
        {"message, no record", [&] { ws_on_message(connection, 1, message, staleKey); },
         "Connection not found in hash table. Ignore message processing."},
        {"message, other connection", [&] { ws_on_message(otherConnection, 1, message, key); },
         "Connection name mismatch. Ignore message processing."},
        {"send, no record", [&] { EXPECT_EQ(ws_send_function(nullptr, staleKey, "x", 17), 17); },
         "Connection not found in hash table. Ignore sending procedure."},
        {"closed, no record", [&] { ws_on_closed(connection, staleKey); },
         "Connection not found in hash table. Ignore closing procedure."},
        {"closed, other connection", [&] { ws_on_closed(otherConnection, key); },
         "Connection name mismatch. Ignore closing procedure."},
        {"removal, nothing removed", [&] { ws_remove_connection(staleKey); },
         "Cannot remove connection, already removed."},
        {"write, no record",
         [&] {
             // The write only queues its text; the line appears once the main loop handles the
             // entry, so the action has to drain it before the log is checked.
             write_to_websocket(&ws_app_data, record->key + 1000, "x");
             drainMainContext();
         },
         "Connection not found in hash table. Ignore write to websocket."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_log.clear();
        c.action();
        EXPECT_EQ(m_log.count(c.line, G_LOG_LEVEL_INFO), 1);
        // Together with the count above: the expected line and no other.
        EXPECT_EQ(m_log.lines().size(), 1u);
    }
    EXPECT_EQ(echoCalls, 0);
    // A mismatching "closed" marks the record closed and leaves it in the table.
    EXPECT_EQ(record, newestRecord());
    EXPECT_EQ(record->state, WS_CONN_CLOSED);
    g_bytes_unref(message);
    g_object_unref(stranger);
}

TEST_F(RegistryTest, AnswerAfterRemovalIsDropped)
{
    auto& client = openClient();
    uint32_t key = newestRecord()->key;
    client.close();
    ASSERT_TRUE(client.waitForClosed());
    // The client may see the close before the server has dropped its record, so both are awaited.
    ASSERT_TRUE(runUntil([&] { return record(key) == nullptr; }));

    m_log.clear();
    // The full length is reported although the text is dropped, so the caller sees no short write.
    EXPECT_EQ(ws_send_function(nullptr, GUINT_TO_POINTER(key), "late answer", 11), 11);
    EXPECT_EQ(m_log.count("Connection not found in hash table. Ignore sending procedure."), 1);

    // The closing procedure has removed the record; a removal asked for by the host later is
    // harmless and says so.
    unregistration_complete(key);
    ASSERT_TRUE(runUntil([&] { return m_log.count("Cannot remove connection, already removed.") == 1; }));
}

TEST_F(RegistryTest, UnregistrationRemovesTheRecord)
{
    auto& client = openClient();
    uint32_t key = newestRecord()->key;
    unregistration_complete(key);
    EXPECT_NE(record(key), nullptr); // removal happens on the main loop, later
    ASSERT_TRUE(runUntil([&] { return record(key) == nullptr; }));
    // Dropping the service's reference ends the connection.
    EXPECT_TRUE(client.waitForClosed());
    EXPECT_EQ(m_log.count("Cannot remove connection, already removed."), 0);
}

TEST_F(RegistryTest, WritesForAClosingConnectionAreDiscardedSilently)
{
    auto& client = openClient();
    ws_conn_data* record = newestRecord();
    write_to_websocket(&ws_app_data, record->key, "not sent");
    // Comes after the write but before the main loop runs: the entry is already queued when the
    // state changes, so the state must be looked at when the entry is handled, not only when it is
    // queued.
    ws_on_closing(record->connection, GUINT_TO_POINTER(record->key));
    drainMainContext();
    EXPECT_TRUE(m_log.lines().empty());
    EXPECT_TRUE(client.messages().empty());
    // The entry was taken out and thrown away, not left behind in the queue.
    EXPECT_EQ(g_async_queue_length(ws_app_data.send_queue), 0);
}

TEST_F(RegistryTest, WritesFromTwoThreadsKeepQueueOrder)
{
    auto& client = openClient();
    uint32_t key = newestRecord()->key;
    constexpr int perThread = 200;

    // Each text carries the position at which its entry entered the queue.
    std::mutex order;
    int next = 0;
    auto writer = [&] {
        for (int i = 0; i < perThread; ++i) {
            // Held across both taking the number and queueing the text. Otherwise one thread could
            // take 5, be overtaken by the other with 6, and the texts would arrive out of order
            // through no fault of the queue.
            std::lock_guard lock(order);
            std::string text = std::to_string(next++);
            write_to_websocket(&ws_app_data, key, text.c_str());
        }
    };
    std::thread a(writer), b(writer);
    // The main loop does not run while this thread waits here, so all 400 texts gather in the
    // queue, and a write that waited for the loop would hang.
    a.join();
    b.join();

    ASSERT_TRUE(client.waitForMessages(2 * perThread));
    for (int i = 0; i < 2 * perThread; ++i)
        ASSERT_EQ(client.messages()[i], std::to_string(i));
}

TEST_F(RegistryTest, CallerMayReuseItsTextAtOnce)
{
    auto& client = openClient();
    char text[] = "original";
    write_to_websocket(&ws_app_data, newestRecord()->key, text);
    // Changed before the main loop has run, so the client gets "original" only if the call made
    // its own copy.
    text[0] = 'X';
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.messages()[0], "original");
}

TEST_F(RegistryTest, ShutdownWithWritesPendingSendsNothing)
{
    auto& client = openClient();
    openClient();
    uint32_t key = newestRecord()->key;
    for (const char* text : {"one", "two", "three"})
        write_to_websocket(&ws_app_data, key, text);

    websocket_close(nullptr);
    EXPECT_EQ(ws_app_data.send_queue, nullptr);
    drainMainContext();
    // One line for each of the three writes: their idle runs outlive the queue, find it gone and
    // must cope with the null pointer.
    EXPECT_EQ(m_log.count("Empty send queue, ignore write.", G_LOG_LEVEL_INFO), 3);
    EXPECT_TRUE(client.waitForClosed());
    EXPECT_TRUE(client.messages().empty());

    // A write after the close is dropped and its idle run says so.
    m_log.clear();
    write_to_websocket(&ws_app_data, key, "after close");
    drainMainContext();
    EXPECT_EQ(m_log.count("Empty send queue, ignore write."), 1);
}

} // namespace
