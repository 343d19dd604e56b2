// The event tracker: the library's own event consumer. It sees every event with a topic before
// any connection's notifier does, numbers it (the number behind its id, "EPOCH-SEQ"), and hands it
// to the state store (state_store.h), which keeps it while initial-state is on, and to the replay
// store (replay_store.h), which keeps it with its text while event-ids is on.
//
// The event system delivers each event to every consumer, in the order the consumers were
// created, before the next event, all on its one dispatcher thread (eventsys.h). The library's
// consumer is created when the server starts, before any notifier, so while a notifier's callback
// runs, the event that the library's consumer received last is the one being converted. Each
// conversion still checks that (eventNumber: same thread, and a copy of that very event, which
// the event system's shared copies tell), so a notifier made some other way gets no number rather
// than a wrong one.
#pragma once

#include "filter_match.h"
#include "replay_store.h"
#include "state_store.h"

#include <qoru/eventsys.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qoru::notifications {

// "EPOCH-SEQ": 16 hex digits, "-", up to 20 decimal digits, NUL.
constexpr size_t kEventIdSize = 16 + 1 + 20 + 1;

// Creates the library's consumer; on the main-loop thread, before any notifier is made (the
// server's start). Starting again while running does nothing.
void startEventTracking();
// Frees the consumer and empties the store. Numbers go on from where they were when it starts
// again, so that an id is never given to two events of one process.
void stopEventTracking();

// The number of `event` (from 1) when it is a copy of the event that the library's consumer
// received last and this runs on the event system's thread; else 0.
uint64_t eventNumber(const event* event);

// The id of event number `seq`: the process's epoch, "-", the number.
void formatEventId(uint64_t seq, char* text);

// The event id `text` ("EPOCH-SEQ" as formatEventId writes it): whether it is well formed, and
// then its epoch's and its number's values.
bool parseEventId(std::string_view text, uint64_t& epoch, uint64_t& seq);

// The process's epoch, the part before "-" of every id it gives.
uint64_t eventEpoch();

// The number of the last event numbered so far (0: none yet). Every later event reaches the
// notifiers that exist now.
uint64_t lastEventNumber();

// What a new subscription matching `filter` is sent first, from the tracker's store.
StateSnapshot takeStateSnapshot(const FilterMatcher& filter);

// What a subscription matching `filter` that resumes after event `from` is sent first, from the
// tracker's replay store (`filter` null: only whether it could).
ReplaySnapshot takeReplaySnapshot(uint64_t from, const FilterMatcher* filter);

// The number of property instances the tracker's store keeps.
size_t storedInstanceCount();

// The events the replay store keeps, and the bytes they count for.
size_t storedReplayCount();
size_t storedReplayBytes();

} // namespace qoru::notifications
