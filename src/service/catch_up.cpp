/*
 * Turns the catch-up members of a subscribe request into a CatchUpRequest, then into the answer's
 * account of what the client gets. The subscribe action calls readCatchUp before it assigns the
 * subscription, so a refusal leaves the connection as it was, and prepareCatchUp afterwards, with
 * the new notifier. The CatchUpRequest carries the decisions between the two. Strings and flags
 * put in the answer come from the request's pool.
 */
#include "catch_up.h"

#include "glib_ptr.h"
#include "limits/settings.h"
#include "notifications/event_tracker.h"
#include "notifications/initial_state.h"
#include "notifications/notifications_internal.h"

namespace qoru::service {

namespace {

// Clients receive these words in "reason": the first for an id of another run, the second for an
// id of this run whose replay cannot be given.
constexpr const char* kReasonEpoch = "epoch";
constexpr const char* kReasonGone = "gone";

// Optional flags are pointers, so false still needs an allocated zero; null, also the result of a
// failed allocation, means no value.
int32_t* poolBool(apireq* request, bool value)
{
    auto* flag = static_cast<int32_t*>(nb_malloc(apireq_mem(request), sizeof(int32_t)));
    if (flag)
        *flag = value ? 1 : 0;
    return flag;
}

void setCurrentTime(apireq* request, _qoru__subscribeResponse* response)
{
    qoru::GUnique<GDateTime> now(g_date_time_new_now_utc());
    response->currentTime = qoru::notifications::timestampText(apireq_mem(request), now.get());
}

void setLastEventId(apireq* request, uint64_t seq, _qoru__subscribeResponse* response)
{
    // The id is formatted on the stack and then copied to the pool, because the answer is built
    // after this function returns.
    char id[qoru::notifications::kEventIdSize];
    qoru::notifications::formatEventId(seq, id);
    response->lastEventId = nb_strdup(apireq_mem(request), id);
}

} // namespace

bool readCatchUp(const _qoru__subscribe* subscribe, CatchUpRequest& catchUp, std::string& error)
{
    const Settings& options = settings();
    bool stateKept = options.initialState.load(std::memory_order_relaxed);
    catchUp = {};
    catchUp.initialAsked = subscribe && subscribe->initialState;
    // With the store off this is false even for an explicit request, which is not an error: the
    // answer then says initialState false.
    catchUp.initialState = stateKept && (catchUp.initialAsked ? *subscribe->initialState != 0 : true);
    if (!subscribe || !subscribe->resumeFrom)
        return true;

    if (!options.eventIds.load(std::memory_order_relaxed)) {
        error = "params.resumeFrom: events carry no ids";
        return false;
    }
    uint64_t epoch = 0;
    uint64_t seq = 0;
    if (!qoru::notifications::parseEventId(subscribe->resumeFrom, epoch, seq)) {
        error = "params.resumeFrom: not an event id (EPOCH-SEQ)";
        return false;
    }
    catchUp.resume = true;
    // An id of another run is accepted here and answered later with resumed false. If the last
    // number is 40, this run's 40 passes and 41 is refused, while another run's 41 passes.
    catchUp.sameEpoch = epoch == qoru::notifications::eventEpoch();
    // Numbers only grow: one past the last is no id this run has given, now or later.
    if (catchUp.sameEpoch && seq > qoru::notifications::lastEventNumber()) {
        error = "params.resumeFrom: no such event";
        return false;
    }
    catchUp.resumeFrom = seq;
    return true;
}

void prepareCatchUp(apireq* request, event_notifier* notifier, const CatchUpRequest& catchUp,
                    _qoru__subscribeResponse* response)
{
    using qoru::notifications::ResumeOutcome;
    const Settings& options = settings();
    bool eventIds = options.eventIds.load(std::memory_order_relaxed);

    // Epoch must be settled here, since no replay is looked up for an id of another run; Gone is
    // only the starting value for this run's ids.
    ResumeOutcome outcome = catchUp.sameEpoch ? ResumeOutcome::Gone : ResumeOutcome::Epoch;
    bool initialSent = false;
    uint64_t after = 0;
    if (notifier && catchUp.holds()) {
        // A replay larger than the connection may hold waiting would close it for its backlog,
        // again on every resume: the client takes the state afresh instead.
        const uint64_t* from = catchUp.resume && catchUp.sameEpoch ? &catchUp.resumeFrom : nullptr;
        qoru::notifications::CatchUp taken =
            qoru::notifications::prepareCatchUp(notifier, from, catchUp.initialState, options.maxSendBacklog, &outcome);
        initialSent = taken.initialSent;
        after = taken.after;
    } else {
        // A resume makes holds() true, so this branch sees one only when the notifier is null.
        if (catchUp.resume && catchUp.sameEpoch) {
            // Without a notifier nothing is sent: only whether it could have been.
            bool complete = qoru::notifications::takeReplaySnapshot(catchUp.resumeFrom, nullptr).complete;
            outcome = complete ? ResumeOutcome::Resumed : ResumeOutcome::Gone;
        }
        after = qoru::notifications::lastEventNumber();
    }
    // Checked only now because the notifier's catch-up has to be taken even when there is no
    // answer to fill.
    if (!response)
        return;

    if (catchUp.resume) {
        response->resumed = poolBool(request, outcome == ResumeOutcome::Resumed);
        if (outcome != ResumeOutcome::Resumed)
            response->reason =
                nb_strdup(apireq_mem(request), outcome == ResumeOutcome::Epoch ? kReasonEpoch : kReasonGone);
    }
    // States sent by the host's default alone are not reported; the member answers only a client
    // that gave it.
    if (catchUp.initialAsked)
        response->initialState = poolBool(request, initialSent);
    if (eventIds)
        setLastEventId(request, after, response);
    // The time the answer refers to, whenever it says where the client stands.
    if (eventIds || options.initialState.load(std::memory_order_relaxed) || catchUp.initialAsked)
        setCurrentTime(request, response);
}

} // namespace qoru::service
