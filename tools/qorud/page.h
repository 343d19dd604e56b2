// The event viewer page: plain HTML, CSS and JavaScript built into qorud (GResource), served at
// "/" on the server's own address beside the WebSocket path.
// While qorud asks for credentials, the page, its files and /session (who is logged in, and the
// rights) ask for them too, decided as the WebSocket upgrade is.
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace qorud {

// Serves the page on `server`; the page connects to the WebSocket at `wsPath` on the host it
// was loaded from. `wsPath` must stay valid while the handler is registered.
void servePage(SoupServer* server, const std::string& wsPath);

} // namespace qorud
