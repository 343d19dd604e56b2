// The Unix-socket path of the connect step: a connect to a Unix-domain stream socket, the upgrade
// request written by hand, the response head read and parsed by hand and checked by libsoup, and
// a WebSocket connection made over the socket's stream.
//
// Nothing here blocks the main loop: the socket does not block, and every wait (for the connect,
// the write, each part of the response head) is a source of the main loop that the attempt's
// cancellable ends. The attempt's handshake timer bounds the whole of it, also when the client has
// no idle time-out.
#include "glib_ptr.h"
#include "wsclient_internal.h"

#include <gio/gunixsocketaddress.h>

using namespace qoru::wsc;
using qoru::adoptGRef;
using qoru::GRef;
using qoru::GUniqueOut;

namespace qoru::wsc {

// The pending attempt: the socket and what it has read of the response head so far.
struct UnixAttempt {
    wsclient* client = nullptr;
    GSocket* socket = nullptr;
    UnixAddress address;
    std::string head;
    int retries = kResponseReadAttempts - 1;
    GSource* wait = nullptr; // the socket source the attempt waits on, if any
};

} // namespace qoru::wsc

namespace {

constexpr char kHandshakeUri[] = "ws://127.0.0.1/";

void stopWaiting(UnixAttempt* attempt)
{
    qoru::destroySource(attempt->wait);
}

void waitForSocket(UnixAttempt* attempt, GIOCondition condition, GSocketSourceFunc ready)
{
    stopWaiting(attempt);
    attempt->wait = g_socket_create_source(attempt->socket, condition, objectOf(attempt->client)->attempt);
    g_source_set_callback(attempt->wait, G_SOURCE_FUNC(ready), attempt, nullptr);
    g_source_attach(attempt->wait, nullptr);
}

bool isCancelled(UnixAttempt* attempt)
{
    return g_cancellable_is_cancelled(objectOf(attempt->client)->attempt);
}

// Connects `socket` to the first address of `socketPath` that takes it or that is still being
// connected (`pending`). Otherwise *failure takes the last refusal.
bool connectSocket(GSocket* socket, const std::string& socketPath, bool& pending, GError** failure)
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
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_PENDING)) {
            pending = true;
            return true;
        }
        g_printerr(text::kSocketConnectFailed, socketPath.c_str(), error->message);
        g_clear_error(failure);
        *failure = g_error_new(error->domain, error->code, text::kSocketConnectFailedError, socketPath.c_str(),
                               error->message);
    }
}

// One look at what has arrived, without taking it and without waiting.
gssize peekSocket(GSocket* socket, char* buffer, size_t size, GError** error)
{
    GInputVector vector = {buffer, size};
    gint flags = G_SOCKET_MSG_PEEK;
    return g_socket_receive_message(socket, nullptr, &vector, 1, nullptr, nullptr, &flags, nullptr, error);
}

// Takes `size` bytes that a peek has shown to be there.
bool takeFromSocket(GSocket* socket, char* buffer, size_t size)
{
    while (size > 0) {
        GUniqueOut<GError> error;
        gssize got = g_socket_receive(socket, buffer, size, nullptr, &error.out());
        if (got <= 0) {
            g_printerr(text::kReadFailed, -1, error ? error->message : "end of stream", error ? error->code : 0);
            return false;
        }
        size -= size_t(got);
    }
    return true;
}

enum class HeadProgress { Waiting, Complete, Failed };

// Reads what has arrived of the response head, up to and including its empty line, within the
// head limit, and takes no byte after that line: those bytes are the server's first frames and
// belong to the WebSocket connection.
HeadProgress readResponseHead(UnixAttempt* attempt)
{
    char buffer[kResponseHeadLimit];
    std::string& head = attempt->head;
    while (head.size() < kResponseHeadLimit) {
        GUniqueOut<GError> error;
        gssize got = peekSocket(attempt->socket, buffer, kResponseHeadLimit - head.size(), &error.out());
        if (got < 0) {
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                return HeadProgress::Waiting;
            g_printerr(text::kReadFailed, int(got), error->message, error->code);
            if (attempt->retries == 0) {
                g_printerr(text::kReadFailedLast, -1, error->message, error->code, kLastReadAgainValue);
                return HeadProgress::Failed;
            }
            --attempt->retries;
            continue;
        }
        if (got == 0)
            return HeadProgress::Failed;

        size_t before = head.size();
        head.append(buffer, size_t(got));
        std::optional<size_t> end = findResponseHeadEnd(head);
        size_t take = end ? *end - before : size_t(got);
        if (end)
            head.resize(*end);
        if (!takeFromSocket(attempt->socket, buffer, take))
            return HeadProgress::Failed;
        if (end)
            return HeadProgress::Complete;
    }
    return HeadProgress::Failed;
}

// The error of a failed attempt: the cancel's, or a plain failure; none after a close request.
GError* failureError(wsclient* client)
{
    if (objectOf(client)->attemptEnd == AttemptEnd::CloseRequested)
        return nullptr;
    if (GError* cancelled = cancelledAttemptError(client))
        return cancelled;
    return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text::kUnixFailedError);
}

// Ends the attempt: with the connection when the head passed the handshake check, otherwise
// disconnected (and, unless a close was asked for, a retry when the client has a delay).
void finishAttempt(UnixAttempt* attempt, bool headComplete)
{
    wsclient* client = attempt->client;
    ClientObject* object = objectOf(client);
    stopWaiting(attempt);
    object->unixAttempt = nullptr;
    bool cancelled = isCancelled(attempt);
    bool closeRequested = object->attemptEnd == AttemptEnd::CloseRequested;

    if (!cancelled) {
        if (headComplete)
            applyResponseHead(parseResponseHead(attempt->head), client->msg);
        GUniqueOut<GError> error;
        if (!client->stream) {
            // Nothing was sent: the check would only repeat that.
        } else if (!soup_websocket_client_verify_handshake(client->msg, &error.out())) {
            g_printerr(text::kHandshakeError, error->message);
        } else {
            // Once the connection is up, it reads and writes through the stream's own waits.
            g_socket_set_blocking(attempt->socket, TRUE);
            SoupURI* uri = soup_uri_new(kHandshakeUri);
            client->connection =
                soup_websocket_connection_new(client->stream, uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, nullptr);
            soup_uri_free(uri);
            applyIncomingLimit(client);
        }
    }
    g_clear_object(&attempt->socket);
    g_clear_pointer(&client->handshake, g_free);
    client->handshake_len = 0;
    endAttempt(client);
    UnixAddress address = std::move(attempt->address);
    delete attempt;

    // The attempt's reference is held until the end of this function.
    if (client->connection) {
        client->state = WSCLIENT_STATE_CONNECTED;
        connectConnectionHandlers(client, false);
        sendQueuedTexts(client);
        if (wsclient_callback callback = client->callback)
            callback(client, client->user_data, nullptr, 0);
        armIdleTimer(client);
        wsc_unref(client);
        return;
    }

    if (!closeRequested) {
        g_printerr(text::kUnixClientFailed);
        g_printerr(text::kUnixClientFailedTarget, address.socketPath.c_str(), address.requestPath.c_str());
    }
    if (client->stream)
        g_io_stream_close(client->stream, nullptr, nullptr);
    client->state = WSCLIENT_STATE_DISCONNECTED;
    dropQueuedTexts(client);
    g_clear_error(&client->error);
    client->error = failureError(client);
    if (client->reconnect_delay && g_atomic_int_get(&client->close_requests) == 0) {
        releaseSession(client);
        armReconnectTimer(client);
    }
    if (wsclient_callback callback = client->callback)
        callback(client, client->user_data, nullptr, 0);
    // The failure was printed already: an error the host did not take goes quietly.
    g_clear_error(&client->error);
    if (client->state == WSCLIENT_STATE_DISCONNECTED)
        releaseParkedCloses(client);
    wsc_unref(client);
}

gboolean onReadable(GSocket*, GIOCondition, gpointer data)
{
    auto* attempt = static_cast<UnixAttempt*>(data);
    HeadProgress progress = isCancelled(attempt) ? HeadProgress::Failed : readResponseHead(attempt);
    if (progress == HeadProgress::Waiting)
        return G_SOURCE_CONTINUE;
    // finishAttempt destroys this source; returning "remove" after that is what GLib expects.
    finishAttempt(attempt, progress == HeadProgress::Complete);
    return G_SOURCE_REMOVE;
}

void onRequestWritten(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* attempt = static_cast<UnixAttempt*>(data);
    wsclient* client = attempt->client;
    gsize written = 0;
    GUniqueOut<GError> error;
    gboolean whole = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, &written, &error.out());
    if (isCancelled(attempt)) {
        finishAttempt(attempt, false);
        return;
    }
    gsize meant = gsize(client->handshake_len) + 2;
    if (!whole || written != meant)
        g_printerr(text::kWriteFailed, int(written), int(meant), error ? error->message : "short write");
    g_clear_pointer(&client->handshake, g_free);
    client->handshake_len = 0;
    waitForSocket(attempt, G_IO_IN, onReadable);
}

// The socket is connected: make its stream and write the upgrade request.
void sendUpgradeRequest(UnixAttempt* attempt)
{
    wsclient* client = attempt->client;
    stopWaiting(attempt);
    GIOStream* stream = G_IO_STREAM(g_socket_connection_factory_create_connection(attempt->socket));
    g_clear_object(&client->stream);
    g_clear_object(&client->connection);
    client->stream = stream;
    if (!stream) {
        g_printerr(text::kNoConnectionStream);
        finishAttempt(attempt, false);
        return;
    }
    g_output_stream_write_all_async(g_io_stream_get_output_stream(stream), client->handshake,
                                    gsize(client->handshake_len) + 2, G_PRIORITY_DEFAULT, objectOf(client)->attempt,
                                    onRequestWritten, attempt);
}

gboolean onConnectReady(GSocket* socket, GIOCondition, gpointer data)
{
    auto* attempt = static_cast<UnixAttempt*>(data);
    GUniqueOut<GError> error;
    if (isCancelled(attempt)) {
        finishAttempt(attempt, false);
        return G_SOURCE_REMOVE;
    }
    if (!g_socket_check_connect_result(socket, &error.out())) {
        g_printerr(text::kSocketConnectFailed, attempt->address.socketPath.c_str(), error->message);
        finishAttempt(attempt, false);
        return G_SOURCE_REMOVE;
    }
    sendUpgradeRequest(attempt);
    return G_SOURCE_REMOVE;
}

} // namespace

namespace qoru::wsc {

int connectUnixSocket(wsclient* client, char** protocols)
{
    UnixAddress address = splitUnixAddress(client->url);

    GUniqueOut<GError> error;
    auto socket =
        adoptGRef(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error.out()));
    if (!socket) {
        g_printerr(text::kSocketConnectFailed, address.socketPath.c_str(), error->message);
        client->state = WSCLIENT_STATE_DISCONNECTED;
        return 0;
    }
    g_socket_set_blocking(socket.get(), FALSE);
    bool pending = false;
    if (!connectSocket(socket.get(), address.socketPath, pending, &client->error)) {
        client->state = WSCLIENT_STATE_DISCONNECTED;
        return 0;
    }

    client->msg = soup_message_new("GET", kHandshakeUri);
    soup_websocket_client_prepare_handshake(client->msg, nullptr, protocols);
    // No challenge can be answered on this path: the credentials go with the one request.
    if (std::string authorization = authorizationValue(client); !authorization.empty())
        soup_message_headers_replace(client->msg->request_headers, "Authorization", authorization.c_str());
    buildUpgradeRequest(client, address.requestPath.c_str(), client->msg->request_headers);

    auto* attempt = new UnixAttempt;
    attempt->client = client;
    attempt->socket = socket.leak();
    attempt->address = std::move(address);
    objectOf(client)->unixAttempt = attempt;
    wsc_ref(client); // the pending attempt's, released when it ends

    if (pending)
        waitForSocket(attempt, G_IO_OUT, onConnectReady);
    else
        sendUpgradeRequest(attempt);
    return 1;
}

} // namespace qoru::wsc
