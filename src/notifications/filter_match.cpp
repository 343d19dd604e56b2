/*
 * Parses a filter once into alternatives, each a list of conditions; an event matches when all
 * conditions of one alternative hold.
 */
#include "filter_match.h"

#include "filter_parser.h"
#include "glib_ptr.h"

namespace qoru::notifications {

namespace {

class ConditionSink final : public FilterSink {
public:
    explicit ConditionSink(FilterMatcher::Alternatives& alternatives)
        : m_alternatives(alternatives)
    {
    }

    void addKey(const char* key) override { m_alternatives.back().push_back({key, std::nullopt}); }
    void addKeyValue(const char* key, const char* value) override
    {
        // A key given without "=" arrives with a null value and is stored as "key=*" is: presence
        // is enough.
        m_alternatives.back().push_back({key, value ? std::optional<std::string>(value) : std::nullopt});
    }
    void addOr() override { m_alternatives.emplace_back(); }

private:
    FilterMatcher::Alternatives& m_alternatives;
};

bool holds(const FilterMatcher::Condition& condition, const event* event)
{
    const char* value = event_get_value(event, condition.key.c_str());
    return value && (!condition.value || *condition.value == value);
}

} // namespace

FilterMatcher::FilterMatcher(const char* filter)
{
    // The parser writes NULs into its input, hence the copy; the conditions own their strings and
    // outlive it.
    GUnique<char> copy(g_strdup(filter ? filter : ""));
    ConditionSink sink(m_alternatives);
    parseFilterExpression(copy.get(), sink);
}

bool FilterMatcher::matches(const event* event) const
{
    for (const auto& alternative : m_alternatives) {
        // Without this skip `all` would stay true, and "a=1 |", which leaves an empty second
        // alternative, would match every event.
        if (alternative.empty())
            continue;
        bool all = true;
        for (const Condition& condition : alternative)
            all = all && holds(condition, event);
        if (all)
            return true;
    }
    return false;
}

} // namespace qoru::notifications
