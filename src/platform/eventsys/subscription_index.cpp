#include "subscription_index.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace qoru::eventsys {

namespace {

// Events name topic level N "topicN", N in decimal without leading zeros; a key written any
// other way ("topic01") is an ordinary key.
constexpr std::string_view kTopicKey = "topic";

std::string levelKey(size_t level)
{
    return std::string(kTopicKey) + std::to_string(level);
}

// The level that `key` names, if it names one below `count`.
std::optional<size_t> levelOf(std::string_view key, size_t count)
{
    if (!key.starts_with(kTopicKey))
        return std::nullopt;
    std::string_view digits = key.substr(kTopicKey.size());
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
        return std::nullopt;
    size_t level = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    if (error != std::errc() || end != digits.data() + digits.size() || level >= count)
        return std::nullopt;
    return level;
}

// The values that `alternative` asks topic0, topic1, ... to have, up to the first level it asks
// no value of (the first condition on a level counts: a second one can only make it match
// nothing, which trying it in full finds). One pass over the conditions, however many there are.
std::vector<const std::string*> topicPath(const Alternative& alternative)
{
    // A path is never longer than the conditions that make it.
    std::vector<const std::string*> levels(alternative.size(), nullptr);
    for (const Condition& condition : alternative) {
        if (!condition.value)
            continue;
        std::optional<size_t> level = levelOf(condition.key, levels.size());
        if (level && !levels[*level])
            levels[*level] = &*condition.value;
    }
    auto gap = std::find(levels.begin(), levels.end(), nullptr);
    levels.erase(gap, levels.end());
    return levels;
}

} // namespace

SubscriptionIndex::Node* SubscriptionIndex::nodeFor(const Alternative& alternative)
{
    Node* node = &m_root;
    for (const std::string* value : topicPath(alternative)) {
        auto it = node->children.find(*value);
        if (it == node->children.end()) {
            auto child = std::make_unique<Node>();
            child->parent = node;
            child->value = *value;
            it = node->children.emplace(*value, std::move(child)).first;
            ++m_nodeCount;
        }
        node = it->second.get();
    }
    return node;
}

SubscriptionIndex::Node* SubscriptionIndex::findNode(const Alternative& alternative)
{
    Node* node = &m_root;
    for (const std::string* value : topicPath(alternative)) {
        auto it = node->children.find(*value);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

// Drops `node` and the ancestors that only led to it once nothing is kept there any more.
void SubscriptionIndex::prune(Node* node)
{
    while (node != &m_root && node->alternatives.empty() && node->children.empty()) {
        Node* parent = node->parent;
        std::string value = std::move(node->value);
        parent->children.erase(value);
        --m_nodeCount;
        node = parent;
    }
}

void SubscriptionIndex::add(uint64_t consumer, const subscribe_expression* expression)
{
    remove(consumer);
    m_expressions.emplace(consumer, expression);
    for (const Alternative& alternative : expression->alternatives) {
        if (!alternative.empty()) // matches nothing
            nodeFor(alternative)->alternatives[consumer].push_back(&alternative);
    }
}

void SubscriptionIndex::remove(uint64_t consumer)
{
    auto it = m_expressions.find(consumer);
    if (it == m_expressions.end())
        return;
    for (const Alternative& alternative : it->second->alternatives) {
        if (alternative.empty())
            continue;
        // Found once per alternative, so also where an earlier alternative pruned the way.
        if (Node* node = findNode(alternative)) {
            node->alternatives.erase(consumer);
            prune(node);
        }
    }
    m_expressions.erase(it);
}

void SubscriptionIndex::collect(const event* ev, uint64_t after, std::vector<Candidate>& out) const
{
    out.clear();
    auto take = [&](const Node& node) {
        for (auto it = node.alternatives.upper_bound(after); it != node.alternatives.end(); ++it)
            out.push_back({it->first, &it->second});
    };
    const Node* node = &m_root;
    take(*node);
    for (size_t level = 0; !node->children.empty(); ++level) {
        const char* value = event_get_value(ev, levelKey(level).c_str());
        if (!value)
            break;
        auto it = node->children.find(std::string_view(value));
        if (it == node->children.end())
            break;
        node = it->second.get();
        take(*node);
    }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.consumer < b.consumer; });
}

} // namespace qoru::eventsys
