#include "initial_state.h"

#include "event_text.h"
#include "event_tracker.h"
#include "filter_match.h"
#include "notifications_internal.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qoru::notifications {

class InitialState {
public:
    explicit InitialState(const char* filter)
        : filter(filter)
    {
    }
    ~InitialState()
    {
        for (const Held& held : held)
            freeEvent(held.ev);
    }

    struct Held {
        event* ev;
        uint64_t seq;
    };

    const FilterMatcher filter;
    // Set once the snapshot and everything held have been handed on; then only `after` is read.
    std::atomic<bool> open{false};
    std::mutex mutex; // guards `held` and, until `open`, `after`
    std::vector<Held> held;
    uint64_t after = 0; // events numbered up to this are in the snapshot
    // Main-loop thread only: what prepareCatchUp took, and whether it has been sent.
    bool prepared = false;
    bool initial = true; // the snapshot's events are INIT notifications, not a replay
    std::vector<NumberedEventRef> snapshot;
    bool sent = false;
};

namespace {

// An event the snapshot already holds: numbered, and not after the snapshot.
bool inSnapshot(const InitialState* state, uint64_t seq)
{
    return seq && seq <= state->after;
}

} // namespace

InitialState* newInitialState(const char* filter)
{
    return new InitialState(filter);
}

void freeInitialState(InitialState* state)
{
    delete state;
}

bool admitEvent(InitialState* state, event* event, uint64_t seq)
{
    if (!state->open.load(std::memory_order_acquire)) {
        std::lock_guard lock(state->mutex);
        if (!state->open.load(std::memory_order_relaxed)) {
            state->held.push_back({event, seq});
            return false;
        }
    }
    if (inSnapshot(state, seq)) {
        freeEvent(event);
        return false;
    }
    return true;
}

CatchUp prepareCatchUp(event_notifier* notifier, const uint64_t* resumeFrom, bool initialState, size_t maxBytes,
                       ResumeOutcome* outcome)
{
    auto* holder = reinterpret_cast<NotifierHolder*>(notifier->subscriptions);
    InitialState* state = holder ? holder->initialState : nullptr;
    g_return_val_if_fail(state && !state->prepared, CatchUp{});
    state->prepared = true;

    // The notifier exists already, so every event after either snapshot reaches it; what it
    // received up to the snapshot is dropped as the snapshot's.
    CatchUp catchUp;
    if (resumeFrom) {
        ReplaySnapshot replay = takeReplaySnapshot(*resumeFrom, &state->filter);
        bool fits = !maxBytes || replay.bytes <= maxBytes;
        *outcome = replay.complete && fits ? ResumeOutcome::Resumed : ResumeOutcome::Gone;
        if (*outcome == ResumeOutcome::Resumed) {
            state->initial = false;
            state->snapshot = std::move(replay.events);
            catchUp.after = replay.after;
        }
    }
    if (!resumeFrom || *outcome != ResumeOutcome::Resumed) {
        if (initialState) {
            StateSnapshot snapshot = takeStateSnapshot(state->filter);
            state->snapshot = std::move(snapshot.events);
            catchUp.after = snapshot.after;
            catchUp.initialSent = true;
        } else
            catchUp.after = lastEventNumber();
    }
    std::lock_guard lock(state->mutex);
    state->after = catchUp.after;
    return catchUp;
}

void sendInitialState(event_notifier* notifier)
{
    auto* holder = reinterpret_cast<NotifierHolder*>(notifier->subscriptions);
    InitialState* state = holder ? holder->initialState : nullptr;
    if (!state || state->sent)
        return;
    state->sent = true;

    if (!state->prepared) {
        StateSnapshot snapshot = takeStateSnapshot(state->filter);
        state->snapshot = std::move(snapshot.events);
        std::lock_guard lock(state->mutex);
        state->after = snapshot.after;
    }
    for (const NumberedEventRef& kept : state->snapshot) {
        // The server's own connections share each text: an INIT text made for the first of them,
        // or the replayed event's own.
        if (holder->receiver) {
            SharedText* text =
                state->initial ? initialStateText(*kept) : (kept->text ? sharedTextRef(kept->text) : nullptr);
            if (text)
                holder->receiver->queueInitialText(notifier->user_data, text);
        } else
            notifyConverted(notifier, kept->ev, kept->seq, state->initial);
    }
    state->snapshot.clear();
    state->snapshot.shrink_to_fit();

    // What arrived meanwhile goes on in order; the gate opens only when nothing is left, so
    // that no event overtakes one held before it.
    for (;;) {
        std::vector<InitialState::Held> held;
        {
            std::lock_guard lock(state->mutex);
            if (state->held.empty()) {
                state->open.store(true, std::memory_order_release);
                return;
            }
            held.swap(state->held);
        }
        for (const InitialState::Held& one : held) {
            if (!inSnapshot(state, one.seq))
                notifyConverted(notifier, one.ev, one.seq, false);
            freeEvent(one.ev);
        }
    }
}

} // namespace qoru::notifications
