// The subscriptions of all consumers, indexed by the topic levels their alternatives ask for, so
// that what an event costs the dispatcher grows with the alternatives that may match it, not
// with every alternative of every consumer.
//
// An alternative that asks for topic0=A topic1=B (and anything else) is kept at the node A/B of
// a tree of topic levels: the values of its equality conditions on topic0, topic1, ... for as
// long as they go on without a gap. An alternative without an equality condition on topic0
// (topic0=*, or no topic at all) is kept at the root. An event with the levels A/B/C can then
// match only alternatives kept at the root, at A, at A/B and at A/B/C; those are its candidates,
// and each is still tried with all its conditions.
//
// Pure and unlocked: the dispatcher guards it with its consumer lock. Consumers are named by
// their creation numbers; an indexed expression must stay alive and unchanged until it is removed.
#pragma once

#include "expression.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qoru::eventsys {

class SubscriptionIndex {
public:
    // What a consumer's subscription hands to whoever delivers to it, kept beside each of its
    // alternatives so that a delivery reads everything it needs from the candidate itself: with
    // thousands of consumers of one event, each further record read is a cache miss per delivery.
    struct Target {
        void* owner = nullptr;
        event_consumer_callback callback = nullptr;
        void* userData = nullptr;
    };

    // One alternative of a consumer's subscription that may match an event.
    struct Candidate {
        uint64_t consumer = 0;
        const Alternative* alternative = nullptr;
        Target target;
        // The alternative asks for nothing but the topic levels of the node it is kept at, so
        // every event that reaches the node matches it without trying its conditions.
        bool decided = false;
    };

    // Whether the candidate's alternative holds for `ev`, which collect found it for.
    static bool holds(const Candidate& candidate, const event* ev)
    {
        return candidate.decided || matches(*candidate.alternative, ev);
    }

    // Indexes `expression` as the subscription of `consumer`, replacing the one it had.
    void add(uint64_t consumer, const subscribe_expression* expression, const Target& target);
    void add(uint64_t consumer, const subscribe_expression* expression) { add(consumer, expression, Target()); }
    // Drops the subscription of `consumer`, if it has one.
    void remove(uint64_t consumer);

    // Replaces `out` with the candidates for `ev` of consumers numbered after `after`, ordered
    // by consumer number (the candidates of one consumer next to each other).
    void collect(const event* ev, uint64_t after, std::vector<Candidate>& out) const;

    // The nodes of the tree, the root included: what the index holds beside the alternatives
    // themselves, which falls back as subscriptions go.
    size_t nodeCount() const { return m_nodeCount; }

private:
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    struct Node {
        std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> children;
        // The alternatives kept here, ordered by consumer. A removed one stays as a tombstone (no
        // alternative) until they outnumber the live ones, so that a consumer leaving a node that
        // many share costs no shift of all the others.
        std::vector<Candidate> alternatives;
        size_t live = 0; // entries that are not tombstones
    };

    Node m_root;
    size_t m_nodeCount = 1;
    std::unordered_map<uint64_t, const subscribe_expression*> m_expressions;
};

} // namespace qoru::eventsys
