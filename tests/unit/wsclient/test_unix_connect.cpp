// The Unix-socket path against a server written in the test: the exact upgrade request, response
// heads in one piece, in pieces and followed by a frame, heads the handshake check must refuse,
// reads that fail, and the connection that follows.
#include "unix_script_server.h"
#include "wsclient_fixture.h"

#include <optional>

using namespace qoru::test;
using Script = UnixScriptServer::Script;
using Ending = UnixScriptServer::Ending;

namespace {

using UnixConnectTest = WsClientTest;

std::string unixUrl(const UnixScriptServer& server, const std::string& requestPath = "/ws")
{
    return "unix:" + server.path() + ":" + requestPath;
}

// Starts an attempt and runs the main loop until it has ended: the attempt reports its outcome
// through the callback, as on the session path. The state it ended in, or -1.
int connectAndWait(ClientRecorder& recorder)
{
    if (recorder.connect() != 1 || !runUntil([&] { return !recorder.events().empty(); }))
        return -1;
    return recorder.events().front().state;
}

// The request the client must write for `requestPath`: the headers libsoup prepares for an
// upgrade, in its order, with the key the client sent.
std::string expectedRequest(const std::string& requestPath, const std::string& written)
{
    qoru::GRef<SoupMessage> reference = qoru::adoptGRef(soup_message_new("GET", "ws://127.0.0.1/"));
    soup_websocket_client_prepare_handshake(reference.get(), nullptr, nullptr);
    std::string request = "GET " + requestPath + " HTTP/1.1\r\nHost: localhost\r\n";
    SoupMessageHeadersIter iter;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&iter, reference->request_headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string line = std::string(name) + ": ";
        if (g_ascii_strcasecmp(name, "Sec-WebSocket-Key") == 0) {
            size_t at = written.find(line);
            line += at == std::string::npos ? "" : written.substr(at + line.size(), 24);
        } else {
            line += value;
        }
        request += line + "\r\n";
    }
    return request + "\r\n";
}

TEST_F(UnixConnectTest, WritesTheUpgradeRequestForTheRequestPath)
{
    const std::string paths[] = {"/ws", "/a:b:c", "/" + std::string(3000, 'p') + "?q=1"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.substr(0, 20));
        TempDir dir;
        UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
        ClientRecorder recorder(unixUrl(server, path));
        ASSERT_EQ(connectAndWait(recorder), WSCLIENT_STATE_CONNECTED);
        std::string written = server.request();
        EXPECT_EQ(written, expectedRequest(path, written));
        EXPECT_EQ(recorder.client()->handshake, nullptr); // freed once written
        EXPECT_EQ(recorder.client()->handshake_len, 0);
    }
}

TEST_F(UnixConnectTest, ResponseHeads)
{
    const std::string head = UnixScriptServer::upgradeHead();
    struct Case {
        const char* description;
        Script script;
        bool connects;
        std::vector<std::string> messages; // what the client then receives
    };
    const Case cases[] = {
        {"in one piece", {{head}}, true, {}},
        {"in several pieces",
         {{"HTTP/1.1 101 Swi", "tching Protocols\r\nUpgrade: websocket\r\nConn",
           "ection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n", "\r\n"}},
         true,
         {}},
        {"the empty line cut after its CR", {{head.substr(0, head.size() - 1), "\n"}}, true, {}},
        {"a frame right after the head",
         {{head + textFrame("first") + textFrame("second")}},
         true,
         {"first", "second"}},
        {"a frame in the piece that ends the head",
         {{head.substr(0, 20), head.substr(20) + textFrame("first")}},
         true,
         {"first"}},
        {"bare LF lines",
         {{"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Accept: {accept}\n\n"}},
         true,
         {}},
        {"no second space in the status line",
         {{"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: {accept}\r\n\r\n"}},
         false,
         {}},
        {"no upgrade", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}, false, {}},
        {"a wrong accept value",
         {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"}},
         false,
         {}},
        {"a head longer than the limit",
         {{"HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(1100, 'x') + "\r\n" + head.substr(34)}},
         false,
         {}},
        {"the end of the stream before the empty line", {{head.substr(0, 40)}, Ending::CloseAfterRead}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_printed.clear();
        TempDir dir;
        UnixScriptServer server(dir, c.script);
        ClientRecorder recorder(unixUrl(server));
        wsclient* client = recorder.client();

        EXPECT_EQ(connectAndWait(recorder), c.connects ? WSCLIENT_STATE_CONNECTED : WSCLIENT_STATE_DISCONNECTED);
        if (!c.connects) {
            EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
            ASSERT_EQ(recorder.events().size(), 1u);
            EXPECT_EQ(recorder.events()[0].error, "The WebSocket connection over the Unix socket failed");
            EXPECT_EQ(client->connection, nullptr);
            EXPECT_EQ(m_printed.countStartingWith("Handshake error: "), 1);
            EXPECT_EQ(m_printed.count("websocket connection client fail!\n"), 1);
            EXPECT_EQ(m_printed.count("Failed to create client to " + server.path() + " /ws\n"), 1);
            continue;
        }
        ASSERT_EQ(recorder.events().size(), 1u);
        EXPECT_EQ(recorder.events()[0].state, WSCLIENT_STATE_CONNECTED);
        EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTED);
        EXPECT_TRUE(m_printed.texts().empty());
        if (!c.messages.empty()) {
            ASSERT_TRUE(recorder.waitForMessages(c.messages.size()));
            EXPECT_EQ(recorder.messages(), c.messages);
        }
        // The connection works both ways.
        wsclient_send(client, "ping");
        ASSERT_TRUE(runUntil([&] { return server.texts().size() == 1; }));
        EXPECT_EQ(server.texts()[0], "ping");
    }
}

// A read that fails is tried again; here the failure (the server left with the request unread)
// is followed by the end of the stream, which ends the attempt.
TEST_F(UnixConnectTest, AFailedReadIsRetriedUntilTheStreamEnds)
{
    TempDir dir;
    UnixScriptServer server(dir, {{}, Ending::ResetUnread});
    ClientRecorder recorder(unixUrl(server), 0, 1);
    wsclient* client = recorder.client();
    EXPECT_EQ(connectAndWait(recorder), WSCLIENT_STATE_DISCONNECTED);
    EXPECT_EQ(m_printed.countStartingWith("Failed to read headers: rlen -1 "), 1);
    EXPECT_EQ(m_printed.countStartingWith("Handshake error: "), 1);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
    EXPECT_NE(client->reconnect_timer, 0u); // the next attempt is due
    EXPECT_EQ(client->session, nullptr);
    EXPECT_EQ(recorder.events().size(), 1u);
}

// A CR, LF or NUL in the address would end the request line early and let the address write
// headers of its own: such an address is refused before anything is sent, on both paths.
TEST_F(UnixConnectTest, AnAddressWithALineBreakIsRefused)
{
    TempDir dir;
    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
    const std::string cases[] = {
        "unix:" + server.path() + ":/ws\r\nX-Injected: 1",
        "unix:" + server.path() + ":/ws\nX-Injected: 1",
        "ws://127.0.0.1:1/ws\r\nX-Injected: 1",
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        m_printed.clear();
        ClientRecorder recorder(url);
        EXPECT_EQ(recorder.connect(), 0);
        EXPECT_EQ(wsclient_state(recorder.client()), WSCLIENT_STATE_DISCONNECTED);
        qoru::GUniqueOut<GError> error;
        error.out() = wsclient_get_connection_error(recorder.client());
        ASSERT_TRUE(error);
        EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
        EXPECT_EQ(m_printed.countStartingWith("Refusing to connect to "), 1);
        EXPECT_TRUE(recorder.events().empty());
    }
    drainMainContext();
    EXPECT_TRUE(server.request().empty());
}

TEST_F(UnixConnectTest, NothingListening)
{
    TempDir dir;
    std::string path = dir.file("nobody.sock");
    for (uint32_t delay : {0u, 3u}) {
        SCOPED_TRACE(delay);
        m_printed.clear();
        ClientRecorder recorder("unix:" + path + ":/ws", 0, delay);
        EXPECT_EQ(recorder.connect(), 0);
        EXPECT_EQ(wsclient_state(recorder.client()), WSCLIENT_STATE_DISCONNECTED);
        ASSERT_EQ(m_printed.texts().size(), 1u);
        EXPECT_EQ(m_printed.countStartingWith("Connection to " + path + " failed: "), 1);
        EXPECT_EQ(recorder.client()->reconnect_timer != 0, delay != 0);
        EXPECT_TRUE(recorder.events().empty());
        // No callback comes, so the host asks for the reason.
        qoru::GUniqueOut<GError> error;
        error.out() = wsclient_get_connection_error(recorder.client());
        ASSERT_TRUE(error);
        EXPECT_TRUE(g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
        EXPECT_EQ(std::string(error->message), "Connection to " + path + " failed: No such file or directory");
    }
}

// What ended a connection is the host's to take: the fault of a server's frame, or nothing for a
// close the server sent.
TEST_F(UnixConnectTest, TheFaultThatEndedAConnectionIsItsError)
{
    struct Case {
        const char* description;
        std::string frames;
        bool fault;
        int code; // of the error, in SOUP_WEBSOCKET_ERROR
    };
    const Case cases[] = {
        {"a text that is not valid UTF-8", "\x81\x02\xff\xfe", true, SOUP_WEBSOCKET_CLOSE_BAD_DATA},
        {"a server's close", "\x88\x02\x03\xe8", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        TempDir dir;
        UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead(), c.frames}});
        ClientRecorder recorder(unixUrl(server));
        recorder.takeErrors = false;
        qoru::GUniqueOut<GError> error;
        recorder.onEvent = [&](ClientRecorder& r, const ClientEvent& e) {
            if (!e.isMessage && e.state == WSCLIENT_STATE_DISCONNECTED)
                error.out() = wsclient_get_connection_error(r.client());
        };
        ASSERT_EQ(connectAndWait(recorder), WSCLIENT_STATE_CONNECTED);
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        EXPECT_EQ(bool(error), c.fault);
        EXPECT_EQ(recorder.client()->error, nullptr); // taken, or gone with the callback
        if (error) {
            EXPECT_TRUE(g_error_matches(error.get(), SOUP_WEBSOCKET_ERROR, c.code)) << error->message;
        }
    }
}

// Traffic keeps the connection up past the idle time-out (the socket's handshake time-out does
// not carry over to the connection); silence then closes it with normal closure.
TEST_F(UnixConnectTest, IdleTimeoutClosesASilentConnectionNormally)
{
    TempDir dir;
    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
    ClientRecorder recorder(unixUrl(server), 2, 1);
    wsclient* client = recorder.client();
    ASSERT_EQ(connectAndWait(recorder), WSCLIENT_STATE_CONNECTED);
    EXPECT_NE(client->idle_timer, 0u);

    for (int i = 0; i < 6; ++i) {
        gint64 due = g_get_monotonic_time() + 500 * 1000;
        runUntil([&] { return g_get_monotonic_time() >= due; }, 1000);
        ASSERT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTED) << "message " << i;
        server.sendText("tick");
        ASSERT_TRUE(recorder.waitForMessages(size_t(i + 1)));
    }
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_EQ(server.closeCode(), SOUP_WEBSOCKET_CLOSE_NORMAL);
    EXPECT_EQ(recorder.events().size(), 8u); // connected, six messages, disconnected
    EXPECT_EQ(client->reconnect_timer, 0u);  // an idle time-out is a close the client asked for
}

TEST_F(UnixConnectTest, ServerCloseEndsTheConnection)
{
    TempDir dir;
    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead() + "\x88\x02\x03\xe8"}});
    ClientRecorder recorder(unixUrl(server));
    ASSERT_EQ(connectAndWait(recorder), WSCLIENT_STATE_CONNECTED);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_EQ(recorder.events().size(), 2u);
    EXPECT_EQ(recorder.client()->reconnect_timer, 0u);
}

TEST_F(UnixConnectTest, FreeWhileConnected)
{
    TempDir dir;
    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
    ClientRecorder recorder(unixUrl(server), 30, 1);
    ASSERT_EQ(connectAndWait(recorder), WSCLIENT_STATE_CONNECTED);
    recorder.free();
    ASSERT_TRUE(runUntil([&] { return liveClients() == 0; }));
    EXPECT_TRUE(runUntil([&] { return server.ended(); }));
    EXPECT_EQ(recorder.events().size(), 1u); // the connected call only
}

// Texts sent while the attempt is pending wait for the connection and arrive in the order of the
// calls, ahead of one sent from the connected callback; an attempt that fails takes its texts
// with it, so that nothing of it reaches a later connection.
TEST_F(UnixConnectTest, TextsSentWhileConnectingAreSentOnceConnected)
{
    TempDir dir;
    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
    ClientRecorder recorder(unixUrl(server));
    recorder.onEvent = [](ClientRecorder& r, const ClientEvent& e) {
        if (!e.isMessage && e.state == WSCLIENT_STATE_CONNECTED)
            wsclient_send(r.client(), "third");
    };
    ASSERT_EQ(recorder.connect(), 1);
    ASSERT_EQ(wsclient_state(recorder.client()), WSCLIENT_STATE_CONNECTING);
    wsclient_send(recorder.client(), "first");
    wsclient_send(recorder.client(), "second");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    ASSERT_TRUE(runUntil([&] { return server.texts().size() >= 3; }));
    EXPECT_EQ(server.texts(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(UnixConnectTest, AFailedAttemptDropsTheTextsItQueued)
{
    TempDir dir;
    std::optional<UnixScriptServer> refusing(std::in_place, dir, Script{{}, Ending::CloseAfterRead});
    ClientRecorder recorder(unixUrl(*refusing));
    ASSERT_EQ(recorder.connect(), 1);
    wsclient_send(recorder.client(), "lost");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    refusing.reset();
    unlink(dir.file("script.sock").c_str());

    UnixScriptServer server(dir, {{UnixScriptServer::upgradeHead()}});
    ASSERT_EQ(recorder.connect(), 1);
    wsclient_send(recorder.client(), "kept");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    ASSERT_TRUE(runUntil([&] { return !server.texts().empty(); }));
    EXPECT_EQ(server.texts(), std::vector<std::string>{"kept"});
}

} // namespace
