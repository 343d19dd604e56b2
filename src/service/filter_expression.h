// The filter expression of a subscription: the client's topics and filters written as the text
// that the event notifier parses and that the client gets back as its subscription ID.
//
//     topics  ["tns1:Device/tns1:Trigger/Relay", "tns1:VideoSource"]
//     filters [{"topic":"tns1:Device/tns1:Trigger/DigitalInput",
//               "keyvalues":[{"key":"InputToken","values":[{"value":"1"}]}]}]
//   gives
//     topic0=Device topic1=Trigger topic2=Relay | topic0=VideoSource
//     | topic0=Device topic1=Trigger topic2=DigitalInput InputToken=1
//
// Each topic and each filter is one entry, an alternative of its own; entries are joined by
// " | " and the terms of one entry by one space. A topic term is "topicN=NAME", N counted from 0
// within the entry and NAME the level without its name-space prefix. A filter adds, after its
// topic terms, one term per key value:
// - a key with one value is "KEY=VALUE";
// - a key with several values asks for any of them: the filter is written once for each choice of
//   values, as alternatives of their own ("k=1 | k=2" with the topic terms in each);
// - a key without values asks for the key: it is written bare ("topic0=B k") when only keys
//   without values follow it in its entry, else as "k=*", so that the next "=" does not make it
//   part of a longer key.
// An entry whose topic is absent or empty writes nothing at all, its key values included, and
// leaves the separator as it was.
//
// Texts are compared whole: a character that the parser would take as structure is escaped with a
// backslash ("\ ", "\|", "\=", "\\"), and only where it would be taken so, so that plain texts read
// as they always did. A value (or level name) of "*" asks only for the key, as in the grammar.
#pragma once

#include <qoru/qoru.h>
#include "limits/limit_table.h"

#include <optional>
#include <string>

namespace qoru::service {

struct FilterExpression {
    std::string text;
    // Empty when the request is sound; else why it is refused, naming the member
    // ("params.filters[0].keyvalues[1].values[0] has no value"), and `text` is empty.
    std::string error;
    // The refusal is that of a bound on alternatives (max-filter-alternatives or
    // max-subscription-alternatives), a policy of the host's rather than a fault of the request.
    std::optional<limits::Limit> overBound;
};

// Builds the expression of a subscribe request in one pass over its record, in time and memory
// linear in what it writes. A filter whose values would make more than `maxAlternatives`
// alternatives is refused, and so is a request whose topics and filters together would make more
// than `maxSubscriptionAlternatives` (0: no bound, for either); so are a key value without its key
// and a value element without its value, which would otherwise widen the filter. Every check comes
// before anything is written. The "style" and "functions" members are not read. Running out of
// memory aborts, as a GLib allocation does.
FilterExpression buildFilterExpression(const _qoru__subscribe& request, unsigned maxAlternatives,
                                       unsigned maxSubscriptionAlternatives = 0) noexcept;

} // namespace qoru::service
