// Subscription expressions as the event system holds them: alternatives, each a list of conditions
// on an event's keys. The dispatcher's index reads them to find which alternatives an event may
// match without trying every one.
#pragma once

#include <qoru/eventsys.h>

#include <optional>
#include <string>
#include <vector>

namespace qoru::eventsys {

struct Condition {
    std::string key;
    std::optional<std::string> value; // absent: the key only has to be present
};

using Alternative = std::vector<Condition>;

// Whether all conditions of `alternative` hold for `ev`; an alternative without any never matches.
bool matches(const Alternative& alternative, const event* ev);

} // namespace qoru::eventsys

struct subscribe_expression {
    std::vector<qoru::eventsys::Alternative> alternatives{1};
};
