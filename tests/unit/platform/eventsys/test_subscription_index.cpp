// The index of subscriptions by topic levels: it must never leave out an alternative that matches
// (what it hands the dispatcher is tried in full, so it may hand too many, never too few), it
// hands only the alternatives on an event's own topic path, and it gives back what it held when
// subscriptions go.
#include "eventsys/subscription_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using qoru::eventsys::SubscriptionIndex;

struct ExpressionDeleter {
    void operator()(subscribe_expression* expr) const { subscribe_expression_free(expr); }
};
using Expression = std::unique_ptr<subscribe_expression, ExpressionDeleter>;
struct EventDeleter {
    void operator()(event* ev) const { event_free(ev); }
};
using Event = std::unique_ptr<event, EventDeleter>;

// An expression in the filter expression's form: alternatives separated by " | ", conditions by
// one space, "key=value", "key=*" or a bare "key" for the key alone.
Expression expressionOf(const std::string& text)
{
    Expression expr(subscribe_expression_new_full(0));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        std::string term = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (term == "|") {
            subscribe_expression_or(expr.get());
        } else if (!term.empty()) {
            size_t equals = term.find('=');
            if (equals == std::string::npos || term.substr(equals + 1) == "*")
                subscribe_expression_add_key(expr.get(), term.substr(0, equals).c_str());
            else
                subscribe_expression_add_key_value(expr.get(), term.substr(0, equals).c_str(),
                                                   term.substr(equals + 1).c_str());
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return expr;
}

// An event with the topic levels of `topic` ("A/B/C") and the keys of `keys` ("k=1 m=2").
Event eventOf(const std::string& topic, const std::string& keys = "")
{
    Event ev(event_new());
    size_t level = 0;
    for (size_t start = 0; !topic.empty() && start <= topic.size(); ++level) {
        size_t slash = topic.find('/', start);
        std::string name = topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        event_add_key(ev.get(), ("topic" + std::to_string(level)).c_str(), "tns1", name.c_str(), EVENT_TYPE_STRING);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    size_t start = 0;
    while (start < keys.size()) {
        size_t end = keys.find(' ', start);
        std::string term = keys.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = term.find('=');
        event_add_key(ev.get(), term.substr(0, equals).c_str(), nullptr, term.substr(equals + 1).c_str(),
                      EVENT_TYPE_STRING);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return ev;
}

// The consumers that the index finds matching `ev`: those with a candidate that holds, as the
// dispatcher asks it (a candidate its node decides is not tried). A decided candidate is also
// tried in full, which must agree.
std::set<uint64_t> matchedThroughIndex(const SubscriptionIndex& index, const event* ev, uint64_t after = 0)
{
    std::vector<SubscriptionIndex::Candidate> candidates;
    index.collect(ev, after, candidates);
    std::set<uint64_t> matched;
    for (const auto& candidate : candidates) {
        if (candidate.decided) {
            EXPECT_TRUE(qoru::eventsys::matches(*candidate.alternative, ev)) << "consumer " << candidate.consumer;
        }
        if (SubscriptionIndex::holds(candidate, ev))
            matched.insert(candidate.consumer);
    }
    return matched;
}

size_t candidateAlternatives(const SubscriptionIndex& index, const event* ev)
{
    std::vector<SubscriptionIndex::Candidate> candidates;
    index.collect(ev, 0, candidates);
    return candidates.size();
}

// Every form of expression against every event: the index finds exactly the consumers whose
// expression matches when tried alternative by alternative.
TEST(SubscriptionIndex, FindsEveryConsumerWhoseExpressionMatches)
{
    const char* const expressions[] = {
        "topic0=A",
        "topic0=A topic1=B",
        "topic0=A topic1=B topic2=C",
        "topic1=B topic0=A",                  // levels in any order
        "topic0=A topic2=C",                  // a gap: kept at A, topic2 tried in full
        "topic0=A topic1=*",                  // a level asked only to be present
        "topic0=* topic1=B",                  // no value for topic0: kept at the root
        "topic1=B",                           // no topic0 at all
        "k=1",                                // no topic at all
        "topic0=A k=1",                       // a topic and a key
        "topic0=A topic0=X",                  // two values for one level: matches nothing
        "topic01=A",                          // not a level's key
        "topic0=",                            // the empty value
        "topic0=A topic1=B | topic0=X | k=2", // alternatives kept at different nodes
        "| topic0=A |",                       // empty alternatives around
        "",                                   // no condition at all
        "topic0=A topic1=B topic1=B",         // a level asked twice for the same value
    };
    const std::pair<const char*, const char*> events[] = {
        {"A", ""},   {"A/B", ""}, {"A/B/C", ""}, {"A/B/C", "k=1"}, {"A/X/C", ""},   {"X/B", ""},       {"X", "k=2"},
        {"", "k=1"}, {"", ""},    {"A", "k=1"},  {"B", ""},        {"A/B/C/D", ""}, {"", "topic01=A"}, {"A/B", "k=2"},
    };
    // An event whose topic0 is empty.
    Event emptyTopic(event_new());
    event_add_key(emptyTopic.get(), "topic0", nullptr, "", EVENT_TYPE_STRING);

    SubscriptionIndex index;
    std::vector<Expression> held;
    for (const char* text : expressions) {
        held.push_back(expressionOf(text));
        index.add(held.size(), held.back().get());
    }

    std::vector<Event> all;
    for (const auto& [topic, keys] : events)
        all.push_back(eventOf(topic, keys));
    all.push_back(std::move(emptyTopic));
    for (size_t e = 0; e < all.size(); ++e) {
        std::set<uint64_t> expected;
        for (size_t i = 0; i < held.size(); ++i) {
            if (subscribe_expression_match(held[i].get(), all[e].get()))
                expected.insert(i + 1);
        }
        EXPECT_EQ(matchedThroughIndex(index, all[e].get()), expected) << "event " << e;
    }
}

// What an event costs: only the alternatives on its own topic path are handed over, however many
// other consumers ask for however many other topics.
TEST(SubscriptionIndex, HandsOnlyTheAlternativesOnTheEventsTopicPath)
{
    SubscriptionIndex index;
    std::vector<Expression> held;
    for (int consumer = 1; consumer <= 100; ++consumer) {
        std::string text;
        for (int topic = 0; topic < 100; ++topic) {
            text += text.empty() ? "" : " | ";
            text += "topic0=Device topic1=Trigger topic2=T" + std::to_string(consumer) + "_" + std::to_string(topic);
        }
        held.push_back(expressionOf(text));
        index.add(uint64_t(consumer), held.back().get());
    }
    held.push_back(expressionOf("topic0=Device topic1=Trigger topic2=Relay | topic0=Device"));
    index.add(101, held.back().get());
    held.push_back(expressionOf("topic0=*"));
    index.add(102, held.back().get());

    Event relay = eventOf("Device/Trigger/Relay");
    EXPECT_EQ(candidateAlternatives(index, relay.get()), 3u);
    EXPECT_EQ(matchedThroughIndex(index, relay.get()), (std::set<uint64_t>{101, 102}));
    Event other = eventOf("VideoSource/Motion");
    EXPECT_EQ(candidateAlternatives(index, other.get()), 1u);
    EXPECT_EQ(matchedThroughIndex(index, other.get()), (std::set<uint64_t>{102}));
}

// The dispatcher goes on after the consumer it visited last, so candidates come in consumer order,
// those of one consumer together, and none of a consumer up to `after`.
TEST(SubscriptionIndex, CandidatesComeInConsumerOrderAfterTheLastVisited)
{
    SubscriptionIndex index;
    Expression root = expressionOf("topic0=*");
    Expression atA = expressionOf("topic0=A");
    Expression atAB = expressionOf("topic0=A topic1=B | topic0=*");
    for (uint64_t consumer : {8u, 3u, 9u, 2u})
        index.add(consumer, consumer % 2 ? atA.get() : root.get());
    index.add(5, atAB.get()); // at the root and at A/B
    Event ev = eventOf("A/B");

    std::vector<SubscriptionIndex::Candidate> candidates;
    index.collect(ev.get(), 0, candidates);
    std::vector<uint64_t> order;
    for (const auto& candidate : candidates)
        order.push_back(candidate.consumer);
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 3, 5, 5, 8, 9}));

    index.collect(ev.get(), 5, candidates);
    order.clear();
    for (const auto& candidate : candidates)
        order.push_back(candidate.consumer);
    EXPECT_EQ(order, (std::vector<uint64_t>{8, 9}));
}

// Subscribing again replaces what a consumer had; removing it leaves nothing of it, and the tree
// falls back to its root once every subscription has gone, however their paths overlap.
TEST(SubscriptionIndex, ReplacingAndRemovingLeaveNothingBehind)
{
    SubscriptionIndex index;
    Expression first = expressionOf("topic0=A topic1=B | topic0=A | topic0=A topic1=B topic2=C | topic0=A topic1=B");
    Expression second = expressionOf("topic0=X topic1=Y");
    index.add(1, first.get());
    Event ab = eventOf("A/B");
    Event xy = eventOf("X/Y");
    EXPECT_EQ(matchedThroughIndex(index, ab.get()), (std::set<uint64_t>{1}));

    index.add(1, second.get());
    EXPECT_EQ(candidateAlternatives(index, ab.get()), 0u);
    EXPECT_EQ(matchedThroughIndex(index, xy.get()), (std::set<uint64_t>{1}));
    EXPECT_EQ(index.nodeCount(), 3u); // the root, X and X/Y

    index.add(2, first.get());
    index.remove(1);
    index.remove(1); // twice is nothing
    EXPECT_EQ(candidateAlternatives(index, xy.get()), 0u);
    EXPECT_EQ(matchedThroughIndex(index, ab.get()), (std::set<uint64_t>{2}));
    index.remove(2);
    EXPECT_EQ(index.nodeCount(), 1u);

    // Many distinct topics come and go: nothing grows.
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += (text.empty() ? "" : " | ") + ("topic0=D topic1=T" + std::to_string(i));
    Expression many = expressionOf(text);
    for (uint64_t consumer = 10; consumer < 20; ++consumer)
        index.add(consumer, many.get());
    EXPECT_EQ(index.nodeCount(), 1002u);
    for (uint64_t consumer = 10; consumer < 20; ++consumer)
        index.remove(consumer);
    EXPECT_EQ(index.nodeCount(), 1u);
}

// Consumers that share one node leave it in any order, and come back: the index hands exactly
// those still subscribed, never the alternatives of an expression removed (and freed) before.
TEST(SubscriptionIndex, ConsumersLeavingASharedNodeInAnyOrder)
{
    SubscriptionIndex index;
    Event event = eventOf("S/T");
    std::map<uint64_t, Expression> subscribed;
    auto subscribe = [&](uint64_t consumer) {
        Expression expression = expressionOf("topic0=S | topic0=S topic1=T");
        index.add(consumer, expression.get()); // the one it replaces is alive until here
        subscribed[consumer] = std::move(expression);
    };
    auto unsubscribe = [&](uint64_t consumer) {
        index.remove(consumer);
        subscribed.erase(consumer); // frees the expression
    };
    auto expected = [&] {
        std::set<uint64_t> consumers;
        for (const auto& [consumer, expression] : subscribed)
            consumers.insert(consumer);
        return consumers;
    };
    for (uint64_t consumer = 1; consumer <= 64; ++consumer)
        subscribe(consumer);
    // Every other one from the end, then from the start the rest but a few: a node kept with
    // many removed entries, and one compacted.
    for (uint64_t consumer = 64; consumer > 0; consumer -= 2)
        unsubscribe(consumer);
    EXPECT_EQ(matchedThroughIndex(index, event.get()), expected());
    subscribe(10);
    subscribe(7); // replaces its own
    EXPECT_EQ(matchedThroughIndex(index, event.get()), expected());
    EXPECT_EQ(candidateAlternatives(index, event.get()), 2 * subscribed.size());
    for (uint64_t consumer = 1; consumer <= 57; consumer += 2)
        unsubscribe(consumer);
    EXPECT_EQ(matchedThroughIndex(index, event.get()), expected());
    EXPECT_EQ(candidateAlternatives(index, event.get()), 2 * subscribed.size());
    for (uint64_t consumer : std::set<uint64_t>(expected()))
        unsubscribe(consumer);
    EXPECT_EQ(candidateAlternatives(index, event.get()), 0u);
    EXPECT_EQ(index.nodeCount(), 1u);
}

} // namespace
