#include "filter_expression.h"

#include "notifications/filter_parser.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qoru::service {

namespace {

using notifications::isFilterBlank;
using notifications::isFilterEscapable;
using notifications::kFilterBar;
using notifications::kFilterEquals;
using notifications::kFilterEscape;
using notifications::kFilterKeyOnly;
using notifications::kFilterSpace;

constexpr std::string_view kTermSeparator = " ";
constexpr std::string_view kEntrySeparator = " | ";
constexpr std::string_view kTopicKey = "topic";
constexpr char kLevelSeparator = '/';
constexpr char kNameSpaceSeparator = ':';

// Why a request is refused; each names the member after its path.
constexpr std::string_view kNoKey = " has no key";
constexpr std::string_view kNoValue = " has no value";
constexpr std::string_view kTooManyAlternatives = " has values for more than ";
constexpr std::string_view kTooManyAlternativesEnd = " alternatives (max-filter-alternatives)";
constexpr std::string_view kSubscriptionAlternatives = " alternatives, more than ";
constexpr std::string_view kSubscriptionValuesFor = "values for more than ";
constexpr std::string_view kSubscriptionValuesForEnd = " alternatives";
constexpr std::string_view kSubscriptionAlternativesEnd = " (max-subscription-alternatives)";

// A backslash that the parser would take as an escape: one before an escapable character, or
// at the end of the text, where the separator or "=" that the builder writes next follows it.
bool needsEscapedBackslash(std::string_view text, size_t i)
{
    return i + 1 == text.size() || isFilterEscapable(text[i + 1]);
}

// A value, or a topic level's name: it ends at the first space.
void appendValue(std::string& out, std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == kFilterSpace || (c == kFilterEscape && needsEscapedBackslash(text, i)))
            out += kFilterEscape;
        out += c;
    }
}

// A key before its "=": it ends at the first "=", the blanks before it are skipped, and a bar
// after a blank (or at its start, after the blanks that end the previous term) starts a further
// alternative.
void appendKey(std::string& out, std::string_view text)
{
    bool afterBlank = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool structural = c == kFilterEquals || (c == kFilterBar && afterBlank) || (i == 0 && isFilterBlank(c))
            || (c == kFilterEscape && needsEscapedBackslash(text, i));
        if (structural)
            out += kFilterEscape;
        out += c;
        afterBlank = isFilterBlank(c) && !structural;
    }
}

// Whether a key without values reads back as itself when written bare, with only keys without
// values after it: it ends at a blank and must hold no "=", start no alternative and no escape.
bool readsBackBare(std::string_view key)
{
    if (key.empty() || key.front() == kFilterBar)
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (isFilterBlank(key[i]) || key[i] == kFilterEquals
            || (key[i] == kFilterEscape && needsEscapedBackslash(key, i)))
            return false;
    }
    return true;
}

// The path of a member in a refusal: params.filters[1].keyvalues[0].
std::string memberPath(int32_t filter, int32_t keyValue = -1, int32_t value = -1)
{
    std::string path = "params.filters[" + std::to_string(filter) + "]";
    if (keyValue >= 0)
        path += ".keyvalues[" + std::to_string(keyValue) + "]";
    if (value >= 0)
        path += ".values[" + std::to_string(value) + "]";
    return path;
}

// The key values of one filter, read and checked once, then written for each alternative.
struct KeyTerm {
    std::string_view key;
    const qoru__ValueWithName* values = nullptr; // null: the key without values
    int32_t valueCount = 0;
    bool bare = false; // written without "=*"
};

// Checks a filter's key values and collects its key terms; returns the refusal, or empty.
std::string readKeyTerms(const qoru__NotificationInfo& filter, int32_t index, std::vector<KeyTerm>& terms)
{
    terms.clear();
    if (!filter.keyvalues)
        return {};
    for (int32_t k = 0; k < filter.__sizekeyvalues; ++k) {
        const qoru__KeyValues& keyValues = filter.keyvalues[k];
        // Without its key, or with a value element without its value, a key value would ask for
        // less than the client meant, and the filter would take events it did not ask for.
        if (!keyValues.key)
            return memberPath(index, k).append(kNoKey);
        KeyTerm term{keyValues.key};
        if (keyValues.values && keyValues.__sizevalues > 0) {
            for (int32_t v = 0; v < keyValues.__sizevalues; ++v) {
                if (!keyValues.values[v].value)
                    return memberPath(index, k, v).append(kNoValue);
            }
            term.values = keyValues.values;
            term.valueCount = keyValues.__sizevalues;
        }
        terms.push_back(term);
    }
    // Keys without values are written bare only at the end of their entry, where no "=" of a
    // later term can make them part of a longer key.
    for (auto term = terms.rbegin(); term != terms.rend() && !term->values && readsBackBare(term->key); ++term)
        term->bare = true;
    return {};
}

// The number of alternatives a filter's values make, or 0 when it is more than `bound`
// (0: no bound, and the count saturates instead).
size_t countAlternatives(const std::vector<KeyTerm>& terms, unsigned bound)
{
    size_t count = 1;
    for (const KeyTerm& term : terms) {
        if (!term.values)
            continue;
        size_t limit = bound ? bound : SIZE_MAX;
        if (count > limit / size_t(term.valueCount))
            return bound ? 0 : SIZE_MAX;
        count *= size_t(term.valueCount);
    }
    return count;
}

size_t saturatingAdd(size_t a, size_t b)
{
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// The refusal of a request whose `topics` and `filters` alternatives together are more than
// `bound`, naming the member that makes them so: "params.topics has 25000 alternatives, more
// than 256 (max-subscription-alternatives)".
std::string subscriptionRefusal(size_t topics, size_t filters, unsigned bound)
{
    std::string text;
    size_t count = topics;
    if (topics > bound) {
        text = "params.topics has ";
    } else {
        text = topics ? "params.topics and params.filters have " : "params.filters has ";
        count = saturatingAdd(topics, filters);
    }
    // The values of filters without a bound of their own may make more than a count holds.
    if (count == SIZE_MAX)
        text.append(kSubscriptionValuesFor).append(std::to_string(bound)).append(kSubscriptionValuesForEnd);
    else
        text.append(std::to_string(count)).append(kSubscriptionAlternatives).append(std::to_string(bound));
    return text.append(kSubscriptionAlternativesEnd);
}

// Writes the expression entry by entry; `m_separator` is what goes before the next term.
class ExpressionWriter {
public:
    // Writes the topic terms of one entry; returns whether it wrote any. A "/" at the end adds no
    // level; one at the start, or two in a row, give a level with an empty name.
    bool writeTopic(std::string_view topic)
    {
        if (topic.empty())
            return false;
        std::string_view rest = topic;
        for (unsigned level = 0; !rest.empty(); ++level) {
            size_t slash = rest.find(kLevelSeparator);
            std::string_view text = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            writeTopicTerm(level, text);
        }
        return true;
    }

    // Writes the key terms of one alternative; `choice` picks the value of each key with values.
    void writeKeyTerms(const std::vector<KeyTerm>& terms, const std::vector<int32_t>& choice)
    {
        size_t chosen = 0;
        for (const KeyTerm& term : terms) {
            m_text += kTermSeparator;
            if (term.bare) {
                m_text += term.key;
                continue;
            }
            appendKey(m_text, term.key);
            if (!term.values) {
                m_text += kFilterEquals;
                m_text += kFilterKeyOnly;
                continue;
            }
            m_text += kFilterEquals;
            appendValue(m_text, term.values[choice[chosen++]].value);
        }
    }

    void endEntry() { m_separator = kEntrySeparator; }

    std::string take() { return std::move(m_text); }

private:
    void writeTopicTerm(unsigned level, std::string_view text)
    {
        size_t colon = text.find(kNameSpaceSeparator);
        std::string_view name = colon == std::string_view::npos ? text : text.substr(colon + 1);
        m_text += m_separator;
        m_text += kTopicKey;
        m_text += std::to_string(level);
        m_text += kFilterEquals;
        appendValue(m_text, name);
        m_separator = kTermSeparator;
    }

    std::string m_text;
    std::string_view m_separator;
};

// Steps `choice` to the next combination of values, the last key fastest; false after the last.
bool nextChoice(const std::vector<KeyTerm>& terms, std::vector<int32_t>& choice)
{
    size_t slot = choice.size();
    for (auto term = terms.rbegin(); term != terms.rend(); ++term) {
        if (!term->values)
            continue;
        --slot;
        if (++choice[slot] < term->valueCount)
            return true;
        choice[slot] = 0;
    }
    return false;
}

} // namespace

FilterExpression buildFilterExpression(const _qoru__subscribe& request, unsigned maxAlternatives,
                                       unsigned maxSubscriptionAlternatives) noexcept
{
    const qoru__NotificationInfo* filters = request.filters;
    int32_t filterCount = filters ? request.__sizefilters : 0;

    // Every filter is checked before anything is written, so that a refused request writes
    // nothing; what is read here is kept for the writing.
    std::vector<std::vector<KeyTerm>> keyTerms(filterCount > 0 ? size_t(filterCount) : 0);
    size_t filterAlternatives = 0;
    for (int32_t i = 0; i < filterCount; ++i) {
        std::string refusal = readKeyTerms(filters[i], i, keyTerms[i]);
        if (!refusal.empty())
            return {{}, std::move(refusal)};
        bool written = filters[i].topic && *filters[i].topic;
        if (!written)
            continue;
        size_t alternatives = countAlternatives(keyTerms[i], maxAlternatives);
        if (!alternatives) {
            return {{},
                    memberPath(i)
                        .append(kTooManyAlternatives)
                        .append(std::to_string(maxAlternatives))
                        .append(kTooManyAlternativesEnd),
                    limits::Limit::MaxFilterAlternatives};
        }
        filterAlternatives = saturatingAdd(filterAlternatives, alternatives);
    }

    // Each topic that writes a term is one alternative.
    size_t topicAlternatives = 0;
    if (request.topics) {
        for (int32_t i = 0; i < request.__sizetopics; ++i)
            topicAlternatives += request.topics[i] && *request.topics[i] ? 1 : 0;
    }
    if (maxSubscriptionAlternatives
        && saturatingAdd(topicAlternatives, filterAlternatives) > maxSubscriptionAlternatives) {
        return {{},
                subscriptionRefusal(topicAlternatives, filterAlternatives, maxSubscriptionAlternatives),
                limits::Limit::MaxSubscriptionAlternatives};
    }

    ExpressionWriter writer;
    if (request.topics) {
        for (int32_t i = 0; i < request.__sizetopics; ++i) {
            if (request.topics[i] && writer.writeTopic(request.topics[i]))
                writer.endEntry();
        }
    }

    for (int32_t i = 0; i < filterCount; ++i) {
        const char* topic = filters[i].topic;
        if (!topic || !*topic)
            continue;
        const std::vector<KeyTerm>& terms = keyTerms[i];
        size_t keysWithValues = 0;
        for (const KeyTerm& term : terms)
            keysWithValues += term.values ? 1 : 0;
        // One alternative for each combination of values: the conditions of an alternative all
        // hold at once, so "any of these values" becomes one alternative per value.
        std::vector<int32_t> choice(keysWithValues, 0);
        do {
            writer.writeTopic(topic);
            writer.writeKeyTerms(terms, choice);
            writer.endEntry();
        } while (nextChoice(terms, choice));
    }

    return {writer.take(), {}};
}

} // namespace qoru::service
