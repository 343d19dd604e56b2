// A filter expression as a test of one event, the library's own: the event system matches live
// events against a connection's subscription, and this matches the events the library keeps (the
// state replayed after a subscribe) by the same rules, so that a connection is replayed exactly the
// instances whose events it would receive.
#pragma once

#include <qoru/eventsys.h>

#include <optional>
#include <string>
#include <vector>

namespace qoru::notifications {

class FilterMatcher {
public:
    // The conditions of filter expression `filter`, parsed as a subscription parses it.
    explicit FilterMatcher(const char* filter);

    // Whether `event` satisfies every condition of at least one alternative. An alternative
    // without conditions matches nothing, as in the event system.
    bool matches(const event* event) const;

    struct Condition {
        std::string key;
        std::optional<std::string> value; // absent: the key only has to be present
    };
    using Alternatives = std::vector<std::vector<Condition>>;

private:
    Alternatives m_alternatives{1};
};

} // namespace qoru::notifications
