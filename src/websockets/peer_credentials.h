// What the transport tells about the peer of an upgrade request, beyond its address: whether the
// connection is TLS and the client certificate it verified, the user and group of a Unix-domain
// peer (SO_PEERCRED), and whether the peer is on this machine. The listener records them for the
// connection it is handing to the HTTP server, and they ride on that connection's request
// (object data of its SoupMessage), where the access check of the upgrade reads them.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <string>

namespace qoru {

struct PeerCredentials {
    bool secure = false;   // TLS
    bool loopback = false; // a loopback address, or a Unix-domain socket
    bool unixPeer = false; // uid and gid are the peer's
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string certSubject;    // the verified client certificate's subject DN; empty without one
    std::string certCommonName; // its CN
    std::string identity;       // who the peer is for counting failures: "192.0.2.7", "uid 1000"
};

// Watches `server`'s requests: one that starts while a connection is being handed over gets that
// connection's credentials.
void watchPeerCredentials(SoupServer* server);

// Marks the connection (`socket`, and the `stream` the HTTP server is given) being handed over
// while it lives.
class HandingOverCredentials {
public:
    HandingOverCredentials(GSocket* socket, GIOStream* stream);
    ~HandingOverCredentials();
    HandingOverCredentials(const HandingOverCredentials&) = delete;
    HandingOverCredentials& operator=(const HandingOverCredentials&) = delete;
};

// The credentials of the connection that `message` came in on, or null.
const PeerCredentials* peerCredentialsOf(SoupMessage* message);

// Reads them from `socket` and `stream` (pure of the server; tests use it).
PeerCredentials readPeerCredentials(GSocket* socket, GIOStream* stream);

} // namespace qoru
