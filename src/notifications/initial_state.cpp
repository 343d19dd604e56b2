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
    bool sent = false;  // main-loop thread only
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

void sendInitialState(event_notifier* notifier)
{
    auto* holder = reinterpret_cast<NotifierHolder*>(notifier->subscriptions);
    InitialState* state = holder ? holder->initialState : nullptr;
    if (!state || state->sent)
        return;
    state->sent = true;

    // The notifier exists already, so every event after the snapshot reaches it.
    StateSnapshot snapshot = takeStateSnapshot(state->filter);
    {
        std::lock_guard lock(state->mutex);
        state->after = snapshot.after;
    }
    for (const NumberedEventRef& kept : snapshot.events) {
        // The server's own connections share each INIT text, made for the first of them.
        if (holder->receiver) {
            if (SharedText* text = initialStateText(*kept))
                holder->receiver->queueInitialText(notifier->user_data, text);
        } else
            notifyConverted(notifier, kept->ev, kept->seq, true);
    }
    snapshot.events.clear();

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
