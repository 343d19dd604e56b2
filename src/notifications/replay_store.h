// The replay store: the last events with a topic, kept while event-ids is on, so that a subscribe
// that resumes from an event id is sent what its client missed. Each kept event is the library's
// own copy with its one text (NumberedEvent), shared with every connection that is sent it live
// or replayed; the store costs one entry per event, whatever the number of connections.
//
// Events come in numbered one after the other, so what is kept is always a run of numbers without
// a gap: the oldest goes first when max-replay-events or max-replay-bytes is passed.
//
// ReplayStore itself takes no lock. SharedReplayStore is the one store that the library's event
// consumer (event_tracker.h) fills on the dispatcher thread and resuming subscriptions read on the
// main loop: it guards the store together with the number of the last event taken in.
#pragma once

#include "filter_match.h"
#include "state_store.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qoru::notifications {

// Whether the store keeps events: event-ids is on, and neither max-replay-events nor
// max-replay-bytes is 0.
bool replayStoreOn();

// What keeping `numbered` costs: its text, and an estimate of its copy of the event (the keys'
// strings and their records). What max-replay-bytes counts.
size_t replayFootprint(const NumberedEvent& numbered);

class ReplayStore {
public:
    // Keeps `numbered` (numbered right after the last one kept); then, while there are more than
    // `maxEvents` events or `maxBytes` bytes, drops the oldest. Returns the number dropped.
    size_t add(NumberedEventRef numbered, size_t maxEvents, size_t maxBytes);

    // The number of the oldest event kept; 0 when none is.
    uint64_t oldest() const { return m_entries.empty() ? 0 : m_entries.front().event->seq; }

    // The kept events numbered after `seq`, oldest first.
    std::vector<NumberedEventRef> after(uint64_t seq) const;

    size_t size() const { return m_entries.size(); }
    size_t bytes() const { return m_bytes; }
    void clear();

private:
    struct Entry {
        NumberedEventRef event;
        size_t bytes;
    };
    std::deque<Entry> m_entries; // oldest first
    size_t m_bytes = 0;
};

// What a subscription resuming after event `from` is sent, taken at one moment.
struct ReplaySnapshot {
    // Every event numbered after `from` up to `after` is still kept: `events` holds those that
    // the filter matches, oldest first. Otherwise `events` is empty.
    bool complete = false;
    std::vector<NumberedEventRef> events;
    // The bytes of the texts of `events`.
    size_t bytes = 0;
    // The number of the last event taken in: every later one reaches the subscription live.
    uint64_t after = 0;
};

class SharedReplayStore {
public:
    // On the dispatcher thread, for every numbered event in order: keeps it while the store is
    // on (replayStoreOn), bounded by max-replay-events and max-replay-bytes (each warned of once
    // until cleared); while it is off the store is emptied.
    void take(const NumberedEventRef& numbered);

    // The events after `from` that `filter` matches (none when `filter` is null: only whether
    // the resume could be made), with the number of the last event taken in.
    ReplaySnapshot snapshot(uint64_t from, const FilterMatcher* filter);

    size_t size();
    size_t bytes();
    // Empties the store; the number of the last event taken in stays.
    void clear();

private:
    std::mutex m_mutex; // guards everything below, which snapshots read together
    uint64_t m_lastSeq = 0;
    ReplayStore m_store;
    bool m_warnedEvents = false;
    bool m_warnedBytes = false;
};

} // namespace qoru::notifications
