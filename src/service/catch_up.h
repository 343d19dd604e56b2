// What a subscribe asks to be sent before its live events, and what its answer says it got: a
// resume from the last event id its client handled ("resumeFrom"), the kept states
// ("initialState", or the host's initial-state when absent), and where the client stands
// ("lastEventId", "currentTime").
#pragma once

#include <qoru/qoru.h>

#include <cstdint>
#include <string>

namespace qoru::service {

struct CatchUpRequest {
    bool resume = false;       // "resumeFrom" was given
    bool sameEpoch = false;    // ... and names an event of this run of the service
    uint64_t resumeFrom = 0;   // ... the number of that event
    bool initialAsked = false; // "initialState" was given
    bool initialState = false; // the kept states are to be sent (asked for, and the store is on)

    // Whether the new notifier holds its events until what it is sent first has gone out.
    bool holds() const { return resume || initialState; }
};

// Reads the catch-up members of `subscribe`. False, with the reason for -32602 in `error`, for a
// "resumeFrom" that is malformed, names an event this run of the service has not numbered yet, or
// comes while event-ids is off.
bool readCatchUp(const _qoru__subscribe* subscribe, CatchUpRequest& catchUp, std::string& error);

// After the subscription has been assigned (`notifier` the new one, null when there is none):
// takes what the subscription is sent first and fills the answer's "resumed", "reason",
// "initialState", "lastEventId" and "currentTime" in `request`'s pool.
void prepareCatchUp(apireq* request, event_notifier* notifier, const CatchUpRequest& catchUp,
                    _qoru__subscribeResponse* response);

} // namespace qoru::service
