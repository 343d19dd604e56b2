// The event notifier: one connection's subscription to device events. A notifier is an event
// consumer with one subscription expression, parsed from the connection's filter expression; each
// matching event reaches event_callback, which hands the converted event to the notifier's callback.
#include <qoru/qoru.h>
#include "expression_sink.h"
#include "glib_ptr.h"
#include "initial_state.h"
#include "notifications_internal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

constexpr const char* kConsumerName = "qoru";

// The host's record: five pointer-sized fields, in this order.
static_assert(sizeof(event_notifier) == 5 * sizeof(void*));
static_assert(offsetof(event_notifier, consumer) == 0);
static_assert(offsetof(event_notifier, subscriptions) == sizeof(void*));
static_assert(offsetof(event_notifier, host_context) == 2 * sizeof(void*));
static_assert(offsetof(event_notifier, callback) == 3 * sizeof(void*));
static_assert(offsetof(event_notifier, user_data) == 4 * sizeof(void*));

// Where a notifier's holder lies in the block that initNotifier makes for both.
constexpr size_t kHolderOffset = (sizeof(event_notifier) + alignof(qoru::notifications::NotifierHolder) - 1)
    / alignof(qoru::notifications::NotifierHolder) * alignof(qoru::notifications::NotifierHolder);

// A notifier's block starts a cache line; the record and its holder fill it.
constexpr size_t kBlockAlignment = 64;
static_assert(kHolderOffset + sizeof(qoru::notifications::NotifierHolder) <= kBlockAlignment);

// The holders that carry an initial-state hold. A holder that a host made itself has only its one
// slot, so notifications_done reads beyond the slot only for holders listed here.
std::mutex heldHoldersMutex;
std::unordered_set<const void*> heldHolders;

} // namespace

namespace qoru::notifications {

event_notifier* initNotifier(void* host_context, event_notifier_callback callback, void* user_data, const char* filter,
                             bool holdForInitialState, const TextReceiver* receiver)
{
    g_assert(callback);

    // One block: the record, and right behind it the holder its `subscriptions` points at, on
    // one cache line, so that a delivery, which reads both, waits for one line (the event
    // system fetches it a few consumers ahead). The host frees the record with g_free, which
    // frees the holder too (see notifications_done); g_free is free(), which takes what
    // posix_memalign gave.
    void* memory = nullptr;
    if (posix_memalign(&memory, kBlockAlignment, kHolderOffset + sizeof(NotifierHolder)) != 0)
        g_error("out of memory for a notifier");
    auto* block = static_cast<char*>(memset(memory, 0, kHolderOffset + sizeof(NotifierHolder)));
    auto* notifier = reinterpret_cast<event_notifier*>(block);
    auto* holder = new (block + kHolderOffset) NotifierHolder{};
    holder->receiver = receiver;
    notifier->subscriptions = &holder->expression;
    notifier->consumer = event_consumer_new(kConsumerName);
    notifier->host_context = host_context;
    notifier->callback = callback;
    notifier->user_data = user_data;

    // Without a consumer there is nothing to subscribe: the notifier delivers nothing.
    if (!notifier->consumer)
        return notifier;

    subscribe_expression* expression = subscribe_expression_new_full(0);
    if (!expression)
        return notifier;

    // The parser cuts the keys and values out of a copy of its own; a missing filter leaves the
    // expression empty, and an empty expression matches nothing.
    qoru::GUnique<char> copy(g_strdup(filter));
    if (copy) {
        qoru::notifications::ExpressionSink sink(expression);
        qoru::notifications::parseFilterExpression(copy.get(), sink);
    }
    copy.reset();

    // Made before the subscription, so that the first event delivered finds it.
    if (holdForInitialState) {
        holder->initialState = newInitialState(filter);
        std::lock_guard lock(heldHoldersMutex);
        heldHolders.insert(holder);
    }
    *notifier->subscriptions = expression;
    event_consumer_callback delivery = receiver ? server_event_callback : event_callback;
    event_consumer_subscribe(notifier->consumer, expression, holdForInitialState ? held_event_callback : delivery,
                             notifier);
    return notifier;
}

} // namespace qoru::notifications

extern "C" {

QORU_API event_notifier* notifications_init(void* host_context, event_notifier_callback callback, void* user_data,
                                            const char* filter)
{
    return qoru::notifications::initNotifier(host_context, callback, user_data, filter, false);
}

QORU_API void notifications_done(event_notifier* event_notifier)
{
    g_assert(event_notifier);
    // A finished notifier has neither a consumer nor a holder; one that was made without a consumer
    // still has its holder and is finished like any other.
    if (!event_notifier->subscriptions)
        g_assert(event_notifier->consumer);
    g_assert(event_notifier->subscriptions);

    // Once event_consumer_free has returned, no callback runs for this notifier.
    event_consumer_free(event_notifier->consumer);
    event_notifier->consumer = nullptr;

    if (*event_notifier->subscriptions)
        subscribe_expression_free(*event_notifier->subscriptions);
    auto* holder = reinterpret_cast<qoru::notifications::NotifierHolder*>(event_notifier->subscriptions);
    bool held;
    {
        std::lock_guard lock(heldHoldersMutex);
        held = heldHolders.erase(holder) != 0;
    }
    if (held)
        qoru::notifications::freeInitialState(holder->initialState);
    // The library's own records carry their holder behind them (initNotifier); a host's record
    // has a slot of its own.
    if (reinterpret_cast<char*>(holder) != reinterpret_cast<char*>(event_notifier) + kHolderOffset)
        g_free(holder);
    event_notifier->subscriptions = nullptr;
}

} // extern "C"
