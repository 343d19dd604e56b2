// The WebSocket upgrade handler of the server's path.
#pragma once

#include <libsoup/soup.h>

namespace qoru {

// Registers the handler that upgrades requests on `path` (and below it, as libsoup matches
// paths) and hands every new WebSocket connection to the registry. `destroy` is called with
// `data` when the handler is removed.
void addUpgradeHandler(SoupServer* server, const char* path, GDestroyNotify destroy, gpointer data);

} // namespace qoru
