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
// topic terms, one term per key value: the key followed by "=VALUE" for each of its values (a
// key without values is written bare). An entry whose topic is absent or empty writes nothing
// at all, its key values included, and leaves the separator as it was.
#pragma once

#include <qoru/qoru.h>

#include <string>

namespace qoru::service {

// Builds the expression of a subscribe request in one pass over its record. The "style" and
// "functions" members are not read. Running out of memory aborts, as a GLib allocation does.
std::string buildFilterExpression(const _qoru__subscribe& request) noexcept;

} // namespace qoru::service
