// Which browser pages may open a WebSocket connection (the allowed-origins policy), and the
// subprotocol the server speaks. Both are decided on the upgrade request, before the handshake
// is answered.
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace qoru {

// Whether the upgrade request `message` may go on. A request without an Origin header (not a
// browser) always may; with the check off (the default) every request may. A refusal is logged
// with the peer `peer`.
bool originAllowed(SoupMessage* message, const std::string& peer);

// The subprotocols to offer for `message`: {"jsonrpc", NULL} when the client asks for jsonrpc,
// else none, so that a client asking only for others is served without one, as it always was.
const char* const* subprotocolsFor(SoupMessage* message);

// Whether page origin `origin` ("http://host:port") names the host and port of the request's
// Host header `host` ("host:port"; a missing port is the origin scheme's default).
bool sameOrigin(const char* origin, const char* host);

} // namespace qoru
