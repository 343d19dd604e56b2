// The client object without a peer: creation, the setters and getters, the close of a client
// that is not connected, the connect call on a busy client, and the hand-built upgrade request.
#include "wsclient_fixture.h"

using namespace qoru::test;

namespace {

using ClientObjectTest = WsClientTest;

// The idle timeout and the reconnect delay get different values, 7 and 3, so that setup storing
// one in place of the other would show.
TEST_F(ClientObjectTest, NewClientHasTheDefaults)
{
    // The counter is shared by the whole process, so the test checks that it grows by one instead
    // of expecting a fixed number.
    int before = g_atomic_int_get(&_wsclient_cnt);
    wsclient* client = wsclient_setup("ws://127.0.0.1:1/ws", nullptr, nullptr, nullptr, nullptr, 7, 3);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(g_atomic_int_get(&_wsclient_cnt), before + 1);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
    EXPECT_EQ(client->refcount, 1);
    EXPECT_EQ(client->ssl_strict, 1);
    EXPECT_STREQ(client->ca_file, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_STREQ(client->url, "ws://127.0.0.1:1/ws");
    EXPECT_EQ(client->user, nullptr);
    EXPECT_EQ(client->password, nullptr);
    EXPECT_EQ(client->idle_timeout, 7u);
    EXPECT_EQ(client->reconnect_delay, 3u);
    // Setup only records the settings; a session first appears with a connect attempt.
    EXPECT_EQ(client->session, nullptr);
    wsclient_free(client);
}

// The caller's strings are overwritten after each call. The new text has the same length, so it
// lands in the same buffer, and a client that had kept the caller's pointer would now read a row
// of x.
TEST_F(ClientObjectTest, KeepsCopiesOfItsTexts)
{
    std::string url = "ws://127.0.0.1:1/ws", user = "operator", password = "secret";
    wsclient* client = wsclient_setup(url.c_str(), user.c_str(), password.c_str(), nullptr, nullptr, 0, 0);
    url.assign(url.size(), 'x');
    user.assign(user.size(), 'x');
    password.assign(password.size(), 'x');
    EXPECT_STREQ(client->url, "ws://127.0.0.1:1/ws");
    EXPECT_STREQ(client->user, "operator");
    EXPECT_STREQ(client->password, "secret");

    std::string caFile = "/tmp/ca.pem";
    wsclient_set_cert_validation(client, 1, caFile.c_str());
    caFile.assign(caFile.size(), 'x');
    EXPECT_STREQ(client->ca_file, "/tmp/ca.pem");
    EXPECT_EQ(client->ssl_strict, 1);

    // A null CA file clears the path set before; it does not bring back the system bundle that
    // setup chose.
    wsclient_set_cert_validation(client, 0, nullptr);
    EXPECT_EQ(client->ca_file, nullptr);
    EXPECT_EQ(client->ssl_strict, 0);
    wsclient_free(client);
}

// libsoup numbers its three states 1 to 3, so 0 and 4 are the nearest values outside them. -1 and
// 1000 would expose a name lookup that doesn't check its range.
TEST(SoupConnectionStateStr, NamesTheLibsoupStates)
{
    const std::pair<int, const char*> cases[] = {
        {SOUP_WEBSOCKET_STATE_OPEN, "OPEN"},
        {SOUP_WEBSOCKET_STATE_CLOSING, "CLOSING"},
        {SOUP_WEBSOCKET_STATE_CLOSED, "CLOSED"},
        {0, "?"},
        {4, "?"},
        {-1, "?"},
        {1000, "?"},
    };
    for (const auto& [state, name] : cases) {
        SCOPED_TRACE(state);
        EXPECT_STREQ(soup_connection_state_str(state), name);
    }
}

// The getter hands the error over: the caller frees it and the client forgets it. If the client
// kept its pointer, the second call would return freed memory instead of null.
TEST_F(ClientObjectTest, ConnectionErrorIsTakenOnce)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws");
    EXPECT_EQ(wsclient_get_connection_error(recorder.client()), nullptr);
    recorder.client()->error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "refused");
    GError* error = wsclient_get_connection_error(recorder.client());
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "refused");
    g_error_free(error);
    EXPECT_EQ(wsclient_get_connection_error(recorder.client()), nullptr);
}

// The state is written by hand while no connection exists, so the answer can come from the state
// alone.
TEST_F(ClientObjectTest, IsConnectedWithoutConnectionOnlyWhenConnected)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws");
    wsclient* client = recorder.client();
    const std::pair<int, int> cases[] = {
        {WSCLIENT_STATE_DISCONNECTED, 0},
        {WSCLIENT_STATE_CONNECTING, 0},
        {WSCLIENT_STATE_CONNECTED, 1},
        {WSCLIENT_STATE_CLOSING, 0},
    };
    for (const auto& [state, connected] : cases) {
        SCOPED_TRACE(state);
        client->state = state;
        EXPECT_EQ(wsclient_is_connected(client), connected);
    }
    client->state = WSCLIENT_STATE_DISCONNECTED;
    // Nothing to send on: nothing happens.
    wsclient_send(client, "lost");
}

// The close call itself only takes a reference and queues the work; the main loop then runs it and
// drops that reference, so the count goes from 1 to 2 and back to 1. The recorder's own reference
// keeps the client readable throughout.
TEST_F(ClientObjectTest, CloseOfAnIdleClientRunsOnceAndLetsGo)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws");
    wsclient* client = recorder.client();
    wsclient_close(client);
    EXPECT_EQ(client->refcount, 2); // the queued close holds one
    EXPECT_TRUE(runUntil([&] { return client->refcount == 1; }));
    EXPECT_EQ(client->close_requests, 1);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
    EXPECT_TRUE(recorder.events().empty());
}

// This waits on the count of live clients, not on the refcount, because the client's memory can't
// be read once the last reference is gone.
TEST_F(ClientObjectTest, FreeOfAnUnconnectedClientDestroysIt)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws", 5, 5, "u", "p");
    EXPECT_EQ(liveClients(), 1);
    recorder.free();
    EXPECT_EQ(liveClients(), 1); // the queued close still holds it
    EXPECT_TRUE(runUntil([&] { return liveClients() == 0; }));
    EXPECT_TRUE(recorder.events().empty());
}

// A connect call on a client that is connecting or connected is a no-op that reports success.
TEST_F(ClientObjectTest, ConnectOnABusyClientChangesNothing)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws", 5, 5);
    wsclient* client = recorder.client();
    for (int state : {WSCLIENT_STATE_CONNECTING, WSCLIENT_STATE_CONNECTED}) {
        SCOPED_TRACE(state);
        client->state = state;
        // 4 is only a marker: a connect call that went ahead and reset the count would change it.
        client->close_requests = 4;
        EXPECT_EQ(wsclient_connect(client), 1);
        EXPECT_EQ(client->state, state);
        EXPECT_EQ(client->session, nullptr);
        EXPECT_EQ(client->close_requests, 4);
        EXPECT_EQ(client->reconnect_timer, 0u);
        EXPECT_EQ(client->refcount, 1);
    }
    // No session stands behind the states set by hand, so the client is put back to idle before
    // the recorder lets it go.
    client->state = WSCLIENT_STATE_DISCONNECTED;
    client->close_requests = 0;
}

// The failure is known inside the connect call, so it is reported by the return value 0 and not by
// an event.
TEST_F(ClientObjectTest, AnAddressLibsoupCannotParseFailsAtOnce)
{
    // Delay 0 ends with no timer and the session still in place; delay 2 ends with a timer armed
    // and the session gone.
    for (uint32_t delay : {0u, 2u}) {
        SCOPED_TRACE(delay);
        m_printed.clear();
        ClientRecorder recorder("no address at all", 0, delay);
        wsclient* client = recorder.client();
        EXPECT_EQ(recorder.connect(), 0);
        EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
        EXPECT_EQ(m_printed.count("Failed to create message to no address at all\n"), 1);
        // With a delay the attempt is retried later, without the session it made.
        EXPECT_EQ(client->reconnect_timer != 0, delay != 0);
        EXPECT_EQ(client->session == nullptr, delay != 0);
        EXPECT_TRUE(recorder.events().empty());
    }
}

// Writes the headers in the order the iterator yields them, so a comparison with the built request
// also checks their order.
std::string headerLines(SoupMessageHeaders* headers)
{
    std::string lines;
    SoupMessageHeadersIter iter;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &name, &value))
        lines += std::string(name) + ": " + value + "\r\n";
    return lines;
}

TEST_F(ClientObjectTest, UpgradeRequestHoldsEveryHeaderAndEndsWithAnEmptyLine)
{
    ClientRecorder recorder("unix:/nowhere:/ws");
    wsclient* client = recorder.client();
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST);
    soup_message_headers_append(headers, "Upgrade", "websocket");
    soup_message_headers_append(headers, "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");

    // The builder is called directly, so a colon in the path must come through unchanged. The
    // 2000-byte path checks that the buffer grows with the request, and reusing one client checks
    // that each build replaces the last.
    const std::string longPath = "/" + std::string(2000, 'p');
    for (const std::string& path : {std::string("/ws"), std::string("/a:b"), longPath}) {
        SCOPED_TRACE(path.size());
        qoru::wsc::buildUpgradeRequest(client, path.c_str(), headers);
        std::string expected = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        // handshake_len leaves out the empty line at the end. For "/ws" the request is 102 bytes,
        // so the length is 100, the last CRLF sits at 100 and 101, and the terminating zero at
        // 102. This must hold before the reads below, which rely on that length.
        ASSERT_EQ(size_t(client->handshake_len) + 2, expected.size());
        EXPECT_EQ(std::string(client->handshake, client->handshake_len + 2), expected);
        EXPECT_EQ(client->handshake[client->handshake_len + 2], '\0');
    }

    // The headers libsoup prepares for an upgrade, in the order it keeps them.
    qoru::GRef<SoupMessage> msg = qoru::adoptGRef(soup_message_new("GET", "ws://127.0.0.1/"));
    // libsoup puts a random key into each handshake, so the expected text is read back from the
    // message and can't be a constant.
    soup_websocket_client_prepare_handshake(msg.get(), nullptr, nullptr);
    qoru::wsc::buildUpgradeRequest(client, "/ws", msg->request_headers);
    EXPECT_EQ(std::string(client->handshake, client->handshake_len + 2),
              "GET /ws HTTP/1.1\r\nHost: localhost\r\n" + headerLines(msg->request_headers) + "\r\n");
    soup_message_headers_free(headers);
}

} // namespace
