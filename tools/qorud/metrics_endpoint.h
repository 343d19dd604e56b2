// GET /metrics: the library's counters and gauges in the Prometheus text format, for any principal
// that logs in while qorud asks for credentials.
#pragma once

#include <libsoup/soup.h>

namespace qorud {

// Serves /metrics on `server` (the library's, beside the page).
void serveMetrics(SoupServer* server);

} // namespace qorud
