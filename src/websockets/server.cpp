// Starting and stopping the WebSocket server: the server state record, listening on a Unix-domain
// socket or a TCP address (IPv4 or IPv6), the WebSocket handler, and shutdown with every connection.
#include <qoru/qoru.h>
#include "connection_stream.h"
#include "glib_ptr.h"
#include "limit_close.h"
#include "limits/settings.h"
#include "listen_address.h"
#include "listener.h"
#include "notification_layer.h"
#include "peer_credentials.h"
#include "send_queue.h"
#include "server_metrics.h"
#include "upgrade.h"
#include "websockets_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using qoru::GUniqueOut;

extern "C" {
QORU_API struct ws_app_data ws_app_data = {};
}

namespace {

// Connections the system may hold complete but not yet accepted. The system caps it at its own
// maximum (net.core.somaxconn); 128 absorbs a burst of clients reconnecting at once after a restart.
constexpr int kListenBacklog = 128;

// Accepts on a listening descriptor; the descriptor is the socket's from here on.
bool acceptOn(int fd, qoru::tls::CredentialsRef credentials, GError** error)
{
    auto socket = qoru::adoptGRef(g_socket_new_from_fd(fd, error));
    if (!socket) {
        close(fd);
        return false;
    }
    qoru::startAccepting(ws_app_data.server, socket.get(), std::move(credentials));
    return true;
}

void listenUnixSocket(const char* address, void* listener_context, void* listener_arg1, void* listener_arg2)
{
    // The socket file gets socket-mode unless the host gives permission bits of its own.
    void* mode = listener_arg1 ? listener_arg1 : GUINT_TO_POINTER(qoru::settings().socketMode);
    GUniqueOut<GError> error;
    int fd = api_listener_create_unixsocket(listener_context, address, mode, listener_arg2, &error.out());
    if (fd < 0) {
        g_warning("Cannot listen on Unix socket %s: %s", address, error ? error->message : "no socket");
        return;
    }
    // This form never uses TLS.
    if (!acceptOn(fd, nullptr, &error.out()))
        g_warning("Cannot listen on Unix socket %s: %s", address, error->message);
}

void listenUrl(const char* address, const qoru::ParsedListenAddress& parsed)
{
    qoru::tls::CredentialsRef credentials;
    if (parsed.address.secure) {
        if (!ws_app_data.ssl_cert_file || !ws_app_data.ssl_key_file) {
            g_warning("Cannot listen on %s: TLS needs a certificate and a key file", address);
            return;
        }
        std::string problem;
        const std::string& clientCa = qoru::settings().clientCaFile;
        credentials = qoru::tls::loadCredentials(ws_app_data.ssl_cert_file, ws_app_data.ssl_key_file, problem,
                                                 clientCa.empty() ? nullptr : clientCa.c_str());
        if (!credentials) {
            g_warning("Cannot listen on %s: cannot use certificate %s with key %s: %s", address,
                      ws_app_data.ssl_cert_file, ws_app_data.ssl_key_file, problem.c_str());
            return;
        }
    }
    if (!parsed.ok()) {
        g_warning("Cannot listen on %s: %s", address, parsed.error.c_str());
        return;
    }

    qoru::ListenSocketAddress where;
    std::string problem;
    if (!qoru::resolveListenAddress(parsed.address, where, problem)) {
        g_warning("Cannot listen on %s: %s", address, problem.c_str());
        return;
    }

    // Close-on-exec: a program that the host starts must not inherit the listening socket.
    int fd = socket(where.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int failure = errno;
        g_warning("Cannot listen on %s: %s", address, g_strerror(failure));
        return;
    }

    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (where.storage.ss_family == AF_INET6) {
        // Set either way: the system's default (net.ipv6.bindv6only) is not the library's to take.
        int only = qoru::settings().ipv6Only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&where.storage), where.length) < 0 || listen(fd, kListenBacklog) < 0) {
        int failure = errno;
        g_warning("Cannot listen on %s: %s", address, g_strerror(failure));
        close(fd);
        return;
    }

    GUniqueOut<GError> error;
    if (!acceptOn(fd, std::move(credentials), &error.out()))
        g_warning("Cannot listen on %s: %s", address, error->message);
}

// How long shutting down waits for the peers to answer the close frames. A peer that reads answers
// within a few milliseconds on loopback and well within this on a loaded machine or a slow link;
// a peer that does not read must not hold the host's stop, which a supervisor ends after a few
// seconds (and with 10,000 connections the closing procedures themselves take a while after it).
constexpr int64_t kGoingAwayWaitMicroseconds = 250 * 1000;

// The reason of the close frame that shutting down sends.
constexpr const char* kGoingAwayReason = "server shutting down";

// The keys of every record, oldest first. Tearing connections down in the order they were made
// takes each one's sources off the front of the main context's list of descriptors, which GLib
// walks from its start: in another order, closing N connections would cost N² steps.
std::vector<uintptr_t> keysOldestFirst(GHashTable* connections)
{
    std::vector<uintptr_t> keys;
    keys.reserve(g_hash_table_size(connections));
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, connections);
    while (g_hash_table_iter_next(&iter, &key, nullptr))
        keys.push_back(GPOINTER_TO_UINT(key));
    std::sort(keys.begin(), keys.end());
    return keys;
}

gboolean on_going_away_due(gpointer)
{
    return G_SOURCE_REMOVE;
}

// Shutting down, before the handler goes: every open connection is sent a close frame with 1001
// (going away), ahead of whatever still waits to be written to it, and the default main context
// runs until every peer has answered (libsoup then runs each connection's closing procedure) or
// kGoingAwayWaitMicroseconds have passed. A connection whose socket takes nothing more keeps its
// frame unsent and is dropped with the rest by the handler's destroy notification.
void closeGoingAway(struct ws_app_data* app)
{
    if (!app->connections)
        return;
    for (uintptr_t key : keysOldestFirst(app->connections)) {
        auto* record = static_cast<ws_conn_data*>(g_hash_table_lookup(app->connections, GUINT_TO_POINTER(key)));
        if (!record || !record->connection
            || soup_websocket_connection_get_state(record->connection) != SOUP_WEBSOCKET_STATE_OPEN)
            continue;
        if (qoru::ConnectionStream* stream =
                qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection)))
            stream->discardUnsent();
        qoru::noteCloseCode(record->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
        soup_websocket_connection_close(record->connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, kGoingAwayReason);
    }

    // Only the context's owner may run it; a host that closes from another thread gets the frames
    // written as far as the sockets took them at once.
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context))
        return;
    int64_t deadline = g_get_monotonic_time() + kGoingAwayWaitMicroseconds;
    // Wakes the context at the deadline, should nothing else happen by then.
    // (Held, not by id: once it has fired, its id is gone.)
    auto wake = qoru::adoptGRef(g_timeout_source_new(guint(kGoingAwayWaitMicroseconds / 1000) + 1));
    g_source_set_callback(wake.get(), on_going_away_due, nullptr, nullptr);
    g_source_attach(wake.get(), context);
    while (app->connections && g_hash_table_size(app->connections) > 0 && g_get_monotonic_time() < deadline)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(wake.get());
    g_main_context_release(context);
}

// The WebSocket handler's destroy notification: the handler is being removed, so every
// connection goes through its closing procedure, then the table goes.
void on_handler_destroyed(gpointer data)
{
    auto* app = static_cast<struct ws_app_data*>(data);
    if (!app->connections)
        return;

    // The closing procedure removes each record, so walk a copy of the keys.
    for (uintptr_t key : keysOldestFirst(app->connections)) {
        auto* record = static_cast<ws_conn_data*>(g_hash_table_lookup(app->connections, GUINT_TO_POINTER(key)));
        if (!record || !record->connection)
            continue;
        // The closing procedure drops the record's reference, which may be the last one: keep
        // the connection alive until the emission is over.
        qoru::GRef<SoupWebsocketConnection> connection(record->connection);
        g_signal_emit_by_name(connection.get(), "closed");
    }

    g_hash_table_unref(app->connections);
    app->connections = nullptr;
}

} // namespace

namespace qoru {

bool resolveListenAddress(const ListenAddress& address, ListenSocketAddress& resolved, std::string& problem)
{
    // The one place where the address family is chosen: an IPv6 literal listens on IPv6, an IPv4
    // literal and localhost on IPv4, and nothing is looked up.
    ListenSocketAddress made;
    if (address.hostKind == HostKind::IPv6Literal) {
        sockaddr_in6 ipv6 = {};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &ipv6.sin6_addr);
        std::memcpy(&made.storage, &ipv6, sizeof ipv6);
        made.length = sizeof ipv6;
    } else {
        if (!isListenableHost(address, problem))
            return false;
        const char* literal = address.hostKind == HostKind::Name ? kLoopbackAddress : address.host.c_str();
        sockaddr_in ipv4 = {};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(address.port);
        inet_pton(AF_INET, literal, &ipv4.sin_addr);
        std::memcpy(&made.storage, &ipv4, sizeof ipv4);
        made.length = sizeof ipv4;
    }
    resolved = made;
    return true;
}

} // namespace qoru

extern "C" {

QORU_API void websocket_init(void* host_context, api_server* api_server, void* listener_context, const char* address,
                             void* listener_arg1, void* listener_arg2, const char* ws_path)
{
    g_return_if_fail(ws_app_data.server == nullptr);

    // The library's own event consumer comes before every connection's notifier, so that each
    // event is numbered (and its state kept) before any connection's copy is converted.
    if (const qoru::NotificationLayer* layer = qoru::notificationLayer())
        layer->serverStarted();
    ws_app_data.host_context = host_context;
    ws_app_data.api_server = api_server;
    ws_app_data.ws_path = ws_path;
    qoru::sendQueueStart(&ws_app_data);
    qoru::registerServerGauges();
    ws_app_data.connections = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, ws_conn_data_free);
    ws_app_data.server = soup_server_new(nullptr, nullptr);
    qoru::watchPeerCredentials(ws_app_data.server);

    // A Unix socket path without a listener context, or an address of no known form, listens on
    // nothing, silently.
    if (address) {
        qoru::ParsedListenAddress parsed = qoru::parseListenAddress(address, qoru::PortReading::Truncating);
        if (parsed.address.isUnixSocket()) {
            if (listener_context)
                listenUnixSocket(address, listener_context, listener_arg1, listener_arg2);
        } else if (parsed.fault != qoru::ListenAddressFault::UnknownForm) {
            listenUrl(address, parsed);
        }
    }

    // Registered whether or not anything listens.
    qoru::addUpgradeHandler(ws_app_data.server, ws_path, on_handler_destroyed, &ws_app_data);
}

QORU_API void websocket_close(void* host_context)
{
    if (host_context && host_context != ws_app_data.host_context)
        return;

    // Nothing more is queued for any connection, and the event thread waits for no drain: first,
    // so that the close frames below go out ahead of nothing.
    qoru::sendQueueStop(&ws_app_data);
    if (ws_app_data.server) {
        // No new connection, and none left in its TLS handshake.
        qoru::stopAccepting();
        closeGoingAway(&ws_app_data);
        // Runs on_handler_destroyed: every connection is closed down and the table is gone.
        soup_server_remove_handler(ws_app_data.server, ws_app_data.ws_path);
        soup_server_disconnect(ws_app_data.server);
        g_object_unref(ws_app_data.server);
        ws_app_data.server = nullptr;
    }
    if (const qoru::NotificationLayer* layer = qoru::notificationLayer())
        layer->serverStopped();
}

QORU_API GSocketAddress* qoru_get_listen_address(void)
{
    GSocket* socket = qoru::acceptingSocket();
    return socket ? g_socket_get_local_address(socket, nullptr) : nullptr;
}

QORU_API void websocket_set_ssl_cert_file(const char* ssl_cert_file, const char* ssl_key_file)
{
    ws_app_data.ssl_cert_file = ssl_cert_file;
    ws_app_data.ssl_key_file = ssl_key_file;
}

QORU_API void websocket_set_connected_callback(void* user_data, ws_connected_callback callback)
{
    ws_app_data.connected_cb_data = user_data;
    ws_app_data.connected_cb = callback;
}

} // extern "C"
