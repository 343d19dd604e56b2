// The connection registry: a record per accepted WebSocket connection under its connection key,
// the connection's "closing" and "closed" signals, and every incoming message turned into a request
// for the host's API server whose answer goes back through the send queue, as max-request-rate
// lets it: a message past the rate is answered with an error of its own, and a connection that
// goes on sending refused ones is closed.
//
// The key is all that the rest of the service holds of a connection: every handler looks its
// record up again when it runs, so a signal or a send that comes after the record is gone finds
// nothing, logs a line and does nothing else.
#include <qoru/qoru.h>
#include "connection_stream.h"
#include "request_envelope.h"
#include "send_queue.h"
#include "websockets_internal.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPrefix = "";

// Keys come from this counter, are never reused and never 0.
uint32_t ws_conn_counter = 0;

// Ends what a record owns besides its path: the event notifier and the function-name set.
void releaseSubscription(ws_conn_data* record)
{
    qoru::endNotifier(record);
    if (record->subscribed_functions) {
        g_hash_table_unref(record->subscribed_functions);
        record->subscribed_functions = nullptr;
    }
}

// The answer to a request past max-request-rate: an error of the range that JSON-RPC leaves to
// servers.
constexpr int kTooManyRequestsCode = -32000;
constexpr const char* kTooManyRequestsMessage = "too many requests (max-request-rate)";

// Answers a message refused under max-request-rate with the error, unless it asks for no answer
// (no id and no context) or no id can be read from it: a text that is not a request object gets
// nothing, so that a flood of them costs no answers.
void refuseOverRate(uint32_t key, const void* data, size_t length)
{
    std::optional<qoru::ws::RequestEnvelope> envelope =
        qoru::ws::readRequestEnvelope(std::string_view(static_cast<const char*>(data), length));
    if (!envelope || (envelope->id.empty() && envelope->context.empty()))
        return;
    std::string answer = R"({"jsonrpc":"2.0","id":)";
    answer += envelope->id.empty() ? "null" : envelope->id;
    answer += R"(,"error":{"code":)";
    answer += std::to_string(kTooManyRequestsCode);
    answer += R"(,"message":")";
    answer += kTooManyRequestsMessage;
    answer += R"("})";
    if (!envelope->context.empty()) {
        answer += R"(,"context":)";
        answer += envelope->context;
    }
    answer += '}';
    ws_send_function(nullptr, GUINT_TO_POINTER(key), answer.c_str(), int(answer.size()));
}

} // namespace

namespace qoru {

uint32_t nextConnectionKey()
{
    if (++ws_conn_counter == 0)
        ++ws_conn_counter;
    return ws_conn_counter;
}

ws_conn_data* findConnection(const struct ws_app_data* app, uint32_t key)
{
    if (!key || !app->connections)
        return nullptr;
    return static_cast<ws_conn_data*>(g_hash_table_lookup(app->connections, GUINT_TO_POINTER(key)));
}

bool isWritable(const ws_conn_data* record)
{
    return record->state == WS_CONN_OPEN && record->connection
        && soup_websocket_connection_get_state(record->connection) == SOUP_WEBSOCKET_STATE_OPEN;
}

void endNotifier(ws_conn_data* record)
{
    if (!record->notifier)
        return;
    notifications_done(record->notifier);
    g_free(record->notifier);
    record->notifier = nullptr;
}

void logInfo(const char* format)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, format, kPrefix);
}

} // namespace qoru

namespace {

// Closures shared by the connections whose stream carries their key: a connection then holds
// only GLib's handler records, not three closures of its own. A closure takes at most 255
// handlers (GLib keeps one invalidation notifier per handler in an 8-bit count, and refuses the
// 256th with a critical), so each handler has a pool and a closure serves up to kHandlersPerClosure
// connections at a time; one whose connections have gone serves new ones. Main-loop thread only.
constexpr unsigned kHandlersPerClosure = 200;

class ClosurePool {
public:
    explicit ClosurePool(GCallback callback)
        : m_callback(callback)
    {
    }

    GClosure* take()
    {
        for (GClosure* closure : m_closures) {
            if (closure->n_inotifiers < kHandlersPerClosure)
                return closure;
        }
        // Never released: the handlers live as long as the library.
        GClosure* closure = g_cclosure_new(m_callback, nullptr, nullptr);
        g_closure_ref(closure);
        g_closure_sink(closure);
        m_closures.push_back(closure);
        return closure;
    }

private:
    GCallback m_callback;
    std::vector<GClosure*> m_closures;
};

void connectHandlers(SoupWebsocketConnection* connection, gpointer keySlot)
{
    if (!qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(connection))) {
        g_signal_connect(connection, "closing", G_CALLBACK(ws_on_closing), keySlot);
        g_signal_connect(connection, "closed", G_CALLBACK(ws_on_closed), keySlot);
        g_signal_connect(connection, "message", G_CALLBACK(ws_on_message), keySlot);
        return;
    }
    static ClosurePool* closing = new ClosurePool(G_CALLBACK(ws_on_closing));
    static ClosurePool* closed = new ClosurePool(G_CALLBACK(ws_on_closed));
    static ClosurePool* message = new ClosurePool(G_CALLBACK(ws_on_message));
    g_signal_connect_closure(connection, "closing", closing->take(), FALSE);
    g_signal_connect_closure(connection, "closed", closed->take(), FALSE);
    g_signal_connect_closure(connection, "message", message->take(), FALSE);
}

// The connection's key: the handler's data, or (shared closures) its stream's.
uint32_t keyOf(SoupWebsocketConnection* connection, gpointer key)
{
    if (key)
        return GPOINTER_TO_UINT(key);
    qoru::ConnectionStream* stream = qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(connection));
    return stream ? stream->key() : 0;
}

} // namespace

extern "C" {

void ws_conn_data_free(gpointer data)
{
    auto* record = static_cast<ws_conn_data*>(data);
    g_free(record->path);
    g_free(record);
}

void ws_on_connection(SoupServer*, SoupWebsocketConnection* connection, const char* path, SoupClientContext*, gpointer)
{
    uint32_t key = qoru::nextConnectionKey();
    gpointer keySlot = GUINT_TO_POINTER(key);

    auto* record = g_new0(ws_conn_data, 1);
    record->key = key;
    record->connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    record->path = g_strdup(path);
    record->host_context = ws_app_data.host_context;
    record->state = WS_CONN_OPEN;
    if (qoru::ConnectionStream* stream = qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(connection)))
        stream->setKey(key);
    g_hash_table_insert(ws_app_data.connections, keySlot, record);
    qoru::sendQueueOpen(key);

    connectHandlers(connection, keySlot);

    if (ws_app_data.connected_cb)
        ws_app_data.connected_cb(ws_app_data.connected_cb_data, key);
}

// Text and binary messages alike, in any state of the connection, become requests.
void ws_on_message(SoupWebsocketConnection* connection, gint, GBytes* message, gpointer key)
{
    key = GUINT_TO_POINTER(keyOf(connection, key));
    ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key));
    gsize length = 0;
    const void* data = g_bytes_get_data(message, &length);
    if (!record) {
        qoru::logInfo("%sConnection not found in hash table. Ignore message processing.");
        return;
    }
    if (record->connection != connection) {
        qoru::logInfo("%sConnection name mismatch. Ignore message processing.");
        return;
    }
    if (qoru::ConnectionStream* stream =
            qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(connection))) {
        switch (stream->takeRequest()) {
        case qoru::ws::RequestRate::Verdict::Admit:
            break;
        case qoru::ws::RequestRate::Verdict::Refuse:
            refuseOverRate(uint32_t(record->key), data, length);
            return;
        case qoru::ws::RequestRate::Verdict::Close:
            // What libsoup had read before the close is dropped with it.
            stream->closeForRequestRate();
            return;
        }
    }

    apireq* request = apireq_new();
    apireq_set_path(request, nb_strdup(request->pool, record->path));
    apireq_set_sendfunction(request, ws_send_function, key, APIREQ_FLAG_CONNECTION);
    auto* buffer = static_cast<char*>(nb_malloc(request->pool, length + 1));
    if (length)
        std::memcpy(buffer, data, length);
    buffer[length] = '\0';
    apireq_set_request_buf(request, buffer, length);

    if (!ws_app_data.api_server) {
        apireq_free(request);
        return;
    }
    // The API server owns the request from here on.
    api_server_push_request(request, ws_app_data.api_server);
}

// The API server runs handlers on the main-loop thread, and so calls this there: reading the
// table without a lock is safe. The text is only queued, so the socket is always written by the
// main loop.
int ws_send_function(void*, void* key, const char* text, int length)
{
    ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key));
    if (!record) {
        qoru::logInfo("%sConnection not found in hash table. Ignore sending procedure.");
        return length;
    }
    if (qoru::isWritable(record))
        write_to_websocket(&ws_app_data, GPOINTER_TO_UINT(key), text);
    return length;
}

void ws_on_closing(SoupWebsocketConnection* connection, gpointer key)
{
    key = GUINT_TO_POINTER(keyOf(connection, key));
    if (ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key)))
        record->state = WS_CONN_CLOSING;
}

// The closing procedure.
void ws_on_closed(SoupWebsocketConnection* connection, gpointer key)
{
    key = GUINT_TO_POINTER(keyOf(connection, key));
    ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key));
    if (!record) {
        qoru::logInfo("%sConnection not found in hash table. Ignore closing procedure.");
        return;
    }
    record->state = WS_CONN_CLOSED;
    if (record->connection != connection) {
        qoru::logInfo("%sConnection name mismatch. Ignore closing procedure.");
        return;
    }
    ws_remove_connection(GUINT_TO_POINTER(record->key));
}

// Removes one record with everything it owns. Dropping the record's reference to the connection,
// the service's only one, lets the WebSocket layer end the connection; the record is out of the
// table by then, so a "closed" that this brings finds no record. As an idle callback it runs once.
gboolean ws_remove_connection(gpointer key)
{
    gpointer stolenKey = nullptr;
    gpointer value = nullptr;
    if (!ws_app_data.connections || !g_hash_table_steal_extended(ws_app_data.connections, key, &stolenKey, &value)) {
        qoru::logInfo("%sCannot remove connection, already removed.");
        return G_SOURCE_REMOVE;
    }
    auto* record = static_cast<ws_conn_data*>(value);
    qoru::sendQueueClose(uint32_t(record->key));
    releaseSubscription(record);
    if (SoupWebsocketConnection* connection = record->connection) {
        record->connection = nullptr;
        g_object_unref(connection);
    }
    ws_conn_data_free(record);
    return G_SOURCE_REMOVE;
}

QORU_API void unregistration_complete(uint32_t key)
{
    g_idle_add(ws_remove_connection, GUINT_TO_POINTER(key));
}

} // extern "C"
