// The server's gauges for the library's metrics (limits/metrics.h).
#pragma once

namespace qoru {

// Registers them; on the main-loop thread when the server starts. Again is harmless.
void registerServerGauges();

} // namespace qoru
