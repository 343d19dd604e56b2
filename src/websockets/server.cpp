// Starting and stopping the WebSocket server: the server state record, listening on a Unix-domain
// socket or an IPv4 TCP address, the WebSocket handler, and shutdown with every connection.
#include "glib_ptr.h"
#include "notifications/event_tracker.h"
#include <qoru/qoru.h>
#include "listener.h"
#include "send_queue.h"
#include "limits/settings.h"
#include "upgrade.h"
#include "websockets_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using qoru::GUniqueOut;

extern "C" {
QORU_API struct ws_app_data ws_app_data = {};
}

namespace {

constexpr uint16_t kDefaultPort = 80;
constexpr uint16_t kDefaultSecurePort = 443;
// Connections the system may hold complete but not yet accepted. The system caps it at its own
// maximum (net.core.somaxconn); 128 absorbs a burst of clients reconnecting at once after a restart.
constexpr int kListenBacklog = 128;

struct Scheme {
    std::string_view prefix;
    bool secure;
};
constexpr Scheme kSchemes[] = {
    {"http://", false},
    {"https://", true},
    {"ws://", false},
    {"wss://", true},
};

bool isUnixSocketPath(const char* address)
{
    return address[0] == '.' || address[0] == '/';
}

// Accepts on a listening descriptor; the descriptor is the socket's from here on.
bool acceptOn(int fd, qoru::tls::CredentialsRef credentials, GError** error)
{
    GSocket* socket = g_socket_new_from_fd(fd, error);
    if (!socket) {
        close(fd);
        return false;
    }
    qoru::startAccepting(ws_app_data.server, socket, std::move(credentials));
    g_object_unref(socket);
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

// The IPv4 address of a host text: a dotted literal as it stands, any other name through an
// IPv4 lookup. Only the literal 0.0.0.0 listens on every interface: the lookup would also read
// numbers in other forms ("0", "0x0", "127.1"), and a name may resolve to 0.0.0.0; both are
// refused, so that a mistyped address never opens the service to every network.
bool resolveIPv4(const std::string& host, in_addr* address, std::string* problem)
{
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        return true;

    in_addr numeric;
    if (inet_aton(host.c_str(), &numeric)) {
        *problem = "not a dotted IPv4 address";
        return false;
    }

    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0 || !found) {
        *problem = status ? gai_strerror(status) : "no IPv4 address";
        return false;
    }
    in_addr resolved = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    if (resolved.s_addr == htonl(INADDR_ANY)) {
        *problem = "the name stands for every interface";
        return false;
    }
    *address = resolved;
    return true;
}

void listenUrl(const char* address, const qoru::ListenUrl& url)
{
    qoru::tls::CredentialsRef credentials;
    if (url.secure) {
        if (!ws_app_data.ssl_cert_file || !ws_app_data.ssl_key_file) {
            g_warning("Cannot listen on %s: TLS needs a certificate and a key file", address);
            return;
        }
        std::string problem;
        credentials = qoru::tls::loadCredentials(ws_app_data.ssl_cert_file, ws_app_data.ssl_key_file, problem);
        if (!credentials) {
            g_warning("Cannot listen on %s: cannot use certificate %s with key %s: %s", address,
                      ws_app_data.ssl_cert_file, ws_app_data.ssl_key_file, problem.c_str());
            return;
        }
    }

    // Close-on-exec: a program that the host starts must not inherit the listening socket.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int failure = errno;
        g_warning("Cannot listen on %s: %s", address, g_strerror(failure));
        return;
    }

    sockaddr_in socketAddress = {};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(url.port);
    std::string problem;
    if (!resolveIPv4(url.host, &socketAddress.sin_addr, &problem)) {
        g_warning("Cannot listen on %s: host '%s' has no IPv4 address: %s", address, url.host.c_str(), problem.c_str());
        close(fd);
        return;
    }

    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) < 0
        || listen(fd, kListenBacklog) < 0) {
        int failure = errno;
        g_warning("Cannot listen on %s: %s", address, g_strerror(failure));
        close(fd);
        return;
    }

    GUniqueOut<GError> error;
    if (!acceptOn(fd, std::move(credentials), &error.out()))
        g_warning("Cannot listen on %s: %s", address, error->message);
}

// The WebSocket handler's destroy notification: the handler is being removed, so every
// connection goes through its closing procedure, then the table goes.
void on_handler_destroyed(gpointer data)
{
    auto* app = static_cast<struct ws_app_data*>(data);
    if (!app->connections)
        return;

    // The closing procedure removes each record, so walk a copy of the keys.
    std::vector<gpointer> keys;
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, app->connections);
    while (g_hash_table_iter_next(&iter, &key, nullptr))
        keys.push_back(key);

    for (gpointer k : keys) {
        auto* record = static_cast<ws_conn_data*>(g_hash_table_lookup(app->connections, k));
        if (!record || !record->connection)
            continue;
        // The closing procedure drops the record's reference, which may be the last one: keep
        // the connection alive until the emission is over.
        GObject* connection = G_OBJECT(g_object_ref(record->connection));
        g_signal_emit_by_name(connection, "closed");
        g_object_unref(connection);
    }

    g_hash_table_unref(app->connections);
    app->connections = nullptr;
}

} // namespace

namespace qoru {

std::optional<ListenUrl> parseListenUrl(std::string_view address)
{
    for (const Scheme& scheme : kSchemes) {
        if (!address.starts_with(scheme.prefix))
            continue;

        ListenUrl url;
        url.secure = scheme.secure;
        url.port = scheme.secure ? kDefaultSecurePort : kDefaultPort;

        // The authority runs from after "://" to the first "/" (a path is not part of it).
        std::string_view authority = address.substr(scheme.prefix.size());
        authority = authority.substr(0, authority.find('/'));

        size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) {
            url.host = std::string(authority);
            return url;
        }
        url.host = std::string(authority.substr(0, colon));
        std::string portText(authority.substr(colon + 1));
        url.port = static_cast<uint16_t>(std::strtol(portText.c_str(), nullptr, 10) & 0xffff);
        return url;
    }
    return std::nullopt;
}

} // namespace qoru

extern "C" {

QORU_API void websocket_init(void* host_context, api_server* api_server, void* listener_context, const char* address,
                             void* listener_arg1, void* listener_arg2, const char* ws_path)
{
    g_return_if_fail(ws_app_data.server == nullptr);

    // The library's own event consumer comes before every connection's notifier, so that each
    // event is numbered (and its state kept) before any connection's copy is converted.
    qoru::notifications::startEventTracking();
    ws_app_data.host_context = host_context;
    ws_app_data.api_server = api_server;
    ws_app_data.ws_path = ws_path;
    qoru::sendQueueStart(&ws_app_data);
    ws_app_data.connections = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, ws_conn_data_free);
    ws_app_data.server = soup_server_new(nullptr, nullptr);

    if (address) {
        if (listener_context && isUnixSocketPath(address)) {
            listenUnixSocket(address, listener_context, listener_arg1, listener_arg2);
        } else if (auto url = qoru::parseListenUrl(address)) {
            listenUrl(address, *url);
        }
    }

    // Registered whether or not anything listens.
    qoru::addUpgradeHandler(ws_app_data.server, ws_path, on_handler_destroyed, &ws_app_data);
}

QORU_API void websocket_close(void* host_context)
{
    if (host_context && host_context != ws_app_data.host_context)
        return;

    if (ws_app_data.server) {
        // No new connection, and none left in its TLS handshake.
        qoru::stopAccepting();
        // Runs on_handler_destroyed: every connection is closed down and the table is gone.
        soup_server_remove_handler(ws_app_data.server, ws_app_data.ws_path);
        soup_server_disconnect(ws_app_data.server);
        g_object_unref(ws_app_data.server);
        ws_app_data.server = nullptr;
    }
    qoru::sendQueueStop(&ws_app_data);
    qoru::notifications::stopEventTracking();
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
