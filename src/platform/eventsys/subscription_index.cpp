#include "subscription_index.h"

#include <algorithm>
#include <charconv>
#include <iterator>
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

void SubscriptionIndex::add(uint64_t consumer, const subscribe_expression* expression, const Target& target)
{
    remove(consumer);
    m_expressions.emplace(consumer, expression);
    auto byConsumer = [](const Candidate& a, const Candidate& b) { return a.consumer < b.consumer; };
    for (const Alternative& alternative : expression->alternatives) {
        if (alternative.empty()) // matches nothing
            continue;
        Node* node = &m_root;
        std::vector<const std::string*> path = topicPath(alternative);
        for (const std::string* value : path) {
            auto it = node->children.find(*value);
            if (it == node->children.end()) {
                it = node->children.emplace(*value, std::make_unique<Node>()).first;
                ++m_nodeCount;
            }
            node = it->second.get();
        }
        // Consumers are mostly subscribed in creation order: this is mostly an append.
        // Each condition that made the path is one of its levels: when they are all the
        // alternative has, the node decides.
        Candidate entry{consumer, &alternative, target, path.size() == alternative.size()};
        auto at = std::upper_bound(node->alternatives.begin(), node->alternatives.end(), entry, byConsumer);
        node->alternatives.insert(at, entry);
        ++node->live;
    }
}

void SubscriptionIndex::remove(uint64_t consumer)
{
    auto it = m_expressions.find(consumer);
    if (it == m_expressions.end())
        return;
    auto byConsumer = [](const Candidate& a, const Candidate& b) { return a.consumer < b.consumer; };
    std::vector<Node*> nodes;
    for (const Alternative& alternative : it->second->alternatives) {
        if (alternative.empty())
            continue;
        // Walked once per alternative from the root: an earlier alternative of the same
        // consumer may have emptied and dropped a node on the way.
        std::vector<const std::string*> path = topicPath(alternative);
        nodes.assign(1, &m_root);
        for (const std::string* value : path) {
            auto child = nodes.back()->children.find(*value);
            if (child == nodes.back()->children.end())
                break;
            nodes.push_back(child->second.get());
        }
        if (nodes.size() != path.size() + 1)
            continue;
        Node* here = nodes.back();
        auto& kept = here->alternatives;
        auto [first, last] = std::equal_range(kept.begin(), kept.end(), Candidate{consumer, nullptr}, byConsumer);
        for (auto entry = first; entry != last; ++entry) {
            if (entry->alternative) {
                entry->alternative = nullptr;
                --here->live;
            }
        }
        // Compacted once the tombstones are the majority: each compaction follows at least as
        // many removals as it moves entries.
        if (kept.size() - here->live > here->live)
            std::erase_if(kept, [](const Candidate& entry) { return !entry.alternative; });
        // Drops the nodes that only led here once nothing is kept there any more.
        for (size_t depth = path.size(); depth > 0; --depth) {
            Node* node = nodes[depth];
            if (node->live || !node->children.empty())
                break;
            nodes[depth - 1]->children.erase(*path[depth - 1]);
            --m_nodeCount;
        }
    }
    m_expressions.erase(it);
}

void SubscriptionIndex::collect(const event* ev, uint64_t after, std::vector<Candidate>& out) const
{
    out.clear();
    auto take = [&](const Node& node) {
        auto first = std::upper_bound(node.alternatives.begin(), node.alternatives.end(), after,
                                      [](uint64_t id, const Candidate& entry) { return id < entry.consumer; });
        std::copy_if(first, node.alternatives.end(), std::back_inserter(out),
                     [](const Candidate& entry) { return entry.alternative != nullptr; });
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
    // Each node's part is in consumer order already; the parts are merged.
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.consumer < b.consumer; });
}

} // namespace qoru::eventsys
