// The filter expression parser: the text form of a subscription turned into the conditions of an
// event-system subscription expression.
//
// An expression is a list of alternatives separated by bars, each alternative a list of key=value
// pairs separated by spaces; the value "*" asks only for the key to be present:
//
//     topic0=Device topic1=* | topic0=VideoSource
//
// The parser does no I/O and knows nothing of the event system: it reports what it finds, in order,
// to a FilterSink.
#pragma once

namespace qoru::notifications {

// The characters of the grammar. Blanks, bars, "=" and the backslash are structure, which a
// backslash escapes ("*" has no escape). The builder of expressions (service/filter_expression.cpp)
// writes and escapes with the same ones, so that every text it writes reads back as itself.
constexpr char kFilterEscape = '\\';
constexpr char kFilterSpace = ' ';   // ends a value (a tab does not)
constexpr char kFilterBar = '|';     // starts a further alternative
constexpr char kFilterEquals = '=';  // ends a key that has a value
constexpr char kFilterKeyOnly = '*'; // the whole value: only the key has to be present

inline bool isFilterBlank(char c)
{
    return c == kFilterSpace || c == '\t';
}

inline bool isFilterEscapable(char c)
{
    return isFilterBlank(c) || c == kFilterBar || c == kFilterEquals || c == kFilterEscape;
}

class FilterSink {
public:
    virtual ~FilterSink() = default;

    // The event must carry `key` (the value was "*").
    virtual void addKey(const char* key) = 0;
    // The event's `key` must have `value`; `value` is null for a key given without any "=".
    virtual void addKeyValue(const char* key, const char* value) = 0;
    // The conditions that follow form a further alternative.
    virtual void addOr() = 0;
};

// Parses `text` in place, in one pass: NUL characters are written into it to cut out keys and
// values (escapes are undone in place), and the strings handed to `sink` point into it, valid as
// long as `text` is. They never overlap, so together they are never longer than the text.
//
// The rules, which clients rely on through the subscription IDs they were given:
// - blanks (space, tab) before a pair and around a bar are skipped;
// - a key runs up to the next "=", blanks and bars included, but a key without a value ends at a
//   bar that follows a blank: that bar starts a further alternative ("topic0=B k | topic0=C");
// - a value ends at the next space; a tab or a bar does not end it;
// - a bar after the space that ended a value starts a further alternative;
// - where no "=" comes before the next such bar or the end, the text holds keys without values,
//   separated by blanks ("topic0=B k1 k2"); a rest of blanks only is the empty key;
// - a backslash before a blank, a bar, an "=" or a backslash makes that character part of the key
//   or value ("topic0=My\ Topic"); before any other character it is an ordinary character. An
//   escaped "*" does not exist: a value is "key only" when its text is exactly "*".
void parseFilterExpression(char* text, FilterSink& sink);

} // namespace qoru::notifications
