// A record of every guarded connection, under an id of its own, until its socket is finalised or,
// once handed over, its request is in:
// the callbacks of its timer, its request's signals and its TLS steps carry the id and look the
// record up, so that one that comes after the socket has gone finds nothing.
#include "handshake_guard.h"

#include "limits/limit_log.h"
#include "limits/settings.h"
#include "listener.h"
#include "origin.h"
#include "replay_stream.h"
#include "request_head.h"

#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

namespace {

// One guarded connection, from accept until its socket is finalised or its handed-over request is in.
struct Peer {
    enum class Phase { Tls, Head, Refused, HandedOver };
    uint64_t id = 0;
    GSocket* socket = nullptr; // no reference: the record ends with the socket
    std::string address;
    guint timer = 0; // the handshake time-out, until the request is read
    Phase phase = Phase::Tls;
    // The stream over the socket (TLS or plain) until it is handed over or closed.
    qoru::GRef<GIOStream> stream;
    qoru::GRef<GSource> waitSource; // the readiness that the handshake, the head or the refusal waits for
    std::unique_ptr<qoru::ws::RequestHeadReader> head;
    size_t drained = 0; // bytes read and dropped after a refusal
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

// Ends a connection that has not been handed over: closing is immediate; the last reference to
// the socket goes with the stream, and the peer's record with the socket.
void closeUnhanded(Peer* peer)
{
    qoru::destroySource(peer->waitSource);
    peer->head.reset();
    if (qoru::GRef<GIOStream> stream = std::move(peer->stream))
        g_io_stream_close(stream.get(), nullptr, nullptr);
}

// Makes `source` what the peer waits for, calling `callback` with the peer's id (the peer may be
// gone by then: the callback looks it up).
void waitOn(Peer* peer, GSource* source, GSourceFunc callback)
{
    peer->waitSource = qoru::adoptGRef(source);
    g_source_set_callback(source, callback, GSIZE_TO_POINTER(peer->id), nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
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
    // A refused peer was told why; the time-out only ends the wait for its end of the connection.
    if (peer->phase != Peer::Phase::Refused)
        qoru::limits::logLimit(qoru::limits::Limit::HandshakeTimeout, {0, peer->address});
    if (peer->stream) {
        closeUnhanded(peer);
        return G_SOURCE_REMOVE;
    }
    g_socket_shutdown(peer->socket, TRUE, TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

// The request of a handed-over connection is in: nothing is left to time, so the record goes now
// rather than with the socket, and an idle connection keeps nothing of its handshake.
void endHandshake(Peer* peer)
{
    stopTimer(peer);
    if (peer->phase != Peer::Phase::HandedOver)
        return;
    g_object_weak_unref(G_OBJECT(peer->socket), on_socket_finalized, peer);
    Guard& state = guard();
    if (state.handingOver == peer)
        state.handingOver = nullptr;
    state.peers.erase(peer->id);
}

void on_request_body_read(SoupMessage*, gpointer id)
{
    if (Peer* peer = findPeer(id))
        endHandshake(peer);
}

// The head is in: a request without a body has finished its handshake; a body (within
// max-request-body: the request head's check refused a longer one before libsoup saw it) must be
// in within the time-out too.
void on_request_head_read(SoupMessage* message, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return;
    SoupMessageHeaders* headers = message->request_headers;
    SoupEncoding encoding = soup_message_headers_get_encoding(headers);
    goffset length = encoding == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(headers) : 0;
    bool unknownLength = encoding != SOUP_ENCODING_NONE && encoding != SOUP_ENCODING_CONTENT_LENGTH;
    // The HTTP server ends a connection after one request (see on_request_started); a client that
    // is not upgrading is told so, rather than finding out when it sends the next one.
    if (!soup_message_headers_header_contains(headers, "Upgrade", "websocket"))
        soup_message_headers_replace(message->response_headers, "Connection", "close");
    // A request that does not name the server is answered without a handler: the page and the
    // WebSocket alike, and whatever else the host serves.
    if (unsigned status = qoru::hostRefusal(message, peer->address)) {
        soup_message_set_status_full(message, status, qoru::ws::statusPhrase(status));
        soup_message_headers_replace(message->response_headers, "Connection", "close");
    }
    if (length > 0 || unknownLength) {
        g_signal_connect(message, "got-body", G_CALLBACK(on_request_body_read), id);
        return;
    }
    endHandshake(peer);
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
    peer->phase = Peer::Phase::HandedOver;
    state.handingOver = peer;
    state.handOver(peer->socket, stream, peer->address);
    state.handingOver = nullptr;
}

// ---- a refused request ---------------------------------------------------------------------------

// What a refused peer may still send, read and dropped so that the end of the connection is an
// orderly one (closing with unread input would reset it, and the peer could lose the answer).
constexpr size_t kMostDrained = 1024 * 1024;

gboolean on_refused_readable(GSocket*, GIOCondition, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    char buffer[4096];
    for (;;) {
        ssize_t got = recv(g_socket_get_fd(peer->socket), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return G_SOURCE_CONTINUE;
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0 && (peer->drained += size_t(got)) <= kMostDrained)
            continue;
        // The peer's end, a failure, or more than a refused peer may send.
        peer->waitSource.reset();
        closeUnhanded(peer);
        return G_SOURCE_REMOVE;
    }
}

// Answers a request head that `verdict` refused: the status line and "Connection: close", the end
// of the output, then what the peer still sends is dropped until it ends too (or the time-out).
void refuse(Peer* peer, const qoru::ws::RequestHeadReader::Verdict& verdict)
{
    if (verdict.limit) {
        qoru::limits::logLimit(*verdict.limit, {0, peer->address}, verdict.detail);
    } else {
        qoru::limits::logConnection(
            {0, peer->address}, "bad request (" + verdict.detail + "), refused with " + std::to_string(verdict.status));
    }
    peer->phase = Peer::Phase::Refused;
    peer->head.reset();
    // A socket just read from takes this much at once.
    std::string response = qoru::ws::refusalResponse(verdict.status);
    GOutputStream* output = g_io_stream_get_output_stream(peer->stream.get());
    g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(output), response.data(), response.size(),
                                               nullptr, nullptr);
    // Over TLS, the close says goodbye in TLS.
    g_output_stream_close(output, nullptr, nullptr);
    g_socket_shutdown(peer->socket, FALSE, TRUE, nullptr);
    waitOn(peer, g_socket_create_source(peer->socket, G_IO_IN, nullptr), G_SOURCE_FUNC(on_refused_readable));
}

// ---- the request head --------------------------------------------------------------------------------

void readHead(Peer* peer);

gboolean on_head_readable(GObject*, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    peer->waitSource.reset();
    readHead(peer);
    return G_SOURCE_REMOVE;
}

// Reads the request head until it is in, refused or the socket has no more for now. A head that is
// in goes to the HTTP server with the bytes read given back first.
void readHead(Peer* peer)
{
    auto* input = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(peer->stream.get()));
    char buffer[4096];
    for (;;) {
        qoru::GUniqueOut<GError> error;
        gssize got = g_pollable_input_stream_read_nonblocking(input, buffer, sizeof buffer, nullptr, &error.out());
        if (got < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            waitOn(peer, g_pollable_input_stream_create_source(input, nullptr), G_SOURCE_FUNC(on_head_readable));
            return;
        }
        if (got <= 0) {
            // The peer went away (or its connection failed) before its request was in.
            closeUnhanded(peer);
            return;
        }
        qoru::ws::RequestHeadReader::Verdict verdict = peer->head->take(std::string_view(buffer, size_t(got)));
        switch (verdict.kind) {
        case qoru::ws::RequestHeadReader::Verdict::Kind::More:
            continue;
        case qoru::ws::RequestHeadReader::Verdict::Kind::Refused:
            refuse(peer, verdict);
            return;
        case qoru::ws::RequestHeadReader::Verdict::Kind::Complete: {
            qoru::GRef<GIOStream> stream = std::move(peer->stream);
            std::string readAhead = peer->head->takeBytes();
            peer->head.reset();
            auto replay = qoru::adoptGRef(qoru::replayStreamNew(stream.get(), std::move(readAhead)));
            handOver(peer, replay.get()); // may end the peer record
            return;
        }
        }
    }
}

void startHead(Peer* peer)
{
    const qoru::Settings& limits = qoru::settings();
    peer->phase = Peer::Phase::Head;
    peer->head = std::make_unique<qoru::ws::RequestHeadReader>(
        qoru::ws::HeadBounds{limits.maxHeaderBytes, limits.maxHeaderCount, limits.maxUrlLength, limits.maxRequestBody});
    readHead(peer);
}

// ---- the TLS handshake -------------------------------------------------------------------------------

void stepHandshake(Peer* peer);

gboolean on_handshake_ready(GSocket*, GIOCondition, gpointer id)
{
    Peer* peer = findPeer(id);
    if (!peer)
        return G_SOURCE_REMOVE;
    peer->waitSource.reset();
    stepHandshake(peer);
    return G_SOURCE_REMOVE;
}

void stepHandshake(Peer* peer)
{
    std::string problem;
    qoru::tls::HandshakeStep step = qoru::tls::handshake(peer->stream.get(), problem);
    switch (step) {
    case qoru::tls::HandshakeStep::Done:
        startHead(peer);
        return;
    case qoru::tls::HandshakeStep::WantRead:
    case qoru::tls::HandshakeStep::WantWrite: {
        GIOCondition condition = step == qoru::tls::HandshakeStep::WantRead ? G_IO_IN : G_IO_OUT;
        waitOn(peer, g_socket_create_source(peer->socket, condition, nullptr), G_SOURCE_FUNC(on_handshake_ready));
        return;
    }
    case qoru::tls::HandshakeStep::Failed:
        qoru::limits::logConnection({0, peer->address}, "TLS handshake failed, closed: " + problem);
        closeUnhanded(peer);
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

    // Handshakes and request heads in progress end here; their records go with their sockets.
    std::vector<Peer*> handshaking;
    for (auto& [id, peer] : state.peers) {
        if (peer->stream)
            handshaking.push_back(peer.get());
    }
    for (Peer* peer : handshaking)
        closeUnhanded(peer);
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
        peer->stream = adoptGRef(tls::newServerStream(socket.get(), state.credentials));
        socket.reset();
        stepHandshake(peer);
        return;
    }
    peer->stream = adoptGRef(G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get())));
    socket.reset();
    startHead(peer);
}

} // namespace qoru
