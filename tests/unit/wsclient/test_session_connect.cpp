// The session path against an in-process libsoup WebSocket server: connecting, messages in both
// directions, closing from either side, the idle time-out, reconnection after a failed attempt and
// after a lost connection, and freeing the client in every phase of its life.
#include "wsclient_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

using namespace qoru::test;

namespace {

// A loopback port on which nothing listens (taken from the system, then let go).
guint unusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

std::string urlOfPort(guint port)
{
    return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

int countReconnectLines(const LogCapture& log, wsclient* client)
{
    qoru::GUnique<char> line(g_strdup_printf("wsc_reconnect: %p", static_cast<void*>(client)));
    return log.count(line.get(), G_LOG_LEVEL_DEBUG);
}

using SessionTest = WsClientTest;

TEST_F(SessionTest, ConnectsExchangesMessagesAndClosesWithNormalClosure)
{
    SoupPeer peer;
    ASSERT_TRUE(peer.listening());
    ClientRecorder recorder(peer.url());
    wsclient* client = recorder.client();

    EXPECT_EQ(recorder.connect(), 1);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTING);
    EXPECT_TRUE(recorder.events().empty()); // the outcome comes later, from the main loop
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    EXPECT_EQ(wsclient_is_connected(client), 1);
    EXPECT_EQ(recorder.events().front().error, "");
    ASSERT_TRUE(peer.waitForConnections(1));

    peer.send(0, "first");
    peer.send(0, "");
    peer.send(0, "{\"jsonrpc\":\"2.0\",\"method\":\"notify\"}");
    ASSERT_TRUE(recorder.waitForMessages(3));
    EXPECT_EQ(recorder.messages(),
              (std::vector<std::string>{"first", "", "{\"jsonrpc\":\"2.0\",\"method\":\"notify\"}"}));

    wsclient_send(client, "from client");
    ASSERT_TRUE(runUntil([&] { return peer.at(0).received.size() == 1; }));
    EXPECT_EQ(peer.at(0).received[0], "from client");

    wsclient_close(client);
    ASSERT_TRUE(runUntil([&] { return wsclient_state(client) == WSCLIENT_STATE_CLOSING; }));
    EXPECT_EQ(client->close_requests, 1);
    wsclient_close(client); // a second close in that time closes nothing more
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    ASSERT_TRUE(peer.waitForClosed(0));
    EXPECT_EQ(peer.at(0).closeCode, SOUP_WEBSOCKET_CLOSE_NORMAL);
    EXPECT_EQ(wsclient_is_connected(client), 0);
    ASSERT_TRUE(runUntil([&] { return client->refcount == 1; })); // both queued closes are done
    EXPECT_EQ(client->close_requests, 2);                         // each queued close ran the close step once
    EXPECT_EQ(recorder.stateChanges(WSCLIENT_STATE_DISCONNECTED), 1);
    EXPECT_EQ(recorder.events().size(), 5u);
    EXPECT_EQ(peer.count(), 1u);
}

// The session path queues what is sent while connecting as the Unix-socket path does.
TEST_F(SessionTest, TextsSentWhileConnectingAreSentOnceConnected)
{
    SoupPeer peer;
    ASSERT_TRUE(peer.listening());
    ClientRecorder recorder(peer.url());
    ASSERT_EQ(recorder.connect(), 1);
    wsclient_send(recorder.client(), "first");
    wsclient_send(recorder.client(), "second");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    wsclient_send(recorder.client(), "third");
    ASSERT_TRUE(peer.waitForConnections(1));
    ASSERT_TRUE(runUntil([&] { return peer.at(0).received.size() >= 3; }));
    EXPECT_EQ(peer.at(0).received, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(SessionTest, ConnectWhileConnectingOrConnectedStartsNothing)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    wsclient* client = recorder.client();
    ASSERT_EQ(recorder.connect(), 1);
    SoupSession* session = client->session;
    EXPECT_EQ(recorder.connect(), 1);
    EXPECT_EQ(client->session, session);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    EXPECT_EQ(recorder.connect(), 1);
    EXPECT_EQ(client->session, session);
    EXPECT_EQ(client->close_requests, 0);
    // The completion is past: a connecting client with an open connection counts as connected.
    client->state = WSCLIENT_STATE_CONNECTING;
    EXPECT_EQ(wsclient_is_connected(client), 1);
    client->state = WSCLIENT_STATE_CONNECTED;
    EXPECT_EQ(peer.count(), 1u);
}

TEST_F(SessionTest, BinaryMessagesAreIgnoredAndTheConnectionStaysOpen)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.sendBinary(0, std::string("\x00\x01\x02", 3));
    peer.send(0, "after");
    ASSERT_TRUE(recorder.waitForMessages(1));
    EXPECT_EQ(recorder.messages(), std::vector<std::string>{"after"});
    EXPECT_EQ(m_log.countContaining("wsc ignoring binary message of 3 bytes"), 1);
    EXPECT_EQ(wsclient_state(recorder.client()), WSCLIENT_STATE_CONNECTED);
}

// A server that closes, cleanly or not, leaves a client without a reconnection delay
// disconnected; one with a delay comes back by itself.
TEST_F(SessionTest, ConnectionEndedByTheServer)
{
    struct Case {
        const char* description;
        bool drop;
        uint32_t reconnectDelay;
    };
    const Case cases[] = {
        {"closing handshake, no delay", false, 0},
        {"dropped, no delay", true, 0},
        {"closing handshake, delay", false, 1},
        {"dropped, delay", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SoupPeer peer;
        ClientRecorder recorder(peer.url(), 0, c.reconnectDelay);
        wsclient* client = recorder.client();
        recorder.connect();
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
        ASSERT_TRUE(peer.waitForConnections(1));

        if (c.drop) {
            peer.drop(0);
        } else {
            peer.close(0);
            ASSERT_TRUE(runUntil([&] { return wsclient_state(client) == WSCLIENT_STATE_CLOSING; }));
        }
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        EXPECT_EQ(client->reconnect_timer != 0, c.reconnectDelay != 0);
        if (!c.reconnectDelay)
            continue;
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED, 2, 5000));
        EXPECT_EQ(peer.count(), 2u);
        EXPECT_EQ(countReconnectLines(m_log, client), 1);
    }
}

// Closes the client asked for are not undone by the reconnection delay.
TEST_F(SessionTest, NoReconnectionAfterARequestedClose)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url(), 0, 1);
    wsclient* client = recorder.client();
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    wsclient_close(client);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_EQ(client->reconnect_timer, 0u);
    ASSERT_TRUE(runUntil([&] { return client->refcount == 1; }));
}

TEST_F(SessionTest, FailedAttemptsAreRetriedUntilTheServerComesUp)
{
    guint port = unusedPort();
    ClientRecorder recorder(urlOfPort(port), 0, 1);
    wsclient* client = recorder.client();

    EXPECT_EQ(recorder.connect(), 1); // started; the failure comes later
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_NE(recorder.events()[0].error, ""); // taken during the callback
    EXPECT_NE(client->reconnect_timer, 0u);
    EXPECT_EQ(client->session, nullptr);
    EXPECT_EQ(countReconnectLines(m_log, client), 0);

    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED, 2, 5000));
    EXPECT_EQ(countReconnectLines(m_log, client), 1);

    SoupPeer peer(port);
    ASSERT_TRUE(peer.listening());
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED, 1, 5000));
    EXPECT_EQ(client->reconnect_timer, 0u);
    EXPECT_EQ(m_printed.countStartingWith("Got error: "), 0);
}

TEST_F(SessionTest, AnErrorNobodyTakesIsPrinted)
{
    ClientRecorder recorder(urlOfPort(unusedPort()));
    recorder.takeErrors = false;
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_EQ(m_printed.countStartingWith("Got error: "), 1);
    EXPECT_EQ(recorder.client()->error, nullptr);
    EXPECT_EQ(recorder.client()->reconnect_timer, 0u);
    EXPECT_EQ(recorder.events().size(), 1u);
}

// The idle time-out comes a full period after the last message, closes with normal closure and
// starts no new attempt, reconnection delay or not.
TEST_F(SessionTest, IdleTimeoutRestartsOnEachMessageAndCloses)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url(), 2, 1);
    wsclient* client = recorder.client();
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    ASSERT_TRUE(peer.waitForConnections(1));
    EXPECT_NE(client->idle_timer, 0u);

    // Three messages a quarter of the period apart: each comes well before the timer expires.
    gint64 lastMessage = 0;
    for (int i = 0; i < 3; ++i) {
        gint64 due = g_get_monotonic_time() + 500 * 1000;
        runUntil([&] { return g_get_monotonic_time() >= due; }, 1000);
        ASSERT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTED) << "message " << i;
        peer.send(0, "tick");
        ASSERT_TRUE(recorder.waitForMessages(size_t(i + 1)));
        lastMessage = g_get_monotonic_time();
    }

    ASSERT_TRUE(peer.waitForClosed(0, 5000));
    EXPECT_EQ(peer.at(0).closeCode, SOUP_WEBSOCKET_CLOSE_NORMAL);
    // A GLib timer of N seconds fires no earlier than a quarter of a second before N seconds.
    EXPECT_GE(peer.at(0).closedAt - lastMessage, 1700 * 1000);
    qoru::GUnique<char> line(g_strdup_printf("wsc idle timeout: %p", static_cast<void*>(client)));
    EXPECT_EQ(m_log.count(line.get(), G_LOG_LEVEL_DEBUG), 1);

    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_EQ(recorder.stateChanges(WSCLIENT_STATE_DISCONNECTED), 1);
    EXPECT_EQ(client->idle_timer, 0u);
    EXPECT_EQ(client->reconnect_timer, 0u);
    EXPECT_EQ(client->refcount, 1);
}

TEST_F(SessionTest, WithoutIdleTimeoutNoIdleTimerExists)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    ASSERT_TRUE(peer.waitForConnections(1));
    EXPECT_EQ(recorder.client()->idle_timer, 0u);
    peer.send(0, "tick");
    ASSERT_TRUE(recorder.waitForMessages(1));
    EXPECT_EQ(recorder.client()->idle_timer, 0u);
}

// Whatever phase the client is in when the host frees it, the host gets no more calls, a
// connection that is or becomes open is closed normally, and the object goes once everything
// that holds it has let go.
TEST_F(SessionTest, FreeInEveryPhase)
{
    enum class Phase { Connected, Connecting, InsideCallback, WithIdleTimer };
    struct Case {
        const char* description;
        Phase phase;
    };
    const Case cases[] = {
        {"connected", Phase::Connected},
        {"connect pending", Phase::Connecting},
        {"from the connected callback", Phase::InsideCallback},
        {"connected with an idle timer", Phase::WithIdleTimer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SoupPeer peer;
        ClientRecorder recorder(peer.url(), c.phase == Phase::WithIdleTimer ? 30 : 0, 1);
        if (c.phase == Phase::InsideCallback)
            recorder.onEvent = [](ClientRecorder& r, const ClientEvent&) { r.free(); };
        recorder.connect();
        if (c.phase == Phase::Connected || c.phase == Phase::WithIdleTimer) {
            ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
            recorder.free();
        } else if (c.phase == Phase::Connecting) {
            recorder.free();
        }

        size_t calls = c.phase == Phase::Connecting ? 0 : 1;
        ASSERT_TRUE(runUntil([&] { return liveClients() == 0; }));
        EXPECT_EQ(recorder.events().size(), calls);
        // A pending connect is cancelled: the server sees no connection, or one that ends.
        ASSERT_LE(peer.count(), 1u);
        if (c.phase != Phase::Connecting || peer.count() == 1) {
            ASSERT_TRUE(peer.waitForClosed(0));
            if (c.phase != Phase::Connecting) {
                EXPECT_EQ(peer.at(0).closeCode, SOUP_WEBSOCKET_CLOSE_NORMAL);
            }
        }
    }
}

// A close asked for while the connect is pending cancels it. The host never sees the client
// connected and gets no error: one call (disconnected), or, when the local server was quicker
// than the queued close, the late connection is closed (closing, then disconnected). Nothing is
// left armed.
TEST_F(SessionTest, CloseWhileConnectingCancelsTheAttempt)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url(), 5, 1);
    wsclient* client = recorder.client();
    recorder.connect();
    wsclient_close(client);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    ASSERT_TRUE(runUntil([&] { return client->refcount == 1; }));
    ASSERT_LE(recorder.events().size(), 2u);
    EXPECT_EQ(recorder.stateChanges(WSCLIENT_STATE_CONNECTED), 0);
    EXPECT_EQ(recorder.events().back().state, WSCLIENT_STATE_DISCONNECTED);
    for (const ClientEvent& event : recorder.events())
        EXPECT_EQ(event.error, "");
    EXPECT_EQ(m_printed.countStartingWith("Got error: "), 0);
    EXPECT_EQ(client->idle_timer, 0u);
    EXPECT_EQ(client->reconnect_timer, 0u);
    EXPECT_LE(peer.count(), 1u);
}

// A TCP listener whose connections the kernel accepts and that never answers them.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_fd, 4);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        for (int fd : m_accepted)
            close(fd);
        close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url() const { return urlOfPort(m_port); }
    // Runs the main loop until a client's connection has arrived, and takes it.
    bool acceptOne()
    {
        size_t before = m_accepted.size();
        return runUntil([&] {
            pollfd ready = {m_fd, POLLIN, 0};
            if (m_accepted.size() == before && poll(&ready, 1, 0) == 1)
                m_accepted.push_back(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
            return m_accepted.size() > before;
        });
    }

private:
    int m_fd = -1;
    guint m_port = 0;
    std::vector<int> m_accepted;
};

double processCpuSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A server that takes the connection and never answers: a close or a free during the pending
// connect ends the attempt at once, and nothing polls meanwhile (the main loop sleeps: the
// process takes almost no CPU in the second that follows); the handshake time-out ends it too,
// with idle_timeout 0.
TEST_F(SessionTest, PendingConnectToASilentServerEnds)
{
    enum class How { Close, Free, HandshakeTimeout };
    struct Case {
        const char* description;
        How how;
    };
    const Case cases[] = {
        {"wsclient_close", How::Close},
        {"wsclient_free", How::Free},
        {"the handshake time-out", How::HandshakeTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_printed.clear();
        SilentListener listener;
        ClientRecorder recorder(listener.url(), 0, 0);
        wsclient* client = recorder.client();
        if (c.how == How::HandshakeTimeout)
            wsclient_set_handshake_timeout(client, 1);
        ASSERT_EQ(recorder.connect(), 1);
        ASSERT_TRUE(listener.acceptOne());
        EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTING);

        double cpuBefore = processCpuSeconds();
        gint64 start = g_get_monotonic_time();
        if (c.how == How::Close)
            wsclient_close(client);
        if (c.how == How::Free)
            recorder.free();
        gint64 ended = 0;
        auto isOver = [&] {
            return c.how == How::Free ? liveClients() == 0 : wsclient_state(client) == WSCLIENT_STATE_DISCONNECTED;
        };
        // One second of the main loop, noting when the attempt was over.
        int limitMs = c.how == How::HandshakeTimeout ? 2000 : 1000;
        runUntil(
            [&] {
                if (!ended && isOver())
                    ended = g_get_monotonic_time();
                return g_get_monotonic_time() - start >= limitMs * 1000;
            },
            limitMs + 500);
        double cpuUsed = processCpuSeconds() - cpuBefore;

        ASSERT_NE(ended, 0) << "still " << (c.how == How::Free ? "alive" : "connecting");
        EXPECT_LT(cpuUsed, 0.2);
        if (c.how == How::Free) {
            EXPECT_TRUE(recorder.events().empty());
            continue;
        }
        ASSERT_EQ(recorder.events().size(), 1u);
        EXPECT_EQ(recorder.events()[0].state, WSCLIENT_STATE_DISCONNECTED);
        EXPECT_EQ(recorder.events()[0].error,
                  c.how == How::Close ? "" : "The WebSocket handshake took longer than 1 s");
        EXPECT_TRUE(runUntil([&] { return client->refcount == 1; }));
    }
}

// A close that ran while the connection was up leaves the client closing; a connect in that time
// starts a new attempt, which the old close must not end.
TEST_F(SessionTest, ConnectAfterACloseStaysConnected)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    wsclient* client = recorder.client();
    ASSERT_EQ(recorder.connect(), 1);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    wsclient_close(client);
    ASSERT_TRUE(runUntil([&] { return wsclient_state(client) == WSCLIENT_STATE_CLOSING; }));

    ASSERT_EQ(recorder.connect(), 1);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED, 2));
    ASSERT_TRUE(peer.waitForClosed(0));
    ASSERT_TRUE(peer.waitForConnections(2));
    // Past the old connection's end and every queued step: the new one is still up.
    ASSERT_TRUE(runUntil([&] { return client->refcount == 2; })); // the host's and the handlers'
    drainMainContext();
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTED);
    EXPECT_FALSE(peer.at(1).closed);
    wsclient_send(client, "still here");
    ASSERT_TRUE(runUntil([&] { return peer.at(1).received.size() == 1; }));
}

TEST_F(SessionTest, CompletionStepReportsAClosingConnectionOnce)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    wsclient* client = recorder.client();
    recorder.connect();
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    soup_websocket_connection_close(client->connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    wsc_ref(client); // the reference the completion gives its idle step
    wsc_on_connected_idle(client);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CLOSING);
    ASSERT_EQ(recorder.events().size(), 2u);
    EXPECT_EQ(recorder.events()[1].state, WSCLIENT_STATE_CLOSING);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
}

// An armed reconnection timer never starts an attempt after the free: the queued close removes
// it, and a timer that fires before the close ran starts nothing.
TEST_F(SessionTest, FreeWithAReconnectionTimerArmed)
{
    for (bool timerFiresFirst : {false, true}) {
        SCOPED_TRACE(timerFiresFirst);
        ClientRecorder recorder(urlOfPort(unusedPort()), 0, 1);
        wsclient* client = recorder.client();
        recorder.connect();
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        ASSERT_NE(client->reconnect_timer, 0u);

        recorder.free();
        if (timerFiresFirst) {
            // What the timer's expiry does, before the queued close gets its turn.
            g_source_remove(client->reconnect_timer);
            wsc_reconnect(client);
            EXPECT_EQ(client->session, nullptr);
            EXPECT_EQ(client->state, WSCLIENT_STATE_DISCONNECTED);
        }
        ASSERT_TRUE(runUntil([&] { return liveClients() == 0; }));
        EXPECT_EQ(recorder.events().size(), 1u);
    }
}

struct HostCompletion {
    wsclient* client = nullptr;
    SoupWebsocketConnection* connection = nullptr;
};

void onHostCompletion(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* completion = static_cast<HostCompletion*>(data);
    completion->connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
    wsc_unref(completion->client); // the pending connect's, as the exported connect step asks
}

// A host that connects with a completion of its own keeps the connection past the handshake
// time-out: the answered upgrade ends the attempt, whoever finishes it.
TEST_F(SessionTest, AHostCompletionKeepsItsConnectionPastTheHandshakeTimeout)
{
    SoupPeer peer;
    ClientRecorder recorder(peer.url());
    HostCompletion completion{recorder.client()};
    wsclient_set_handshake_timeout(recorder.client(), 1);
    ASSERT_EQ(ws_client_connect(recorder.client(), nullptr, nullptr, onHostCompletion, &completion), 1);
    ASSERT_TRUE(runUntil([&] { return completion.connection != nullptr; }));
    ASSERT_TRUE(peer.waitForConnections(1));
    gint64 past = g_get_monotonic_time() + 1500 * 1000;
    runUntil([&] { return g_get_monotonic_time() >= past || peer.at(0).closed; }, 2000);
    EXPECT_FALSE(peer.at(0).closed);
    EXPECT_EQ(soup_websocket_connection_get_state(completion.connection), SOUP_WEBSOCKET_STATE_OPEN);
    soup_websocket_connection_close(completion.connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    ASSERT_TRUE(peer.waitForClosed(0));
    g_object_unref(completion.connection);
}

} // namespace
