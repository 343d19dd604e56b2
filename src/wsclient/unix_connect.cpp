// The Unix-socket path of the connect step: a blocking connect to a Unix-domain stream socket,
// the upgrade request written by hand, the response head read and parsed by hand and checked by
// libsoup, and a WebSocket connection made over the socket's stream.
#include "glib_ptr.h"
#include "wsclient_internal.h"

#include <gio/gunixsocketaddress.h>

using namespace qoru::wsc;
using qoru::adoptGRef;
using qoru::GRef;
using qoru::GUniqueOut;

namespace {

constexpr char kHandshakeUri[] = "ws://127.0.0.1/";

// Connects `socket` to the first address of `socketPath` that takes it.
bool connectSocket(GSocket* socket, const std::string& socketPath)
{
    auto address = adoptGRef(g_unix_socket_address_new(socketPath.c_str()));
    auto enumerator = adoptGRef(g_socket_connectable_enumerate(G_SOCKET_CONNECTABLE(address.get())));
    for (;;) {
        GUniqueOut<GError> error;
        auto next = adoptGRef(g_socket_address_enumerator_next(enumerator.get(), nullptr, &error.out()));
        if (!next) {
            if (error)
                g_printerr(text::kEnumerationError, error->message);
            return false;
        }
        if (g_socket_connect(socket, next.get(), nullptr, &error.out()))
            return true;
        g_printerr(text::kSocketConnectFailed, socketPath.c_str(), error->message);
    }
}

// One read of the response: looks at what has arrived without taking it. Blocks as the socket's
// time-out allows.
gssize peekSocket(GSocket* socket, char* buffer, size_t size, GError** error)
{
    GInputVector vector = {buffer, size};
    gint flags = G_SOCKET_MSG_PEEK;
    return g_socket_receive_message(socket, nullptr, &vector, 1, nullptr, nullptr, &flags, nullptr, error);
}

// Reads the response head up to and including its empty line, within the head limit and across
// as many reads as it takes, and takes no byte after that line: those bytes are the server's first
// frames and belong to the WebSocket connection. Nothing when the head fails to arrive whole.
std::optional<std::string> readResponseHead(GSocket* socket, GInputStream* input)
{
    std::string head;
    char buffer[kResponseHeadLimit];
    int retries = kResponseReadAttempts - 1;

    while (head.size() < kResponseHeadLimit) {
        GUniqueOut<GError> error;
        gssize got = peekSocket(socket, buffer, kResponseHeadLimit - head.size(), &error.out());
        if (got < 0) {
            g_printerr(text::kReadFailed, int(got), error->message, error->code);
            if (retries == 0) {
                g_printerr(text::kReadFailedLast, -1, error->message, error->code, kLastReadAgainValue);
                return std::nullopt;
            }
            g_thread_yield();
            --retries;
            continue;
        }
        if (got == 0)
            return std::nullopt;

        size_t before = head.size();
        head.append(buffer, size_t(got));
        std::optional<size_t> end = findResponseHeadEnd(head);
        size_t take = end ? *end - before : size_t(got);
        if (end)
            head.resize(*end);

        // What was looked at is there already: taking it does not block.
        gsize taken = 0;
        if (!g_input_stream_read_all(input, buffer, take, &taken, nullptr, &error.out()) || taken != take) {
            g_printerr(text::kReadFailed, -1, error ? error->message : "end of stream", error ? error->code : 0);
            return std::nullopt;
        }
        if (end)
            return head;
    }
    return std::nullopt;
}

void writeUpgradeRequest(wsclient* client, GIOStream* stream)
{
    gsize meant = gsize(client->handshake_len) + 2;
    gsize written = 0;
    GUniqueOut<GError> error;
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream), client->handshake, meant, &written, nullptr,
                                   &error.out()))
        g_printerr(text::kWriteFailed, int(written), int(meant), error->message);
}

int failUnixSocket(wsclient* client, const qoru::wsc::UnixAddress& address)
{
    g_printerr(text::kUnixClientFailed);
    client->state = WSCLIENT_STATE_DISCONNECTED;
    g_printerr(text::kUnixClientFailedTarget, address.socketPath.c_str(), address.requestPath.c_str());
    return 0;
}

} // namespace

namespace qoru::wsc {

int connectUnixSocket(wsclient* client, char** protocols, wsclient_callback callback)
{
    UnixAddress address = splitUnixAddress(client->url);

    GUniqueOut<GError> error;
    auto socket = adoptGRef(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                         &error.out()));
    if (!socket) {
        g_printerr(text::kSocketConnectFailed, address.socketPath.c_str(), error->message);
        client->state = WSCLIENT_STATE_DISCONNECTED;
        return 0;
    }
    g_socket_set_timeout(socket.get(), client->idle_timeout);
    if (!connectSocket(socket.get(), address.socketPath)) {
        client->state = WSCLIENT_STATE_DISCONNECTED;
        return 0;
    }

    client->msg = soup_message_new("GET", kHandshakeUri);
    soup_websocket_client_prepare_handshake(client->msg, nullptr, protocols);
    buildUpgradeRequest(client, address.requestPath.c_str(), client->msg->request_headers);

    GIOStream* stream = G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get()));
    g_clear_object(&client->stream);
    g_clear_object(&client->connection);
    client->stream = stream;
    if (!stream) {
        g_printerr(text::kNoConnectionStream);
    } else {
        writeUpgradeRequest(client, stream);
        g_clear_pointer(&client->handshake, g_free);
        client->handshake_len = 0;
        if (std::optional<std::string> head = readResponseHead(socket.get(), g_io_stream_get_input_stream(stream)))
            applyResponseHead(parseResponseHead(*head), client->msg);
    }

    if (!soup_websocket_client_verify_handshake(client->msg, &error.out())) {
        g_printerr(text::kHandshakeError, error->message);
    } else {
        // The time-out bounds the handshake; once the connection is up, silence is the idle
        // timer's business, and a socket time-out would break the connection with an I/O error.
        g_socket_set_timeout(socket.get(), 0);
        SoupURI* uri = soup_uri_new(kHandshakeUri);
        client->connection = soup_websocket_connection_new(stream, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr);
        soup_uri_free(uri);
        client->state = WSCLIENT_STATE_CONNECTED;
    }

    if (!client->connection)
        return failUnixSocket(client, address);

    connectConnectionHandlers(client, false);
    wsc_ref(client); // held across the host's callback, which may call any client operation
    if (callback)
        callback(client, client->user_data, nullptr, 0);
    wsc_unref(client);
    armIdleTimer(client);
    return 1;
}

} // namespace qoru::wsc
