// The server side of TLS on an accepted socket, driven by the main loop: the handshake moves one
// step each time the socket is ready, so a peer that goes silent in the middle of it holds no
// thread (GLib's TLS connections run every handshake on a worker of a shared pool, and a hundred
// silent peers would take every worker). After the handshake the stream is an ordinary pollable
// GIOStream that libsoup reads and writes.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace qoru::tls {

// A certificate and its private key, shared by every connection made with them.
struct Credentials;
using CredentialsRef = std::shared_ptr<Credentials>;

// Loads a PEM certificate (chain) and key, and with `clientCaFile` (null: none) the CAs that
// client certificates are verified against: a server with them asks every client for a
// certificate (a client may send none), and a handshake whose certificate they do not vouch for
// fails. Returns null with `problem` set when the files cannot be read or do not belong together.
CredentialsRef loadCredentials(const char* certFile, const char* keyFile, std::string& problem,
                               const char* clientCaFile = nullptr);

// A new TLS server stream over `socket` (connected, non-blocking), with a reference of its own to
// the socket; the handshake has not begun. Returns a new reference.
GIOStream* newServerStream(GSocket* socket, const CredentialsRef& credentials);

enum class HandshakeStep {
    Done,      // the handshake is complete: the stream may be read and written
    WantRead,  // call again when the socket is readable
    WantWrite, // call again when the socket is writable
    Failed,    // the peer is not speaking TLS with us; `problem` says why
};

// Moves the handshake of a stream made by newServerStream as far as it goes without blocking.
HandshakeStep handshake(GIOStream* stream, std::string& problem);

// The subject DN and the CN of the client certificate that the handshake of `stream` verified;
// false (both left as they are) without one, and for any stream not made by newServerStream.
bool clientCertificate(GIOStream* stream, std::string& subject, std::string& commonName);

// The socket under a stream made by newServerStream (borrowed), or null for any other stream.
GSocket* socketOf(GIOStream* stream);

// Whether the last read of a stream made by newServerStream would block until its socket is
// writable (GnuTLS has to send before it reads on), rather than until it is readable.
bool readWantsWrite(GIOStream* stream);

} // namespace qoru::tls
