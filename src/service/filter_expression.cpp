#include "filter_expression.h"

#include <string_view>

namespace qoru::service {

namespace {

constexpr std::string_view kTermSeparator = " ";
constexpr std::string_view kEntrySeparator = " | ";
constexpr std::string_view kTopicKey = "topic";
constexpr char kLevelSeparator = '/';
constexpr char kNameSpaceSeparator = ':';

// Writes the expression entry by entry; `m_separator` is what goes before the next term.
class ExpressionWriter {
public:
    // Writes the topic terms of one entry; returns whether it wrote any. A "/" at the end adds no
    // level; one at the start, or two in a row, give a level with an empty name.
    bool writeTopic(const char* topic)
    {
        if (!topic || !*topic)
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

    // Writes one key term: the key, then "=" and the text of each value in order.
    void writeKeyValues(const qoru__KeyValues& keyValues)
    {
        if (!keyValues.key)
            return;
        m_text += kTermSeparator;
        m_text += keyValues.key;
        if (!keyValues.values)
            return;
        for (int32_t i = 0; i < keyValues.__sizevalues; ++i) {
            // An element that lost its value in decoding has no text to write.
            if (!keyValues.values[i].value)
                continue;
            m_text += '=';
            m_text += keyValues.values[i].value;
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
        m_text += '=';
        m_text += name;
        m_separator = kTermSeparator;
    }

    std::string m_text;
    std::string_view m_separator;
};

} // namespace

std::string buildFilterExpression(const _qoru__subscribe& request) noexcept
{
    ExpressionWriter writer;

    if (request.topics) {
        for (int32_t i = 0; i < request.__sizetopics; ++i) {
            if (writer.writeTopic(request.topics[i]))
                writer.endEntry();
        }
    }

    if (request.filters) {
        for (int32_t i = 0; i < request.__sizefilters; ++i) {
            const qoru__NotificationInfo& filter = request.filters[i];
            if (!writer.writeTopic(filter.topic))
                continue;
            if (filter.keyvalues) {
                for (int32_t k = 0; k < filter.__sizekeyvalues; ++k)
                    writer.writeKeyValues(filter.keyvalues[k]);
            }
            writer.endEntry();
        }
    }

    return writer.take();
}

} // namespace qoru::service
