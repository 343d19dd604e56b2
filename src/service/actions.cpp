// The four actions of the service: getSupported reports the registered function names and lets
// the host fill the rest; subscribe installs a filter expression and a set of function names on
// the client's connection; unsubscribe removes them; notify answers when an answer is due and
// forwards the notification to every connection that subscribed to it.
#include <qoru/qoru.h>
#include "access.h"
#include "catch_up.h"
#include "filter_expression.h"
#include "glib_ptr.h"
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "notifications/initial_state.h"
#include "notifications/notifications_internal.h"
#include "refusal.h"
#include "websockets/websockets_internal.h"

#include <atomic>
#include <string>

namespace {

// A notify that came in over a connection of this service and carries neither an id nor a
// context is a JSON-RPC notification: nothing is sent back for it.
bool needsNoAnswer(const apireq* request)
{
    return request->envelope && !request->envelope->id && !request->envelope->context && request->send_user_data
        && request->send_fn && (request->flags & APIREQ_FLAG_CONNECTION);
}

// The bounds on alternatives are the host's policy: their refusals are logged, with the connection.
void logAlternativesRefusal(apireq* request, qoru::limits::Limit limit, unsigned bound)
{
    uint32_t key = (request->flags & APIREQ_FLAG_CONNECTION) ? GPOINTER_TO_UINT(request->send_user_data) : 0;
    qoru::limits::logLimit(limit, {key, qoru::service::peerOfConnection(key)}, std::to_string(bound));
}

} // namespace

extern "C" {

QORU_API int32_t action_qoru__getSupported(apireq* request)
{
    auto* response = static_cast<_qoru__getSupportedResponse*>(apireq_get_response_data(request));
    if (!response)
        return 0;

    // The registered list itself, which the host keeps alive.
    response->__sizefunctions = qoru_data.function_count;
    response->functions = qoru_data.function_list;

    if (!qoru_data.getsupported_callback)
        return 0;
    return qoru_data.getsupported_callback(qoru_data.getsupported_user_data, request);
}

QORU_API int32_t action_qoru__subscribe(apireq* request)
{
    auto* subscribe = static_cast<_qoru__subscribe*>(apireq_get_request_data(request));
    auto* response = static_cast<_qoru__subscribeResponse*>(apireq_get_response_data(request));

    qoru::service::FilterExpression expression;
    if (subscribe) {
        const qoru::Settings& options = qoru::settings();
        expression = qoru::service::buildFilterExpression(*subscribe, options.maxFilterAlternatives,
                                                          options.maxSubscriptionAlternatives);
        if (!expression.error.empty()) {
            // A filter that cannot mean what it says is refused, and the connection keeps what
            // it had; so is one that asks for more than the host allows.
            if (expression.overBound == qoru::limits::Limit::MaxFilterAlternatives)
                logAlternativesRefusal(request, *expression.overBound, options.maxFilterAlternatives);
            if (expression.overBound == qoru::limits::Limit::MaxSubscriptionAlternatives)
                logAlternativesRefusal(request, *expression.overBound, options.maxSubscriptionAlternatives);
            qoru::service::refuseParams(request, expression.error);
            return 1;
        }
        // Beyond the connection's rights: refused, and the connection keeps what it had.
        if (!qoru::service::allowSubscribe(request, *subscribe))
            return 1;
    }

    qoru::service::CatchUpRequest catchUp;
    std::string catchUpError;
    if (!qoru::service::readCatchUp(subscribe, catchUp, catchUpError)) {
        qoru::service::refuseParams(request, catchUpError);
        return 1;
    }

    char** functions = subscribe ? subscribe->functions : nullptr;
    int32_t functionCount = subscribe ? subscribe->__sizefunctions : 0;

    // An empty expression leaves the connection without an event notifier; the function names
    // are replaced in every case.
    event_notifier* notifier =
        qoru::assignSubscription(request, expression.text.c_str(), functions, functionCount, catchUp.holds());

    if (response)
        response->subscriptionId = nb_strdup(apireq_mem(request), expression.text.c_str());
    qoru::service::prepareCatchUp(request, notifier, catchUp, response);
    if (!notifier || !catchUp.holds())
        return 0;

    // The answer goes first, then the current state or the replay, then the events held back
    // meanwhile; all through the connection's queue, in this order.
    if (qoru::service::answerDue(request) && apireq_build_response(request) == 0)
        apireq_send_response(request);
    if (qoru::requestNotifier(request) == notifier)
        qoru::notifications::sendInitialState(notifier);
    return 1;
}

QORU_API int32_t action_qoru__unsubscribe(apireq* request)
{
    auto* unsubscribe = static_cast<_qoru__unsubscribe*>(apireq_get_request_data(request));
    if (!unsubscribe || !unsubscribe->subscriptionId)
        return 0;

    // A connection holds one subscription, so the ID is not compared with anything.
    websocket_assign_filter_to_req(request, nullptr, nullptr, 0);
    return 0;
}

QORU_API int32_t action_qoru__notify(apireq* request)
{
    if (!qoru::service::allowNotify(request))
        return 1;
    if (!needsNoAnswer(request) && apireq_build_response(request) == 0)
        apireq_send_response(request);

    ws_notify_all_req(nullptr, request);
    return 1;
}

} // extern "C"
