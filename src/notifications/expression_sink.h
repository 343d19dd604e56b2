// The filter parser's findings added to an event-system subscription expression: what a
// notifier subscribes with, and what tests compare the library's own matching against.
#pragma once

#include "filter_parser.h"

#include <qoru/eventsys.h>

namespace qoru::notifications {

class ExpressionSink final : public FilterSink {
public:
    explicit ExpressionSink(subscribe_expression* expression)
        : m_expression(expression)
    {
    }

    void addKey(const char* key) override { subscribe_expression_add_key(m_expression, key); }
    void addKeyValue(const char* key, const char* value) override
    {
        subscribe_expression_add_key_value(m_expression, key, value);
    }
    void addOr() override { subscribe_expression_or(m_expression); }

private:
    subscribe_expression* m_expression;
};

} // namespace qoru::notifications
