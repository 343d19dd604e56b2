/*
 * Opens a WebSocket connection either through a libsoup session or by a hand-made handshake over a
 * Unix socket, and ends both ways with the same connection object and signal handlers. The
 * handlers append to the message list and set the closed flag while the default main context is
 * iterated, which the wait methods do through runUntil(). Sending and closing need a connect()
 * that returned true, because they use the connection without testing it. When connecting fails,
 * the reason is left in the error string.
 */
#include "ws_test_client.h"

#include "test_support.h"

#include <gio/gunixsocketaddress.h>

#include <atomic>
#include <thread>

namespace qoru::test {

WsTestClient::~WsTestClient()
{
    if (m_connection) {
        // The handlers carry a raw `this`, so they are cut off before the close below and before
        // the members go; the connection may live on if something else holds a reference.
        g_signal_handlers_disconnect_by_data(m_connection.get(), this);
        if (soup_websocket_connection_get_state(m_connection.get()) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(m_connection.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    }
}

bool WsTestClient::connect(const std::string& url, const std::string& unixSocket, const std::string& caFile)
{
    // Here `url` is passed on as the request path, such as "/", and `caFile` plays no part.
    if (!unixSocket.empty())
        return connectUnix(unixSocket, url);

    m_session = adoptGRef(soup_session_new());
    if (!caFile.empty()) {
        GUniqueOut<GError> error;
        GRef<GTlsDatabase> database = adoptGRef(g_tls_file_database_new(caFile.c_str(), &error.out()));
        if (!database) {
            m_error = error->message;
            return false;
        }
        // With ssl-strict on, a server certificate that does not verify against this database
        // makes the connection fail. The session takes its own reference to the database.
        g_object_set(m_session.get(), "tls-database", database.get(), "ssl-strict", TRUE, nullptr);
    }
    GRef<SoupMessage> message = adoptGRef(soup_message_new("GET", url.c_str()));
    if (!message) {
        m_error = "bad url " + url;
        return false;
    }
    m_done = false;
    soup_session_websocket_connect_async(m_session.get(), message.get(), nullptr, nullptr, nullptr, onConnected, this);
    // m_done only says that onConnected() ran, for success or failure alike; m_connection tells
    // the two apart below.
    if (!runUntil([this] { return m_done; })) {
        m_error = "connect timed out";
        return false;
    }
    return bool(m_connection);
}

// libsoup 2.4 sessions have no Unix-socket transport: connect the socket, write the upgrade
// request that libsoup prepares, read the response head byte by byte up to its blank line (so no
// frame byte is taken), let libsoup verify it and run the connection over the socket's stream.
// The blocking part runs on a thread of its own while the main loop serves the server.
bool WsTestClient::connectUnix(const std::string& socketPath, const std::string& requestPath)
{
    // This message is never sent by a session. It holds the generated Sec-WebSocket-Key, against
    // which the server's accept header is verified later, so the same message must serve both
    // steps.
    GRef<SoupMessage> message = adoptGRef(soup_message_new("GET", "ws://localhost/"));
    soup_websocket_client_prepare_handshake(message.get(), nullptr, nullptr);
    std::string request = "GET " + requestPath + " HTTP/1.1\r\nHost: localhost\r\n";
    SoupMessageHeadersIter iter;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&iter, message->request_headers);
    while (soup_message_headers_iter_next(&iter, &name, &value))
        request += std::string(name) + ": " + value + "\r\n";
    request += "\r\n";

    GRef<GSocketConnection> stream;
    std::string head;
    std::atomic<bool> done = false;
    // The thread fills `stream`, `head` and m_error; this thread reads them only after the join,
    // and until then polls just the atomic flag.
    std::thread handshake([&] {
        GUniqueOut<GError> error;
        GRef<GSocketClient> socketClient = adoptGRef(g_socket_client_new());
        GRef<GSocketAddress> address = adoptGRef(g_unix_socket_address_new(socketPath.c_str()));
        stream = adoptGRef(
            g_socket_client_connect(socketClient.get(), G_SOCKET_CONNECTABLE(address.get()), nullptr, &error.out()));
        if (!stream) {
            m_error = error->message;
        } else if (!g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(stream.get())), request.data(),
                                              request.size(), nullptr, nullptr, &error.out())) {
            m_error = error->message;
        } else {
            GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(stream.get()));
            // The size test comes first because size() - 4 would wrap around on a shorter head and
            // compare() would throw. The 8192 bound ends the loop for a peer that never sends a
            // blank line.
            while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
                char byte;
                // A read returns 0 at the end of the stream without setting an error, and -1 with
                // one, hence the fallback text.
                if (g_input_stream_read(in, &byte, 1, nullptr, &error.out()) != 1) {
                    m_error = error ? error->message : "connection closed during the handshake";
                    break;
                }
                head += byte;
            }
        }
        done = true;
    });
    bool finished = runUntil([&] { return done.load(); });
    // Joined before any return, after a timeout too: the thread uses locals of this call by
    // reference, and destroying a joinable std::thread terminates the process.
    handshake.join();
    if (!finished || !m_error.empty()) {
        if (m_error.empty())
            m_error = "handshake timed out";
        return false;
    }

    SoupHTTPVersion version;
    guint status = 0;
    char* reason = nullptr;
    if (!soup_headers_parse_response(head.c_str(), int(head.size()), message->response_headers, &version, &status,
                                     &reason)) {
        m_error = "bad response head";
        return false;
    }
    // The verification reads the status from the message and accepts only 101, so the parsed
    // status has to be stored there first.
    soup_message_set_status_full(message.get(), status, reason);
    g_free(reason);
    GUniqueOut<GError> error;
    if (!soup_websocket_client_verify_handshake(message.get(), &error.out())) {
        m_error = error->message;
        return false;
    }
    GUnique<SoupURI> uri(soup_uri_new("ws://localhost/"));
    // The connection holds its own reference to the stream, so it outlives the local one. The
    // client type makes libsoup mask outgoing frames, as the protocol demands of clients.
    m_connection = adoptGRef(soup_websocket_connection_new(G_IO_STREAM(stream.get()), uri.get(),
                                                           SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr));
    // Incoming frames are dispatched from the main loop, so handlers connected before returning to
    // it miss no message.
    g_signal_connect(m_connection.get(), "message", G_CALLBACK(onMessage), this);
    g_signal_connect(m_connection.get(), "closed", G_CALLBACK(onClosed), this);
    return true;
}

void WsTestClient::onConnected(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* self = static_cast<WsTestClient*>(data);
    GUniqueOut<GError> error;
    SoupWebsocketConnection* connection =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error.out());
    // Set before the outcome is looked at, so a failed connection ends the wait in connect() at
    // once rather than at its deadline.
    self->m_done = true;
    if (!connection) {
        self->m_error = error ? error->message : "no connection";
        return;
    }
    self->m_connection = adoptGRef(connection);
    g_signal_connect(connection, "message", G_CALLBACK(onMessage), self);
    g_signal_connect(connection, "closed", G_CALLBACK(onClosed), self);
}

void WsTestClient::onMessage(SoupWebsocketConnection*, gint, GBytes* message, gpointer data)
{
    auto* self = static_cast<WsTestClient*>(data);
    gsize size = 0;
    auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    // Text and binary messages are stored alike, by size, so NUL bytes survive. An empty message
    // may have a null data pointer, which std::string must not be given.
    self->m_messages.emplace_back(bytes ? bytes : "", size);
}

void WsTestClient::onClosed(SoupWebsocketConnection*, gpointer data)
{
    static_cast<WsTestClient*>(data)->m_closed = true;
}

void WsTestClient::send(const std::string& text)
{
    // Passed as a C string, so the text ends at its first NUL; sendBinary() passes a size and has
    // no such limit.
    soup_websocket_connection_send_text(m_connection.get(), text.c_str());
}

void WsTestClient::sendBinary(const std::string& bytes)
{
    soup_websocket_connection_send_binary(m_connection.get(), bytes.data(), bytes.size());
}

void WsTestClient::close()
{
    soup_websocket_connection_close(m_connection.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

bool WsTestClient::waitForMessages(size_t count, int timeoutMs)
{
    // The list is never cleared, so the count runs from the start of the connection: after one
    // answer has arrived, waiting for the next takes 2, not 1.
    return runUntil([&] { return m_messages.size() >= count; }, timeoutMs);
}

bool WsTestClient::waitForClosed(int timeoutMs)
{
    // The flag is set by the "closed" signal, whichever side began the close, and stays set; a
    // call after that returns true at once.
    return runUntil([&] { return m_closed; }, timeoutMs);
}

} // namespace qoru::test
