// The outbound send queue's life, owned by the server's start and stop.
#pragma once

#include <qoru/qoru.h>

namespace qoru {

// Creates the send queue of `app`.
void sendQueueStart(struct ws_app_data* app);
// Takes the queue away from writers on every thread, frees every entry unsent, releases it.
void sendQueueStop(struct ws_app_data* app);

} // namespace qoru
