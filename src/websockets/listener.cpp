// Accepting connections: one accept source on the listening socket, and a count of the accepted
// connections whose sockets are not gone yet, all together (what max-connections bounds) and per
// peer (max-connections-per-peer). Each accepted
// connection goes through the handshake guard (handshake_guard.h), which hands it back here to be
// given to the HTTP server once its TLS handshake, if any, is done.
//
// Running out of descriptors (EMFILE, ENFILE) or of kernel memory stops accepting for a while
// instead of for good: the source is taken off and put back after a pause that doubles up to a
// second while the shortage lasts; the connections wait in the backlog meanwhile.
#include "listener.h"

#include "glib_ptr.h"
#include "handshake_guard.h"
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "listen_address.h"
#include "peer_count.h"
#include "peer_credentials.h"
#include "request_head.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connections taken in one turn of the main loop, so that a flood of them does not starve the
// connections already open.
constexpr int kAcceptsPerTurn = 32;
constexpr guint kFirstPauseMs = 50;
constexpr guint kLongestPauseMs = 1000;
// Descriptors that max-connections leaves to the host by default: an eighth of the limit, and at
// least 64 (its own files, sockets and pipes, and the library's few).
constexpr unsigned long kHostDescriptorsMin = 64;
constexpr unsigned long kHostDescriptorsShare = 8;
// What a peer that is refused over a connection limit reads (plain HTTP only; a TLS peer is
// closed, as there is no session to answer in): the status of the limit's row.
std::string refusalText(qoru::limits::Limit limit)
{
    return qoru::ws::refusalResponse(qoru::limits::limitRow(limit).code);
}

struct Acceptor {
    SoupServer* server = nullptr; // no reference: accepting stops before the server goes
    qoru::GRef<GSocket> listening;
    qoru::GRef<GSource> source;
    guint pauseTimer = 0;
    guint pauseMs = 0;
    qoru::tls::CredentialsRef credentials;
    size_t open = 0;                         // accepted connections whose sockets are not finalised yet
    qoru::ws::PeerCount peers;               // the same, per peer
    unsigned descriptorLimitConnections = 0; // max-connections by default, from RLIMIT_NOFILE
};

// Outlives every socket: a connection may end after the server has stopped.
Acceptor& acceptor()
{
    static Acceptor* instance = new Acceptor;
    return *instance;
}

} // namespace

namespace {

// ---- accepted connections ----------------------------------------------------------------------------

// An accepted connection's socket is gone: it no longer counts against max-connections, nor
// against its peer's max-connections-per-peer (`data`: the peer's identity, owned).
void on_socket_finalized(gpointer data, GObject*)
{
    auto* identity = static_cast<std::string*>(data);
    --acceptor().open;
    acceptor().peers.remove(*identity);
    delete identity;
}

void handOver(GSocket* socket, GIOStream* stream, const std::string& peer)
{
    Acceptor& state = acceptor();
    // libsoup takes Internet addresses only, and fails on a connection without them when it is
    // asked for one; a Unix-domain connection is given 0.0.0.0 port 0, no address.
    auto internetAddress = [](GSocketAddress* address) {
        if (address && G_IS_INET_SOCKET_ADDRESS(address))
            return qoru::adoptGRef(address);
        if (address)
            g_object_unref(address);
        auto any = qoru::adoptGRef(g_inet_address_new_any(G_SOCKET_FAMILY_IPV4));
        return qoru::adoptGRef(g_inet_socket_address_new(any.get(), 0));
    };
    auto local = internetAddress(g_socket_get_local_address(socket, nullptr));
    auto remote = internetAddress(g_socket_get_remote_address(socket, nullptr));

    qoru::GUniqueOut<GError> error;
    // The request that starts inside the hand-over carries what the transport knows of the peer.
    qoru::HandingOverCredentials credentials(socket, stream);
    bool taken = soup_server_accept_iostream(state.server, stream, local.get(), remote.get(), &error.out());
    if (!taken) {
        qoru::limits::logConnection({0, peer}, error ? error->message : "the HTTP server did not take the connection");
        g_io_stream_close(stream, nullptr, nullptr);
    }
}

// ---- accepting ---------------------------------------------------------------------------------------

void refuse(int fd, const std::string& address, qoru::limits::Limit limit, std::string_view detail = {})
{
    qoru::limits::logLimit(limit, {0, address}, detail);
    if (!acceptor().credentials) {
        // Best effort: a socket just accepted takes this much at once.
        std::string text = refusalText(limit);
        ssize_t ignored = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    close(fd);
}

// Who the peer of `fd` is for max-connections-per-peer: its address, or its user id.
std::string identityOf(int fd, const sockaddr_storage& address)
{
    long uid = -1;
    if (address.ss_family == AF_UNIX) {
        ucred credentials = {};
        socklen_t length = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
            uid = long(credentials.uid);
    }
    return qoru::ws::peerIdentity(address, uid);
}

// max-connections-per-peer as it stands with `connections` for max-connections (0: none).
unsigned connectionsPerPeer(unsigned connections)
{
    unsigned setting = qoru::settings().maxConnectionsPerPeer;
    if (setting != qoru::kQuarterOfMaxConnections)
        return setting;
    return connections ? std::max(1u, connections / 4) : 0;
}

// Takes the accepted `fd`, already counted for its peer `identity`.
void take(int fd, std::string address, bool tcp, std::string identity)
{
    Acceptor& state = acceptor();
    if (tcp) {
        // As libsoup's own listener does: small frames go out at once instead of waiting for the
        // peer's acknowledgement of the last one.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    }
    qoru::GUniqueOut<GError> error;
    auto socket = qoru::adoptGRef(g_socket_new_from_fd(fd, &error.out()));
    if (!socket) {
        qoru::limits::logConnection({0, address}, error->message);
        state.peers.remove(identity);
        close(fd);
        return;
    }
    ++state.open;
    g_object_weak_ref(G_OBJECT(socket.get()), on_socket_finalized, new std::string(std::move(identity)));
    qoru::guardHandshake(std::move(socket), std::move(address));
}

bool isShortage(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void attachAcceptSource();

gboolean on_pause_over(gpointer)
{
    Acceptor& state = acceptor();
    state.pauseTimer = 0;
    attachAcceptSource();
    return G_SOURCE_REMOVE;
}

void pauseAccepting(int code)
{
    Acceptor& state = acceptor();
    bool first = state.pauseMs == 0;
    state.pauseMs = first ? kFirstPauseMs : std::min(state.pauseMs * 2, kLongestPauseMs);
    if (first)
        g_warning("Cannot accept connections: %s; trying again every %u ms at most until it works", g_strerror(code),
                  kLongestPauseMs);
    qoru::destroySource(state.source);
    state.pauseTimer = g_timeout_add(state.pauseMs, on_pause_over, nullptr);
}

gboolean on_listening_socket_ready(GSocket*, GIOCondition, gpointer)
{
    Acceptor& state = acceptor();
    int listeningFd = g_socket_get_fd(state.listening.get());
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage address;
        socklen_t length = sizeof address;
        int fd = accept4(listeningFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK)
                break;
            if (isShortage(code)) {
                pauseAccepting(code);
                return G_SOURCE_REMOVE;
            }
            // A connection that failed before it was taken (ECONNABORTED and the like).
            continue;
        }
        if (state.pauseMs) {
            g_message("Accepting connections again");
            state.pauseMs = 0;
        }
        auto gaddress = qoru::adoptGRef(g_socket_address_new_from_native(&address, length));
        std::string peer = qoru::peerAddressText(gaddress.get());
        unsigned limit = qoru::settings().maxConnections;
        if (limit == qoru::kMaxConnectionsFromDescriptors)
            limit = state.descriptorLimitConnections;
        if (limit && state.open >= limit) {
            refuse(fd, peer, qoru::limits::Limit::MaxConnections);
            continue;
        }
        std::string identity = identityOf(fd, address);
        unsigned perPeer = connectionsPerPeer(limit);
        if (!state.peers.add(identity, perPeer)) {
            refuse(fd, peer, qoru::limits::Limit::MaxConnectionsPerPeer, std::to_string(perPeer));
            continue;
        }
        take(fd, std::move(peer), address.ss_family != AF_UNIX, std::move(identity));
        if (!state.listening)
            return G_SOURCE_REMOVE; // a handler stopped the server
    }
    return G_SOURCE_CONTINUE;
}

void attachAcceptSource()
{
    Acceptor& state = acceptor();
    state.source = qoru::adoptGRef(g_socket_create_source(state.listening.get(), G_IO_IN, nullptr));
    g_source_set_callback(state.source.get(), G_SOURCE_FUNC(on_listening_socket_ready), nullptr, nullptr);
    g_source_attach(state.source.get(), g_main_context_get_thread_default());
}

} // namespace

namespace qoru {

void startAccepting(SoupServer* server, GSocket* socket, tls::CredentialsRef credentials)
{
    g_return_if_fail(SOUP_IS_SERVER(server) && G_IS_SOCKET(socket));
    Acceptor& state = acceptor();
    g_return_if_fail(!state.listening);

    state.server = server;
    state.listening = qoru::GRef<GSocket>(socket);
    state.credentials = std::move(credentials);
    state.pauseMs = 0;
    rlimit descriptors = {};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    state.descriptorLimitConnections = qoru::connectionsForDescriptors(descriptors.rlim_cur);
    qoru::startGuarding(server, state.credentials, handOver);
    attachAcceptSource();
}

void stopAccepting()
{
    Acceptor& state = acceptor();
    if (!state.listening)
        return;
    qoru::destroySource(state.source);
    g_clear_handle_id(&state.pauseTimer, g_source_remove);
    g_socket_close(state.listening.get(), nullptr);
    state.listening.reset();
    state.server = nullptr;
    state.credentials.reset();
    stopGuarding();
}

GSocket* acceptingSocket()
{
    return acceptor().listening.get();
}

bool acceptingWithTls()
{
    return bool(acceptor().credentials);
}

unsigned connectionsForDescriptors(unsigned long descriptors)
{
    unsigned long host = std::max(kHostDescriptorsMin, descriptors / kHostDescriptorsShare);
    unsigned long connections = descriptors > 2 * host ? descriptors - host : descriptors / 2;
    return unsigned(std::clamp<unsigned long>(connections, 1, G_MAXUINT));
}

std::string peerAddressText(GSocketAddress* address)
{
    if (address && G_IS_INET_SOCKET_ADDRESS(address)) {
        auto* inet = G_INET_SOCKET_ADDRESS(address);
        // What handOver gives libsoup for a Unix-domain connection; no TCP peer has port 0.
        if (g_inet_socket_address_get_port(inet) == 0
            && g_inet_address_get_is_any(g_inet_socket_address_get_address(inet)))
            return "unix socket";
        GInetAddress* host = g_inet_socket_address_get_address(inet);
        unsigned port = g_inet_socket_address_get_port(inet);
        // An IPv4 client of a server on [::] comes as an IPv4-mapped address (::ffff:a.b.c.d):
        // it is named as the IPv4 address it is.
        const guint8* bytes = g_inet_address_to_bytes(host);
        static constexpr guint8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (g_inet_address_get_family(host) == G_SOCKET_FAMILY_IPV6
            && std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            auto ipv4 = adoptGRef(g_inet_address_new_from_bytes(bytes + sizeof kMappedPrefix, G_SOCKET_FAMILY_IPV4));
            GUnique<char> text(g_inet_address_to_string(ipv4.get()));
            return formatHostPort(text.get(), port);
        }
        GUnique<char> text(g_inet_address_to_string(host));
        return formatHostPort(text.get(), port);
    }
    return "unix socket";
}

} // namespace qoru
