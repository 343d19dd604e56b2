// A real WebSocket client for tests: a libsoup session on the default main context that connects
// to a URL (ws, wss) or a Unix socket and records every message it receives.
#pragma once

#include "glib_ptr.h"

#include <libsoup/soup.h>

#include <string>
#include <vector>

namespace qoru::test {

class WsTestClient {
public:
    WsTestClient() = default;
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Connects and waits (main loop, with a deadline) for the outcome; returns whether the
    // connection is open. `unixSocket` non-empty: connect through that socket, `url` then gives
    // only the request path. `caFile` non-empty: trust that certificate for wss.
    bool connect(const std::string& url, const std::string& unixSocket = {}, const std::string& caFile = {});

    void send(const std::string& text);
    void sendBinary(const std::string& bytes);
    // Starts the closing handshake.
    void close();

    // Waits until `count` messages have arrived in all.
    bool waitForMessages(size_t count, int timeoutMs = 5000);
    bool waitForClosed(int timeoutMs = 5000);

    const std::vector<std::string>& messages() const { return m_messages; }
    bool closed() const { return m_closed; }
    std::string error() const { return m_error; }
    SoupWebsocketConnection* connection() const { return m_connection.get(); }

private:
    bool connectUnix(const std::string& socketPath, const std::string& requestPath);
    static void onConnected(GObject* source, GAsyncResult* result, gpointer self);
    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self);
    static void onClosed(SoupWebsocketConnection*, gpointer self);

    GRef<SoupSession> m_session;
    GRef<SoupWebsocketConnection> m_connection;
    std::vector<std::string> m_messages;
    std::string m_error;
    bool m_done = false;
    bool m_closed = false;
};

} // namespace qoru::test
