// Accepting connections: one accept source on the listening socket, a record of every accepted
// connection until its socket is gone (the count that max-connections bounds), the time-out of its
// handshake (TLS and the HTTP request head, until handshake-timeout), and the TLS handshake itself,
// one step each time the socket is ready.
//
// Running out of descriptors (EMFILE, ENFILE) or of kernel memory stops accepting for a while
// instead of for good: the source is taken off and put back after a pause that doubles up to a
// second while the shortage lasts; the connections wait in the backlog meanwhile.
#include "listener.h"

#include "glib_ptr.h"
#include "limits/settings.h"
#include "listen_address.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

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
// More lines than this in one second are summed up in one line.
constexpr unsigned kLogLinesPerSecond = 10;

// What a peer that is refused over the connection limit reads (plain HTTP only; a TLS peer is
// closed, as there is no session to answer in).
constexpr char kRefusal[] = "HTTP/1.1 503 Service Unavailable\r\n"
                            "Connection: close\r\n"
                            "Content-Length: 0\r\n"
                            "\r\n";

// One accepted connection, from accept until its socket is finalised.
struct Peer {
    uint64_t id = 0;
    GSocket* socket = nullptr; // no reference: the record ends with the socket
    std::string address;
    guint timer = 0;                // the handshake time-out, until the request is read
    GIOStream* tlsStream = nullptr; // one reference, while the TLS handshake runs
    GSource* handshakeSource = nullptr;
};

struct Acceptor {
    SoupServer* server = nullptr; // no reference: accepting stops before the server goes
    GSocket* listening = nullptr; // one reference
    GSource* source = nullptr;
    guint pauseTimer = 0;
    guint pauseMs = 0;
    qoru::tls::CredentialsRef credentials;
    gulong requestStarted = 0;
    std::unordered_map<uint64_t, Peer*> peers;
    uint64_t lastPeerId = 0;
    Peer* handingOver = nullptr; // the peer that soup_server_accept_iostream is taking
    unsigned descriptorLimitConnections = 0; // max-connections by default, from RLIMIT_NOFILE
};

// Outlives every socket: a connection may end after the server has stopped.
Acceptor& acceptor()
{
    static Acceptor* instance = new Acceptor;
    return *instance;
}

// ---- log lines ---------------------------------------------------------------------------------------

int64_t logWindow = 0;
unsigned logLines = 0;
unsigned logSuppressed = 0;
guint logSummaryTimer = 0;

gboolean on_log_summary(gpointer)
{
    logSummaryTimer = 0;
    if (logSuppressed)
        g_message("%u more connections were refused or closed before their upgrade", logSuppressed);
    logSuppressed = 0;
    return G_SOURCE_REMOVE;
}

// "Connection from PEER: WHAT" at the message level; past kLogLinesPerSecond lines in a second the
// rest are counted and summed up in one line a second later.
void logPeer(const std::string& peer, const char* what)
{
    int64_t now = g_get_monotonic_time() / G_USEC_PER_SEC;
    if (now != logWindow) {
        logWindow = now;
        logLines = 0;
    }
    if (logLines >= kLogLinesPerSecond) {
        if (!logSuppressed++ && !logSummaryTimer)
            logSummaryTimer = g_timeout_add_seconds(1, on_log_summary, nullptr);
        return;
    }
    ++logLines;
    g_message("Connection from %s: %s", peer.c_str(), what);
}

// ---- peers -------------------------------------------------------------------------------------------

Peer* findPeer(gpointer id)
{
    auto& peers = acceptor().peers;
    auto found = peers.find(uint64_t(GPOINTER_TO_SIZE(id)));
    return found == peers.end() ? nullptr : found->second;
}

void stopHandshake(Peer* peer)
{
    qoru::destroySource(peer->handshakeSource);
    if (peer->tlsStream) {
        // Closing is immediate; the last reference to the socket goes with the stream.
        g_io_stream_close(peer->tlsStream, nullptr, nullptr);
        g_clear_object(&peer->tlsStream);
    }
}

void stopTimer(Peer* peer)
{
    g_clear_handle_id(&peer->timer, g_source_remove);
}

void on_socket_finalized(gpointer data, GObject*)
{
    auto* peer = static_cast<Peer*>(data);
    stopTimer(peer);
    acceptor().peers.erase(peer->id);
    delete peer;
}

// The peer missed the handshake time-out: its socket is shut down, which ends the TLS handshake
// or makes libsoup see the end of the request, and libsoup closes the connection as for any peer
// that goes away.
gboolean on_handshake_timeout(gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    peer->timer = 0;
    logPeer(peer->address, "handshake not complete within handshake-timeout, closed");
    if (peer->tlsStream) {
        stopHandshake(peer);
        return G_SOURCE_REMOVE;
    }
    g_socket_shutdown(peer->socket, TRUE, TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

void on_request_body_read(SoupMessage*, gpointer id)
{
    if (Peer* peer = findPeer(id))
        stopTimer(peer);
}

// The head is in: a request without a body has finished its handshake. libsoup would hold a body
// whole, so one over max-request-body (or of a length not known in advance) ends the connection
// here; a smaller one must be in within the time-out too.
void on_request_head_read(SoupMessage* message, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return;
    SoupMessageHeaders* headers = message->request_headers;
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    goffset length = encoding == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(headers) : 0;
    size_t limit = qoru::settings().maxRequestBody;
    bool unknownLength = encoding != SOUP_ENCODING_NONE && encoding != SOUP_ENCODING_CONTENT_LENGTH;
    if (limit && (unknownLength || length < 0 || guint64(length) > limit)) {
        stopTimer(peer);
        logPeer(peer->address, "request body over max-request-body, closed");
        g_socket_shutdown(peer->socket, TRUE, TRUE, nullptr);
        return;
    }
    // The HTTP server ends a connection after one request (see on_request_started); a client that
    // is not upgrading is told so, rather than finding out when it sends the next one.
    if (!soup_message_headers_header_contains(headers, "Upgrade", "websocket"))
        soup_message_headers_replace(message->response_headers, "Connection", "close");
    if (length > 0 || unknownLength) {
        g_signal_connect(message, "got-body", G_CALLBACK(on_request_body_read), id);
        return;
    }
    stopTimer(peer);
}

// Emitted inside soup_server_accept_iostream for the connection being handed over: its request
// (the head, and a body if it has one) ends the handshake time-out. The HTTP server reads one request per connection (it keeps a
// connection open for more only on listeners of its own), so there is no later one to time.
void on_request_started(SoupServer*, SoupMessage* message, SoupClientContext*, gpointer)
{
    Peer* peer = acceptor().handingOver;
    if (!peer)
        return;
    g_signal_connect(message, "got-headers", G_CALLBACK(on_request_head_read), GSIZE_TO_POINTER(peer->id));
}

void handOver(Peer* peer, GIOStream* stream)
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
    auto local = internetAddress(g_socket_get_local_address(peer->socket, nullptr));
    auto remote = internetAddress(g_socket_get_remote_address(peer->socket, nullptr));

    state.handingOver = peer;
    qoru::GUniqueOut<GError> error;
    bool taken = soup_server_accept_iostream(state.server, stream, local.get(), remote.get(), &error.out());
    state.handingOver = nullptr;
    if (!taken) {
        logPeer(peer->address, error ? error->message : "the HTTP server did not take the connection");
        g_io_stream_close(stream, nullptr, nullptr);
    }
}

// ---- the TLS handshake -------------------------------------------------------------------------------

void stepHandshake(Peer* peer);

gboolean on_handshake_ready(GSocket*, GIOCondition, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    g_source_unref(peer->handshakeSource);
    peer->handshakeSource = nullptr;
    stepHandshake(peer);
    return G_SOURCE_REMOVE;
}

void stepHandshake(Peer* peer)
{
    std::string problem;
    qoru::tls::HandshakeStep step = qoru::tls::handshake(peer->tlsStream, problem);
    switch (step) {
    case qoru::tls::HandshakeStep::Done: {
        GIOStream* stream = std::exchange(peer->tlsStream, nullptr);
        handOver(peer, stream); // may end the peer record
        g_object_unref(stream);
        return;
    }
    case qoru::tls::HandshakeStep::WantRead:
    case qoru::tls::HandshakeStep::WantWrite: {
        GIOCondition condition = step == qoru::tls::HandshakeStep::WantRead ? G_IO_IN : G_IO_OUT;
        peer->handshakeSource = g_socket_create_source(peer->socket, condition, nullptr);
        g_source_set_callback(peer->handshakeSource, G_SOURCE_FUNC(on_handshake_ready), GSIZE_TO_POINTER(peer->id),
                              nullptr);
        g_source_attach(peer->handshakeSource, g_main_context_get_thread_default());
        return;
    }
    case qoru::tls::HandshakeStep::Failed:
        logPeer(peer->address, ("TLS handshake failed, closed: " + problem).c_str());
        stopHandshake(peer);
        return;
    }
}

// ---- accepting ---------------------------------------------------------------------------------------

void refuse(int fd, const std::string& address)
{
    logPeer(address, "connections at max-connections, refused");
    if (!acceptor().credentials) {
        // Best effort: a socket just accepted takes this much at once.
        ssize_t ignored = send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    close(fd);
}

void take(int fd, std::string address, bool tcp)
{
    Acceptor& state = acceptor();
    if (tcp) {
        // As libsoup's own listener does: small frames go out at once instead of waiting for the
        // peer's acknowledgement of the last one.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    }
    qoru::GUniqueOut<GError> error;
    GSocket* socket = g_socket_new_from_fd(fd, &error.out());
    if (!socket) {
        logPeer(address, error->message);
        close(fd);
        return;
    }

    auto* peer = new Peer;
    peer->id = ++state.lastPeerId;
    peer->socket = socket;
    peer->address = std::move(address);
    state.peers.emplace(peer->id, peer);
    g_object_weak_ref(G_OBJECT(socket), on_socket_finalized, peer);
    if (unsigned timeout = qoru::settings().handshakeTimeout)
        peer->timer = g_timeout_add_seconds(timeout, on_handshake_timeout, GSIZE_TO_POINTER(peer->id));

    if (state.credentials) {
        peer->tlsStream = qoru::tls::newServerStream(socket, state.credentials);
        g_object_unref(socket);
        stepHandshake(peer);
        return;
    }
    GIOStream* connection = G_IO_STREAM(g_socket_connection_factory_create_connection(socket));
    g_object_unref(socket);
    handOver(peer, connection);
    g_object_unref(connection);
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
    int listeningFd = g_socket_get_fd(state.listening);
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
        if (limit && state.peers.size() >= limit) {
            refuse(fd, peer);
            continue;
        }
        take(fd, std::move(peer), address.ss_family != AF_UNIX);
        if (!state.listening)
            return G_SOURCE_REMOVE; // a handler stopped the server
    }
    return G_SOURCE_CONTINUE;
}

void attachAcceptSource()
{
    Acceptor& state = acceptor();
    state.source = g_socket_create_source(state.listening, G_IO_IN, nullptr);
    g_source_set_callback(state.source, G_SOURCE_FUNC(on_listening_socket_ready), nullptr, nullptr);
    g_source_attach(state.source, g_main_context_get_thread_default());
}

} // namespace

namespace qoru {

void startAccepting(SoupServer* server, GSocket* socket, tls::CredentialsRef credentials)
{
    g_return_if_fail(SOUP_IS_SERVER(server) && G_IS_SOCKET(socket));
    Acceptor& state = acceptor();
    g_return_if_fail(state.listening == nullptr);

    state.server = server;
    state.listening = G_SOCKET(g_object_ref(socket));
    state.credentials = std::move(credentials);
    state.pauseMs = 0;
    rlimit descriptors = {};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    state.descriptorLimitConnections = qoru::connectionsForDescriptors(descriptors.rlim_cur);
    state.requestStarted = g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
    attachAcceptSource();
}

void stopAccepting()
{
    Acceptor& state = acceptor();
    if (!state.listening)
        return;
    qoru::destroySource(state.source);
    g_clear_handle_id(&state.pauseTimer, g_source_remove);
    g_signal_handler_disconnect(state.server, state.requestStarted);
    state.requestStarted = 0;
    g_socket_close(state.listening, nullptr);
    g_clear_object(&state.listening);
    state.server = nullptr;
    state.credentials.reset();

    // Handshakes in progress end here; their records go with their sockets.
    std::vector<Peer*> handshaking;
    for (auto& [id, peer] : state.peers) {
        if (peer->tlsStream)
            handshaking.push_back(peer);
    }
    for (Peer* peer : handshaking)
        stopHandshake(peer);
}

GSocket* acceptingSocket()
{
    return acceptor().listening;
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
        if (g_inet_socket_address_get_port(inet) == 0 && g_inet_address_get_is_any(g_inet_socket_address_get_address(inet)))
            return "unix socket";
        GUnique<char> host(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
        return formatHostPort(host.get(), g_inet_socket_address_get_port(inet));
    }
    return "unix socket";
}

} // namespace qoru
