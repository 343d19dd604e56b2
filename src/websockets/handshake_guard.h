// The handshake guard of accepted connections: from accept until its request is in, a connection
// has handshake-timeout to finish its handshake (the TLS handshake when the listener is secure,
// then the HTTP request head, and a body if it has one). The TLS handshake moves one step each time the socket is ready
// (tls_stream.h); the request head is read and checked (request_head.h) before the HTTP server is
// handed the connection, with the head given back to it (replay_stream.h), and a head that is
// refused is answered with its status here. Every request must also pass the Host check
// (origin.h). The listener (listener.h) accepts, counts and hands over; the guard watches.
#pragma once

#include "glib_ptr.h"
#include "tls_stream.h"

#include <libsoup/soup.h>

#include <string>

namespace qoru {

// Hands a connection whose TLS handshake, if any, is done to the HTTP server: `stream` on
// accepted `socket` from peer `address`. The guard times the request that the server starts
// meanwhile.
using HandOver = void (*)(GSocket* socket, GIOStream* stream, const std::string& address);

// Starts guarding the connections handed to `server` (no reference: guarding stops before the
// server goes), through TLS with `credentials` when they are set; `handOver` hands them over.
void startGuarding(SoupServer* server, tls::CredentialsRef credentials, HandOver handOver);

// Stops guarding: every TLS handshake in progress ends (its connection closes). Connections that
// have been handed over are the HTTP server's to close.
void stopGuarding();

// Takes `socket` (just accepted from `address`, non-blocking; the caller's reference) through its
// handshake: starts the time-out, then the TLS handshake or at once the hand-over. The guard's
// record of it ends when the socket is finalised.
void guardHandshake(GRef<GSocket> socket, std::string address);

} // namespace qoru
