// Initial state for a new subscription: its notifier holds back the events it receives until the
// current state of every property instance it matches has been handed to its callback as INIT
// notifications. Each event changing an instance meanwhile then reaches the connection once:
// either the snapshot holds it already, or it comes after the snapshot. A subscription that
// resumes is held the same way while the events its client missed are replayed.
#pragma once

#include <qoru/qoru.h>

#include <cstddef>
#include <cstdint>

namespace qoru::notifications {

class InitialState;

// The hold of a notifier made for filter `filter`; freed by freeInitialState.
InitialState* newInitialState(const char* filter);
// Frees the events still held. No callback of the notifier may run any more.
void freeInitialState(InitialState* state);

// On the event system's thread, for each event a held notifier receives: false when the event was
// taken (held back until sendInitialState) or released (the snapshot holds it already), true when
// it is to be converted now.
bool admitEvent(InitialState* state, event* event, uint64_t seq);

// Why a subscription that asked to resume was not resumed, or that it was.
enum class ResumeOutcome { Resumed, Epoch, Gone };

// What a held subscription is sent before its live events, as prepareCatchUp decided.
struct CatchUp {
    bool initialSent = false; // INIT notifications of the kept states
    uint64_t after = 0;       // every event numbered after this comes live, none before
};

// On the main-loop thread, once, before the subscribe answer is made, for a notifier made with a
// hold (`notifier` one that initNotifier made): decides and takes at one moment what it is sent
// first. With `resumeFrom` (the number of the last event its client handled, of this process's
// epoch) the kept events after it that the filter matches, when every one of them is kept and
// their texts fit in `maxBytes` (0: no bound); else, and without `resumeFrom`, with
// `initialState` the kept states as INIT notifications; else nothing. `outcome` (with
// `resumeFrom`) says which. A later sendInitialState sends it.
CatchUp prepareCatchUp(event_notifier* notifier, const uint64_t* resumeFrom, bool initialState, size_t maxBytes,
                       ResumeOutcome* outcome);

// On the main-loop thread, once, after the subscribe answer has been sent: hands what
// prepareCatchUp took (without it, the matching kept states as INIT notifications) to the
// notifier's callback, then the held events that came after them, and lets events through from
// then on. Nothing happens for a notifier made without a hold. `notifier` must be one that
// initNotifier made.
void sendInitialState(event_notifier* notifier);

} // namespace qoru::notifications
