/*
 * Attaches a peer's transport credentials to the request that its connection starts. A
 * HandingOverCredentials object puts the socket and stream in a file-wide slot, and the
 * "request-started" handler reads them from there while the object lives. The handler stores the
 * result on the message, where peerCredentialsOf finds it later. So watchPeerCredentials must have
 * been called on the server before the hand-over, and the guard must span the whole accept call.
 */
#include "peer_credentials.h"

#include "replay_stream.h"

#include "access_gate.h"
#include "peer_count.h"
#include "tls_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr const char* kCredentialsKey = "qoru-peer-credentials";

// The connection that soup_server_accept_iostream is taking now; its request starts inside it.
struct HandingOver {
    // Plain pointers without a reference: the caller keeps both objects alive while the guard
    // exists.
    GSocket* socket = nullptr;
    GIOStream* stream = nullptr;
};
HandingOver handingOver;

void freeCredentials(gpointer data)
{
    delete static_cast<qoru::PeerCredentials*>(data);
}

void on_request_started(SoupServer*, SoupMessage* message, SoupClientContext*, gpointer)
{
    // Only the access check reads them.
    if (!handingOver.socket || !qoru::activeAccessGate())
        return;
    auto* credentials = new qoru::PeerCredentials(qoru::readPeerCredentials(handingOver.socket, handingOver.stream));
    // The message owns the credentials from here; GLib calls freeCredentials when the message is
    // finalized or the key is set again.
    g_object_set_data_full(G_OBJECT(message), kCredentialsKey, credentials, freeCredentials);
}

bool isLoopback(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family != AF_INET6)
        return false;
    const in6_addr& inet6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&inet6))
        return inet6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&inet6);
}

} // namespace

namespace qoru {

void watchPeerCredentials(SoupServer* server)
{
    g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), nullptr);
}

HandingOverCredentials::HandingOverCredentials(GSocket* socket, GIOStream* stream)
{
    handingOver = {socket, stream};
}

HandingOverCredentials::~HandingOverCredentials()
{
    handingOver = {};
}

const PeerCredentials* peerCredentialsOf(SoupMessage* message)
{
    return static_cast<const PeerCredentials*>(g_object_get_data(G_OBJECT(message), kCredentialsKey));
}

PeerCredentials readPeerCredentials(GSocket* socket, GIOStream* stream)
{
    PeerCredentials credentials;
    int fd = g_socket_get_fd(socket);
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    // Without an address the peer gets the identity "unknown" and does not count as loopback.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        address.ss_family = AF_UNSPEC;
    long uid = -1;
    if (g_socket_get_family(socket) == G_SOCKET_FAMILY_UNIX) {
        address.ss_family = AF_UNIX;
        credentials.loopback = true;
        ucred peer = {};
        socklen_t size = sizeof peer;
        // If this fails, unixPeer stays false and uid stays -1, so the identity becomes "uid
        // unknown" rather than that of user 0.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            credentials.unixPeer = true;
            credentials.uid = peer.uid;
            credentials.gid = peer.gid;
            uid = long(peer.uid);
        }
    } else {
        credentials.loopback = isLoopback(address);
    }
    credentials.identity = ws::peerIdentity(address, uid);
    // The handshake guard hands the server its replay of the request head over the TLS stream.
    if (GIOStream* base = replayStreamBase(stream))
        stream = base;
    // Must follow the unwrapping above, since the TLS lookup is meant for the underlying stream.
    credentials.secure = tls::socketOf(stream) != nullptr;
    if (credentials.secure)
        tls::clientCertificate(stream, credentials.certSubject, credentials.certCommonName);
    return credentials;
}

} // namespace qoru
