// The outbound send queue: per connection, the texts that wait to be written, queued from any
// thread and written on the main-loop thread by one drain that runs when some queue has become
// non-empty. The drain writes each connection's whole batch through the connection's stream in one
// write, and closes a connection whose backlog is over max-send-backlog.
#pragma once

#include "shared_text.h"

#include <qoru/qoru.h>

#include <cstdint>

namespace qoru {

// Creates the queues of `app` and the drain on the default main context.
void sendQueueStart(struct ws_app_data* app);
// Takes the queues away from writers on every thread and frees every text unsent, one log line
// per text ("Empty send queue, ignore write.").
void sendQueueStop(struct ws_app_data* app);

// A new connection's queue (main-loop thread, before anything is written to it).
void sendQueueOpen(uint32_t key);
// The connection's record is gone: what it still has queued is dropped by the next drain, one log
// line per text; later writes are dropped at once (main-loop thread).
void sendQueueClose(uint32_t key);

// Queues `text` for connection `key`, taking over the caller's reference: at `position`, a place
// from holdPosition, or (0) at the end of the order. Any thread.
void queueText(uint32_t key, SharedText* text, uint64_t position = 0);

// Broadcasts keep their place among queued texts: a place taken when one is scheduled, texts
// queued at it when it runs (before everything queued after the place was taken, which waits
// until then), and the place given back. 0 is never a place.
uint64_t holdPosition();
void releasePosition(uint64_t position);

// On the event system's thread, before an event's texts are queued: when the queues hold very
// much, waits a few milliseconds at most for the drain to catch up.
void waitForRoom();

// Writes every queue now, on the main-loop thread.
void drainAll();

} // namespace qoru
