// Pieces of the WebSocket client's tests: a recorder for the host callback, a capture of what the
// client prints, an in-process libsoup WebSocket server, a python3-websockets peer in a child
// process, and a fixture that checks that every client object was destroyed.
#pragma once

#include <qoru/qoru.h>
#include "glib_ptr.h"
#include "test_support.h"
#include "wsclient/wsclient_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qoru::test {

// Lines printed with g_printerr while it lives.
class PrintCapture {
public:
    PrintCapture()
    {
        s_current = this;
        m_previous = g_set_printerr_handler(&PrintCapture::onPrint);
    }
    ~PrintCapture()
    {
        g_set_printerr_handler(m_previous);
        s_current = nullptr;
    }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    const std::vector<std::string>& texts() const { return m_texts; }
    int count(const std::string& text) const { return int(std::count(m_texts.begin(), m_texts.end(), text)); }
    int countStartingWith(const std::string& prefix) const
    {
        return int(std::count_if(m_texts.begin(), m_texts.end(),
                                 [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    void clear() { m_texts.clear(); }

private:
    static void onPrint(const gchar* text)
    {
        if (s_current)
            s_current->m_texts.emplace_back(text);
    }

    static inline PrintCapture* s_current = nullptr;
    GPrintFunc m_previous = nullptr;
    std::vector<std::string> m_texts;
};

// One call of the host callback: a state change (no data) or a text message.
struct ClientEvent {
    int state = -1;
    bool isMessage = false;
    std::string data;
    std::string error; // the connect error taken during a state change, if there was one
};

// Owns one client object and records every call of its callback. The client is freed with the
// recorder unless the test freed it already.
class ClientRecorder {
public:
    explicit ClientRecorder(const std::string& url, uint32_t idleTimeout = 0, uint32_t reconnectDelay = 0,
                            const char* user = nullptr, const char* password = nullptr)
    {
        m_client =
            wsclient_setup(url.c_str(), user, password, &ClientRecorder::onCall, this, idleTimeout, reconnectDelay);
    }
    ~ClientRecorder() { free(); }
    ClientRecorder(const ClientRecorder&) = delete;
    ClientRecorder& operator=(const ClientRecorder&) = delete;

    wsclient* client() const { return m_client; }
    const std::vector<ClientEvent>& events() const { return m_events; }
    // Take the connect error in the callback (otherwise the client prints and frees it).
    bool takeErrors = true;
    // Runs after each recorded call, inside the callback.
    std::function<void(ClientRecorder&, const ClientEvent&)> onEvent;

    int connect() { return wsclient_connect(m_client); }
    void free()
    {
        if (m_client)
            wsclient_free(std::exchange(m_client, nullptr));
    }

    int stateChanges(int state) const
    {
        return int(std::count_if(m_events.begin(), m_events.end(),
                                 [&](const ClientEvent& e) { return !e.isMessage && e.state == state; }));
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (const auto& e : m_events) {
            if (e.isMessage)
                texts.push_back(e.data);
        }
        return texts;
    }
    bool waitForState(int state, int count = 1, int timeoutMs = 5000)
    {
        return runUntil([&] { return stateChanges(state) >= count; }, timeoutMs);
    }
    bool waitForMessages(size_t count, int timeoutMs = 5000)
    {
        return runUntil([&] { return messages().size() >= count; }, timeoutMs);
    }

private:
    static void onCall(wsclient* client, void* self, const char* data, size_t size)
    {
        auto* recorder = static_cast<ClientRecorder*>(self);
        ClientEvent event;
        event.state = wsclient_state(client);
        event.isMessage = data != nullptr;
        if (data)
            event.data.assign(data, size);
        if (!data && recorder->takeErrors) {
            if (GError* error = wsclient_get_connection_error(client)) {
                event.error = error->message;
                g_error_free(error);
            }
        }
        recorder->m_events.push_back(event);
        if (recorder->onEvent)
            recorder->onEvent(*recorder, recorder->m_events.back());
    }

    wsclient* m_client = nullptr;
    std::vector<ClientEvent> m_events;
};

// A libsoup WebSocket server on 127.0.0.1, port chosen by the system, path "/ws". It records
// every connection with what it received and the close code the client sent.
class SoupPeer {
public:
    struct Connection {
        GRef<SoupWebsocketConnection> connection;
        std::vector<std::string> received;
        bool closed = false;
        int closeCode = -1;
        gint64 closedAt = 0; // monotonic time of "closed"
    };

    // `port` 0: any free port.
    explicit SoupPeer(guint port = 0)
    {
        m_server = adoptGRef(soup_server_new(SOUP_SERVER_SERVER_HEADER, "wsclient-test", nullptr));
        soup_server_add_websocket_handler(m_server.get(), "/ws", nullptr, nullptr, &SoupPeer::onConnection, this,
                                          nullptr);
        GUniqueOut<GError> error;
        m_listening = soup_server_listen_local(m_server.get(), port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error.out());
        if (!m_listening)
            return;
        GSList* uris = soup_server_get_uris(m_server.get());
        m_port = static_cast<SoupURI*>(uris->data)->port;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(soup_uri_free));
    }
    ~SoupPeer()
    {
        for (auto& c : m_connections) {
            g_signal_handlers_disconnect_by_data(c->connection.get(), c.get());
            if (soup_websocket_connection_get_state(c->connection.get()) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(c->connection.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        }
        soup_server_disconnect(m_server.get());
    }
    SoupPeer(const SoupPeer&) = delete;
    SoupPeer& operator=(const SoupPeer&) = delete;

    bool listening() const { return m_listening; }
    guint port() const { return m_port; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port) + "/ws"; }

    size_t count() const { return m_connections.size(); }
    Connection& at(size_t i) { return *m_connections.at(i); }
    bool waitForConnections(size_t n, int timeoutMs = 5000)
    {
        return runUntil([&] { return m_connections.size() >= n; }, timeoutMs);
    }
    bool waitForClosed(size_t i, int timeoutMs = 5000)
    {
        return runUntil([&] { return m_connections.size() > i && m_connections[i]->closed; }, timeoutMs);
    }
    void send(size_t i, const std::string& text)
    {
        soup_websocket_connection_send_text(at(i).connection.get(), text.c_str());
    }
    void sendBinary(size_t i, const std::string& bytes)
    {
        soup_websocket_connection_send_binary(at(i).connection.get(), bytes.data(), bytes.size());
    }
    void close(size_t i, gushort code = SOUP_WEBSOCKET_CLOSE_NORMAL)
    {
        soup_websocket_connection_close(at(i).connection.get(), code, nullptr);
    }
    // Ends the connection without a closing handshake, as a crashed server or a lost network.
    void drop(size_t i)
    {
        g_io_stream_close(soup_websocket_connection_get_io_stream(at(i).connection.get()), nullptr, nullptr);
    }

private:
    static void onConnection(SoupServer*, SoupWebsocketConnection* connection, const char*, SoupClientContext*,
                             gpointer self)
    {
        auto* peer = static_cast<SoupPeer*>(self);
        auto record = std::make_unique<Connection>();
        record->connection = GRef<SoupWebsocketConnection>(connection);
        g_signal_connect(connection, "message", G_CALLBACK(&SoupPeer::onMessage), record.get());
        g_signal_connect(connection, "closed", G_CALLBACK(&SoupPeer::onClosed), record.get());
        peer->m_connections.push_back(std::move(record));
    }
    static void onMessage(SoupWebsocketConnection*, gint, GBytes* message, gpointer record)
    {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
        static_cast<Connection*>(record)->received.emplace_back(data ? data : "", size);
    }
    static void onClosed(SoupWebsocketConnection* connection, gpointer record)
    {
        auto* c = static_cast<Connection*>(record);
        c->closed = true;
        c->closeCode = soup_websocket_connection_get_close_code(connection);
        c->closedAt = g_get_monotonic_time();
    }

    GRef<SoupServer> m_server;
    bool m_listening = false;
    guint m_port = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// tests/peers/ws_peer.py in a child process. Its first line tells where it listens; every later
// line ("open PATH", "recv TEXT", "closed CODE", "request PATH") is collected as it comes.
class PythonPeer {
public:
    explicit PythonPeer(std::vector<std::string> args)
    {
        const char* source = g_getenv("QORU_TEST_SOURCE_DIR");
        std::string script = std::string(source ? source : ".") + "/tests/peers/ws_peer.py";
        std::vector<const char*> argv = {"/usr/bin/python3", script.c_str()};
        for (const auto& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);

        GUniqueOut<GError> error;
        m_process = adoptGRef(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error.out()));
        if (!m_process)
            return;
        m_lines = adoptGRef(g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process.get())));
        // The peer prints its first line once it listens, or exits.
        GUnique<char> first(g_data_input_stream_read_line_utf8(m_lines.get(), nullptr, nullptr, nullptr));
        if (first && g_str_has_prefix(first.get(), "listening "))
            m_url = first.get() + strlen("listening ");
        m_cancellable = adoptGRef(g_cancellable_new());
        readNextLine();
    }
    ~PythonPeer()
    {
        if (m_cancellable)
            g_cancellable_cancel(m_cancellable.get());
        if (m_process) {
            g_subprocess_force_exit(m_process.get());
            g_subprocess_wait(m_process.get(), nullptr, nullptr);
        }
        // Let the cancelled read report back before this object goes.
        runUntil([&] { return !m_reading; }, 2000);
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // "ws://127.0.0.1:PORT", "wss://127.0.0.1:PORT" or "unix:PATH"; empty when it did not start.
    const std::string& url() const { return m_url; }
    const std::vector<std::string>& lines() const { return m_received; }
    int count(const std::string& line) const { return int(std::count(m_received.begin(), m_received.end(), line)); }
    bool waitForLine(const std::string& line, int timeoutMs = 5000)
    {
        return runUntil([&] { return count(line) > 0; }, timeoutMs);
    }

private:
    void readNextLine()
    {
        m_reading = true;
        g_data_input_stream_read_line_async(m_lines.get(), G_PRIORITY_DEFAULT, m_cancellable.get(), &PythonPeer::onLine,
                                            this);
    }
    static void onLine(GObject* source, GAsyncResult* result, gpointer self)
    {
        auto* peer = static_cast<PythonPeer*>(self);
        GUnique<char> line(
            g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr));
        peer->m_reading = false;
        if (!line)
            return;
        peer->m_received.emplace_back(line.get());
        peer->readNextLine();
    }

    GRef<GSubprocess> m_process;
    GRef<GDataInputStream> m_lines;
    GRef<GCancellable> m_cancellable;
    std::string m_url;
    std::vector<std::string> m_received;
    bool m_reading = false;
};

// Checks that the tests free every client object they make: once a test is over, the count of
// live clients must come back to where it was, with the main loop running.
class WsClientTest : public ::testing::Test {
protected:
    WsClientTest()
        : m_liveAtStart(g_atomic_int_get(&_wsclient_cnt))
    {
    }
    void TearDown() override { expectAllFreed(); }

    // Frees nothing itself: the test's recorders go first (they are locals of the test body).
    void expectAllFreed()
    {
        EXPECT_TRUE(runUntil([&] { return g_atomic_int_get(&_wsclient_cnt) == m_liveAtStart; }, 10000))
            << "live clients: " << g_atomic_int_get(&_wsclient_cnt) - m_liveAtStart;
    }
    int liveClients() const { return g_atomic_int_get(&_wsclient_cnt) - m_liveAtStart; }

    LogCapture m_log;
    PrintCapture m_printed;

private:
    int m_liveAtStart;
};

} // namespace qoru::test
