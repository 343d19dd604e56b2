// The server's own accepting of connections, below libsoup's HTTP server: the connection limit and
// a listening socket that survives running out of descriptors; the handshake time-out and TLS
// without worker threads are the handshake guard's (handshake_guard.h). Each accepted connection
// goes to the HTTP server with soup_server_accept_iostream (after the TLS handshake when the
// listener is secure).
#pragma once

#include "tls_stream.h"

#include <libsoup/soup.h>

#include <string>

namespace qoru {

// Accepts connections on `socket` (bound, listening, non-blocking; taken with a reference) and
// hands each to `server`, through TLS when `credentials` is set. One socket at a time.
void startAccepting(SoupServer* server, GSocket* socket, tls::CredentialsRef credentials);

// Stops accepting: closes the listening socket and every connection that has not reached the HTTP
// server yet (those in the TLS handshake). Connections that have are the HTTP server's to close.
void stopAccepting();

// The socket accepted on, or null.
GSocket* acceptingSocket();

// Whether the connections accepted go through TLS.
bool acceptingWithTls();

// The default of max-connections for a descriptor limit of `descriptors`: what is left after the
// room that the host keeps for itself.
unsigned connectionsForDescriptors(unsigned long descriptors);

// "127.0.0.1:40312" for an IPv4 peer (also one mapped into IPv6), "[::1]:40312" for an IPv6 one,
// "unix socket" for a Unix-domain one (also as libsoup has its address from the accept path:
// 0.0.0.0 port 0).
std::string peerAddressText(GSocketAddress* address);

} // namespace qoru
