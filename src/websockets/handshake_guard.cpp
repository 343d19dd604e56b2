// A record of every guarded connection, under an id of its own, until its socket is finalised:
// the callbacks of its timer, its request's signals and its TLS steps carry the id and look the
// record up, so that one that comes after the socket has gone finds nothing.
#include "handshake_guard.h"

#include "limits/limit_log.h"
#include "limits/settings.h"
#include "listener.h"
#include "origin.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// One guarded connection, from accept until its socket is finalised.
struct Peer {
    uint64_t id = 0;
    GSocket* socket = nullptr; // no reference: the record ends with the socket
    std::string address;
    guint timer = 0;                     // the handshake time-out, until the request is read
    qoru::GRef<GIOStream> tlsStream;     // while the TLS handshake runs
    qoru::GRef<GSource> handshakeSource; // the socket's readiness the handshake waits for
};

struct Guard {
    SoupServer* server = nullptr; // no reference: guarding stops before the server goes
    qoru::tls::CredentialsRef credentials;
    qoru::HandOver handOver = nullptr;
    gulong requestStarted = 0;
    std::unordered_map<uint64_t, std::unique_ptr<Peer>> peers;
    uint64_t lastPeerId = 0;
    Peer* handingOver = nullptr; // the peer that soup_server_accept_iostream is taking
};

// Outlives every socket: a connection may end after the server has stopped.
Guard& guard()
{
    static Guard* instance = new Guard;
    return *instance;
}

Peer* findPeer(gpointer id)
{
    auto& peers = guard().peers;
    auto found = peers.find(uint64_t(GPOINTER_TO_SIZE(id)));
    return found == peers.end() ? nullptr : found->second.get();
}

void stopHandshake(Peer* peer)
{
    qoru::destroySource(peer->handshakeSource);
    if (qoru::GRef<GIOStream> stream = std::move(peer->tlsStream)) {
        // Closing is immediate; the last reference to the socket goes with the stream, and the
        // peer's record with the socket.
        g_io_stream_close(stream.get(), nullptr, nullptr);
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
    guard().peers.erase(peer->id);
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
    qoru::limits::logLimit(qoru::limits::Limit::HandshakeTimeout, {0, peer->address});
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
        qoru::limits::logLimit(qoru::limits::Limit::MaxRequestBody, {0, peer->address});
        g_socket_shutdown(peer->socket, TRUE, TRUE, nullptr);
        return;
    }
    // The HTTP server ends a connection after one request (see on_request_started); a client that
    // is not upgrading is told so, rather than finding out when it sends the next one.
    if (!soup_message_headers_header_contains(headers, "Upgrade", "websocket"))
        soup_message_headers_replace(message->response_headers, "Connection", "close");
    // A request that does not name the server is answered without a handler: the page and the
    // WebSocket alike, and whatever else the host serves.
    if (unsigned status = qoru::hostRefusal(message, peer->address)) {
        soup_message_set_status(message, status);
        soup_message_headers_replace(message->response_headers, "Connection", "close");
    }
    if (length > 0 || unknownLength) {
        g_signal_connect(message, "got-body", G_CALLBACK(on_request_body_read), id);
        return;
    }
    stopTimer(peer);
}

// Emitted inside soup_server_accept_iostream for the connection being handed over: its request
// (the head, and a body if it has one) ends the handshake time-out. The HTTP server reads one request per connection
// (it keeps a connection open for more only on listeners of its own), so there is no later one to time.
void on_request_started(SoupServer*, SoupMessage* message, SoupClientContext*, gpointer)
{
    Peer* peer = guard().handingOver;
    if (!peer)
        return;
    g_signal_connect(message, "got-headers", G_CALLBACK(on_request_head_read), GSIZE_TO_POINTER(peer->id));
}

void handOver(Peer* peer, GIOStream* stream)
{
    Guard& state = guard();
    state.handingOver = peer;
    state.handOver(peer->socket, stream, peer->address);
    state.handingOver = nullptr;
}

// ---- the TLS handshake -------------------------------------------------------------------------------

void stepHandshake(Peer* peer);

gboolean on_handshake_ready(GSocket*, GIOCondition, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    peer->handshakeSource.reset();
    stepHandshake(peer);
    return G_SOURCE_REMOVE;
}

void stepHandshake(Peer* peer)
{
    std::string problem;
    qoru::tls::HandshakeStep step = qoru::tls::handshake(peer->tlsStream.get(), problem);
    switch (step) {
    case qoru::tls::HandshakeStep::Done: {
        qoru::GRef<GIOStream> stream = std::move(peer->tlsStream);
        handOver(peer, stream.get()); // may end the peer record
        return;
    }
    case qoru::tls::HandshakeStep::WantRead:
    case qoru::tls::HandshakeStep::WantWrite: {
        GIOCondition condition = step == qoru::tls::HandshakeStep::WantRead ? G_IO_IN : G_IO_OUT;
        peer->handshakeSource = qoru::adoptGRef(g_socket_create_source(peer->socket, condition, nullptr));
        g_source_set_callback(peer->handshakeSource.get(), G_SOURCE_FUNC(on_handshake_ready),
                              GSIZE_TO_POINTER(peer->id), nullptr);
        g_source_attach(peer->handshakeSource.get(), g_main_context_get_thread_default());
        return;
    }
    case qoru::tls::HandshakeStep::Failed:
        qoru::limits::logConnection({0, peer->address}, "TLS handshake failed, closed: " + problem);
        stopHandshake(peer);
        return;
    }
}

} // namespace

namespace qoru {

void startGuarding(SoupServer* server, tls::CredentialsRef credentials, HandOver handOver)
{
    g_return_if_fail(SOUP_IS_SERVER(server) && handOver);
    Guard& state = guard();
    g_return_if_fail(state.server == nullptr);

    state.server = server;
    state.credentials = std::move(credentials);
    state.handOver = handOver;
    state.requestStarted = g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
}

void stopGuarding()
{
    Guard& state = guard();
    if (!state.server)
        return;
    g_signal_handler_disconnect(state.server, state.requestStarted);
    state.requestStarted = 0;
    state.server = nullptr;
    state.credentials.reset();

    // Handshakes in progress end here; their records go with their sockets.
    std::vector<Peer*> handshaking;
    for (auto& [id, peer] : state.peers) {
        if (peer->tlsStream)
            handshaking.push_back(peer.get());
    }
    for (Peer* peer : handshaking)
        stopHandshake(peer);
}

void guardHandshake(GRef<GSocket> socket, std::string address)
{
    g_return_if_fail(socket);
    Guard& state = guard();
    auto record = std::make_unique<Peer>();
    Peer* peer = record.get();
    peer->id = ++state.lastPeerId;
    peer->socket = socket.get();
    peer->address = std::move(address);
    state.peers.emplace(peer->id, std::move(record));
    g_object_weak_ref(G_OBJECT(socket.get()), on_socket_finalized, peer);
    if (unsigned timeout = settings().handshakeTimeout)
        peer->timer = g_timeout_add_seconds(timeout, on_handshake_timeout, GSIZE_TO_POINTER(peer->id));

    if (state.credentials) {
        peer->tlsStream = adoptGRef(tls::newServerStream(socket.get(), state.credentials));
        socket.reset();
        stepHandshake(peer);
        return;
    }
    auto connection = adoptGRef(G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get())));
    socket.reset();
    handOver(peer, connection.get());
}

} // namespace qoru
