// Subscription expressions: alternatives, each a list of conditions on an event's keys.
//
// An alternative matches when all of its conditions hold, an expression when any alternative
// does. An alternative without conditions (an expression without any, one that begins or ends
// with an "or", two "or"s in a row) matches nothing: it is not a wildcard, so a filter cut short
// never subscribes to everything.
#include "expression.h"

#include <utility>

namespace qoru::eventsys {

namespace {

bool holds(const Condition& condition, const event* ev)
{
    const char* value = event_get_value(ev, condition.key.c_str());
    if (!value)
        return false;
    return !condition.value || *condition.value == value;
}

} // namespace

bool matches(const Alternative& alternative, const event* ev)
{
    if (alternative.empty())
        return false;
    for (const Condition& condition : alternative) {
        if (!holds(condition, ev))
            return false;
    }
    return true;
}

} // namespace qoru::eventsys

using qoru::eventsys::Alternative;
using qoru::eventsys::Condition;

extern "C" subscribe_expression* subscribe_expression_new_full(int /*flags: none is defined*/)
{
    return new subscribe_expression();
}

extern "C" void subscribe_expression_add_key(subscribe_expression* expr, const char* key)
{
    subscribe_expression_add_key_value(expr, key, nullptr);
}

extern "C" void subscribe_expression_add_key_value(subscribe_expression* expr, const char* key, const char* value)
{
    g_return_if_fail(expr != nullptr);
    g_return_if_fail(key != nullptr);

    Condition condition{key, std::nullopt};
    if (value)
        condition.value = value;
    expr->alternatives.back().push_back(std::move(condition));
}

extern "C" void subscribe_expression_or(subscribe_expression* expr)
{
    g_return_if_fail(expr != nullptr);
    expr->alternatives.emplace_back();
}

extern "C" gboolean subscribe_expression_match(const subscribe_expression* expr, const event* ev)
{
    g_return_val_if_fail(expr != nullptr, FALSE);
    g_return_val_if_fail(ev != nullptr, FALSE);
    for (const Alternative& alternative : expr->alternatives) {
        if (qoru::eventsys::matches(alternative, ev))
            return TRUE;
    }
    return FALSE;
}

extern "C" void subscribe_expression_free(subscribe_expression* expr)
{
    delete expr;
}
