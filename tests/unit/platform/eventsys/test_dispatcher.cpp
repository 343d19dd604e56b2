// Delivery of events by the dispatcher thread: per-consumer order and copies, and the promise of
// event_consumer_free under concurrent delivery, from the main thread and from inside callbacks.
// Also the catalogue queried on one thread while another replaces it. Runs under ThreadSanitizer.
#include <qoru/eventsys.h>
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using qoru::test::runUntil;

namespace {

struct ExpressionDeleter {
    void operator()(subscribe_expression* expr) const { subscribe_expression_free(expr); }
};
using Expression = std::unique_ptr<subscribe_expression, ExpressionDeleter>;

// An event on topic `topic0` with its number in the key "seq".
event* makeEvent(const char* topic0, int seq)
{
    event* ev = event_new();
    event_add_key(ev, "topic0", "tns1", topic0, EVENT_TYPE_STRING);
    event_add_key(ev, "seq", nullptr, std::to_string(seq).c_str(), EVENT_TYPE_INT);
    return ev;
}

Expression topicExpression(const char* topic0)
{
    Expression expr(subscribe_expression_new_full(0));
    subscribe_expression_add_key_value(expr.get(), "topic0", topic0);
    return expr;
}

// A consumer that records what it receives; it frees its consumer and then its expression.
class Recorder {
public:
    explicit Recorder(const char* topic0)
        : m_consumer(event_consumer_new("qoru"))
        , m_expr(topicExpression(topic0))
    {
        EXPECT_EQ(event_consumer_subscribe(m_consumer, m_expr.get(), &Recorder::onEvent, this), 0);
    }
    ~Recorder() { event_consumer_free(m_consumer); }

    std::vector<int> received() const
    {
        std::lock_guard lock(m_mutex);
        return m_seqs;
    }
    size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_seqs.size();
    }
    bool ranOnCallerThread() const { return m_onCallerThread; }

private:
    static void onEvent(event* ev, void* self)
    {
        auto* recorder = static_cast<Recorder*>(self);
        if (std::this_thread::get_id() == recorder->m_caller)
            recorder->m_onCallerThread = true;
        {
            std::lock_guard lock(recorder->m_mutex);
            recorder->m_seqs.push_back(std::stoi(event_get_value(ev, "seq")));
        }
        event_free(ev);
    }

    event_consumer* m_consumer;
    Expression m_expr;
    std::thread::id m_caller = std::this_thread::get_id();
    std::atomic<bool> m_onCallerThread{false};
    mutable std::mutex m_mutex;
    std::vector<int> m_seqs;
};

TEST(Delivery, EachConsumerGetsItsMatchesInSendOrder)
{
    Recorder relays("Relay");
    Recorder inputs("Input");
    constexpr int kEvents = 500;
    std::vector<int> expectedRelays, expectedInputs;
    for (int i = 0; i < kEvents; ++i) {
        const char* topic = i % 3 == 0 ? "Input" : i % 3 == 1 ? "Relay" : "Other";
        if (i % 3 == 0)
            expectedInputs.push_back(i);
        if (i % 3 == 1)
            expectedRelays.push_back(i);
        event_system_send(makeEvent(topic, i));
    }
    ASSERT_TRUE(
        runUntil([&] { return relays.count() == expectedRelays.size() && inputs.count() == expectedInputs.size(); }));
    EXPECT_EQ(relays.received(), expectedRelays);
    EXPECT_EQ(inputs.received(), expectedInputs);
    // Delivery is on the dispatcher thread, never on the sender's.
    EXPECT_FALSE(relays.ranOnCallerThread());
    EXPECT_FALSE(inputs.ranOnCallerThread());
}

// What consumers see of one another: each event reaches every consumer, in the order the consumers
// were created, before the next event reaches any; all on one thread. A library that numbers events
// in its first consumer relies on this.
struct OrderLog {
    std::mutex mutex;
    std::vector<std::pair<int, int>> calls; // (consumer, event number)
    std::set<std::thread::id> threads;
};

struct OrderConsumer {
    OrderLog* log;
    int index;
};

void onOrderEvent(event* ev, void* data)
{
    auto* consumer = static_cast<OrderConsumer*>(data);
    {
        std::lock_guard lock(consumer->log->mutex);
        consumer->log->calls.emplace_back(consumer->index, std::stoi(event_get_value(ev, "seq")));
        consumer->log->threads.insert(std::this_thread::get_id());
    }
    event_free(ev);
}

TEST(Delivery, EachEventReachesEveryConsumerInCreationOrderBeforeTheNext)
{
    constexpr int kConsumers = 4;
    constexpr int kEvents = 200;
    OrderLog log;
    std::vector<OrderConsumer> data(kConsumers);
    std::vector<event_consumer*> consumers;
    std::vector<Expression> expressions;
    for (int i = 0; i < kConsumers; ++i) {
        data[i] = {&log, i};
        consumers.push_back(event_consumer_new("qoru"));
        expressions.push_back(topicExpression("Order"));
    }
    // Subscribed in reverse: creation, not subscription, sets the order.
    for (int i = kConsumers - 1; i >= 0; --i)
        event_consumer_subscribe(consumers[i], expressions[i].get(), onOrderEvent, &data[i]);
    for (int i = 0; i < kEvents; ++i)
        event_system_send(makeEvent("Order", i));
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(log.mutex);
        return log.calls.size() == size_t(kConsumers * kEvents);
    }));
    for (event_consumer* consumer : consumers)
        event_consumer_free(consumer);

    std::lock_guard lock(log.mutex);
    for (size_t i = 0; i < log.calls.size(); ++i)
        ASSERT_EQ(log.calls[i], std::make_pair(int(i % kConsumers), int(i / kConsumers))) << "call " << i;
    EXPECT_EQ(log.threads.size(), 1u);
}

struct Counter {
    std::atomic<int> calls{0};
};

void onCount(event* ev, void* counter)
{
    static_cast<Counter*>(counter)->calls++;
    event_free(ev);
}

TEST(Delivery, SubscribingAgainReplacesTheSubscription)
{
    Recorder done("Done"); // subscribed after `consumer`, so it sees each event after it
    event_consumer* consumer = event_consumer_new("qoru");
    Expression relay = topicExpression("Relay");
    Expression input = topicExpression("Input");
    Counter first, second;

    event_system_send(makeEvent("Relay", 0)); // no subscription yet: nothing for `consumer`
    event_system_send(makeEvent("Done", 1));
    ASSERT_TRUE(runUntil([&] { return done.count() == 1; }));
    ASSERT_EQ(event_consumer_subscribe(consumer, relay.get(), onCount, &first), 0);
    event_system_send(makeEvent("Relay", 2));
    event_system_send(makeEvent("Done", 3));
    ASSERT_TRUE(runUntil([&] { return done.count() == 2; }));
    EXPECT_EQ(first.calls, 1);

    ASSERT_EQ(event_consumer_subscribe(consumer, input.get(), onCount, &second), 0);
    relay.reset(); // no longer in use once the new subscription is in place
    event_system_send(makeEvent("Relay", 4));
    event_system_send(makeEvent("Input", 5));
    event_system_send(makeEvent("Done", 6));
    ASSERT_TRUE(runUntil([&] { return done.count() == 3; }));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);

    event_consumer_free(consumer);
}

// A callback changes the subscriptions of consumers that come after it while the dispatcher is on
// its way through them with one event: what they ask for from then on counts for that event.
// One consumer made after it is subscribed for the first time and receives the event; one loses
// its matching subscription, whose expression is freed at once, and does not.
TEST(Delivery, SubscriptionsChangedByACallbackCountForTheEventBeingDelivered)
{
    struct Changer {
        event_consumer* consumer = nullptr;
        event_consumer* newcomer = nullptr;
        event_consumer* leaver = nullptr;
        subscribe_expression* newcomerExpr = nullptr;
        subscribe_expression* leaverOld = nullptr;
        subscribe_expression* leaverNew = nullptr;
        Counter* newcomerCount = nullptr;
        Counter* leaverCount = nullptr;
        std::atomic<bool> changed{false};
    } changer;
    auto onChange = [](event* ev, void* data) {
        auto* c = static_cast<Changer*>(data);
        event_free(ev);
        if (c->changed.exchange(true))
            return;
        event_consumer_subscribe(c->newcomer, c->newcomerExpr, onCount, c->newcomerCount);
        event_consumer_subscribe(c->leaver, c->leaverNew, onCount, c->leaverCount);
        subscribe_expression_free(std::exchange(c->leaverOld, nullptr));
    };

    Counter newcomerCount, leaverCount;
    Expression changeExpr = topicExpression("Change");
    Expression newcomerExpr = topicExpression("Change");
    Expression leaverNew = topicExpression("Never");
    changer.consumer = event_consumer_new("qoru");
    changer.newcomer = event_consumer_new("qoru");
    changer.leaver = event_consumer_new("qoru");
    changer.newcomerExpr = newcomerExpr.get();
    changer.leaverOld = topicExpression("Change").release();
    changer.leaverNew = leaverNew.get();
    changer.newcomerCount = &newcomerCount;
    changer.leaverCount = &leaverCount;
    event_consumer_subscribe(changer.leaver, changer.leaverOld, onCount, &leaverCount);
    event_consumer_subscribe(changer.consumer, changeExpr.get(), onChange, &changer);
    Recorder done("Done");

    event_system_send(makeEvent("Change", 0));
    event_system_send(makeEvent("Done", 1));
    ASSERT_TRUE(runUntil([&] { return done.count() == 1; }));
    EXPECT_EQ(newcomerCount.calls, 1);
    EXPECT_EQ(leaverCount.calls, 0);

    for (event_consumer* consumer : {changer.consumer, changer.newcomer, changer.leaver})
        event_consumer_free(consumer);
}

// ---- the event_consumer_free promise ----------------------------------------------------------

// One consumer of the stress test. `calls` is what its callback changes; `freed` is set right
// after event_consumer_free has returned, and a callback that sees it set breaks the promise.
struct Watched {
    event_consumer* consumer = nullptr;
    Expression expr;
    std::atomic<int> calls{0};
    std::atomic<bool> freed{false};
    std::atomic<int> lateCalls{0};
    int callsAtFree = 0;
    // Set for consumers that free themselves, or `victim`, from inside a callback.
    bool freeSelfInCallback = false;
    Watched* victim = nullptr;
    std::atomic<bool> victimDone{false};
};

void freeWatched(Watched* watched)
{
    event_consumer_free(watched->consumer);
    watched->callsAtFree = watched->calls;
    watched->freed = true;
}

void onWatched(event* ev, void* data)
{
    auto* watched = static_cast<Watched*>(data);
    if (watched->freed)
        watched->lateCalls++;
    watched->calls++;
    event_free(ev);

    if (watched->freeSelfInCallback && !watched->freed) {
        // Does not wait for this very callback; the record stays valid until it returns.
        freeWatched(watched);
        watched->calls++; // still inside the callback: this change is allowed
        watched->callsAtFree = watched->calls;
    }
    if (watched->victim && !watched->victimDone) {
        freeWatched(watched->victim);
        watched->victimDone = true;
    }
}

Watched* addWatched(std::vector<std::unique_ptr<Watched>>& all, const char* topic0)
{
    auto watched = std::make_unique<Watched>();
    watched->consumer = event_consumer_new("qoru");
    watched->expr = topicExpression(topic0);
    event_consumer_subscribe(watched->consumer, watched->expr.get(), onWatched, watched.get());
    all.push_back(std::move(watched));
    return all.back().get();
}

TEST(ConsumerFree, NoCallbackAfterFreeReturnsUnderConcurrentDelivery)
{
    constexpr int kEvents = 4000;
    std::vector<std::unique_ptr<Watched>> all;
    // Freed from inside callbacks: one frees itself, one frees a consumer made after it (the
    // next one in the dispatcher's walk over the same event), one frees one made before it.
    Watched* early = addWatched(all, "Tick");
    Watched* self = addWatched(all, "Tick");
    self->freeSelfInCallback = true;
    Watched* killer = addWatched(all, "Tick");
    Watched* later = addWatched(all, "Tick");
    killer->victim = later;
    Watched* killerOfEarlier = addWatched(all, "Tick");
    killerOfEarlier->victim = early;
    Recorder finish("Finish");

    std::thread sender([&] {
        for (int i = 0; i < kEvents; ++i)
            event_system_send(makeEvent("Tick", i));
        event_system_send(makeEvent("Finish", kEvents));
    });

    // Meanwhile the main thread makes consumers and frees them while events flow.
    std::vector<Watched*> churn;
    int freedByMain = 0;
    while (finish.count() == 0) {
        churn.push_back(addWatched(all, "Tick"));
        if (churn.size() >= 4) {
            Watched* victim = churn.front();
            churn.erase(churn.begin());
            // Wait for a delivery to be under way, so that free meets a running callback.
            runUntil([&] { return victim->calls > 0 || finish.count() > 0; }, 1000);
            freeWatched(victim);
            ++freedByMain;
        }
    }
    sender.join();
    for (Watched* watched : churn)
        freeWatched(watched);
    for (Watched* watched : {killer, killerOfEarlier})
        freeWatched(watched);

    EXPECT_GT(freedByMain, 0);
    EXPECT_TRUE(self->freed);
    EXPECT_TRUE(killer->victimDone);
    EXPECT_TRUE(killerOfEarlier->victimDone);
    EXPECT_EQ(self->calls, 2);  // its one delivery, and its own change inside it
    EXPECT_EQ(later->calls, 0); // freed before the dispatcher reached it with the first event

    // Everything sent before "Finish" has been delivered. One more round trip through the
    // dispatcher makes sure that nothing is left in flight, then no flag may have moved.
    Recorder last("Last");
    event_system_send(makeEvent("Last", 0));
    ASSERT_TRUE(runUntil([&] { return last.count() == 1; }));
    for (const auto& watched : all) {
        EXPECT_EQ(watched->lateCalls, 0);
        EXPECT_EQ(watched->calls, watched->callsAtFree);
        subscribe_expression_free(watched->expr.release()); // the expression goes after its consumer
    }
}

// The callback is held until the freeing thread has announced its call to free; free must then
// wait for the callback to end.
TEST(ConsumerFree, FromAnotherThreadWaitsForARunningCallback)
{
    struct Held {
        std::atomic<bool> entered{false};
        std::atomic<bool> freeing{false};
        std::atomic<bool> left{false};
    } held;
    auto onHeld = [](event* ev, void* data) {
        auto* h = static_cast<Held*>(data);
        event_free(ev);
        h->entered = true;
        while (!h->freeing)
            std::this_thread::yield();
        // Widen the window in which the freeing thread reaches its wait; the check below holds
        // however narrow it is.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        h->left = true;
    };

    event_consumer* consumer = event_consumer_new("qoru");
    Expression expr = topicExpression("Hold");
    event_consumer_subscribe(consumer, expr.get(), onHeld, &held);
    event_system_send(makeEvent("Hold", 0));
    ASSERT_TRUE(runUntil([&] { return held.entered.load(); }));

    std::atomic<bool> leftWhenFreed{false};
    std::thread freer([&] {
        held.freeing = true;
        event_consumer_free(consumer);
        leftWhenFreed = held.left.load();
    });
    freer.join();
    EXPECT_TRUE(leftWhenFreed);
}

// Freeing a consumer from inside its own callback does not deadlock, and sending from a callback
// is queued behind what is being delivered.
TEST(ConsumerFree, FromItsOwnCallbackEndsItsDeliveries)
{
    struct Self {
        event_consumer* consumer = nullptr;
        std::atomic<int> calls{0};
    } self;
    auto onSelf = [](event* ev, void* data) {
        auto* s = static_cast<Self*>(data);
        event_free(ev);
        s->calls++;
        event_consumer_free(s->consumer);
        event_system_send(makeEvent("After", 0));
    };
    Recorder after("After");
    self.consumer = event_consumer_new("qoru");
    Expression expr = topicExpression("Once");
    event_consumer_subscribe(self.consumer, expr.get(), onSelf, &self);

    for (int i = 0; i < 5; ++i)
        event_system_send(makeEvent("Once", i));
    ASSERT_TRUE(runUntil([&] { return after.count() == 1; }));
    Recorder last("Last");
    event_system_send(makeEvent("Last", 0));
    ASSERT_TRUE(runUntil([&] { return last.count() == 1; }));
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(after.count(), 1u);
}

// ---- the catalogue across threads -------------------------------------------------------------

GNode* catalogueOf(int version)
{
    GNode* root = g_node_new(nullptr);
    std::string name = "v" + std::to_string(version);
    for (int i = 0; i < 3; ++i) {
        event_topic_node* node = event_topic_node_new("tns1", name.c_str(), name.c_str());
        event* templ = event_new();
        event_add_key(templ, "Version", nullptr, name.c_str(), EVENT_TYPE_STRING);
        event_topic_node_add_template(node, templ);
        event_topic_node_add_tag(node, "version", name.c_str());
        g_node_append_data(root, node);
    }
    return root;
}

TEST(Catalog, QueriesFromAnotherThreadSeeWholeCatalogues)
{
    event_catalog_set(catalogueOf(0));
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            event_query* query = event_query_new();
            GNode* tree = event_query_get_topic_tree(query);
            // Every node of one catalogue carries the same version everywhere.
            std::string version;
            for (GNode* node = tree->children; node; node = node->next) {
                auto* data = static_cast<event_topic_node*>(node->data);
                auto* templ = static_cast<event*>(data->templates->data);
                std::string tag = static_cast<char*>(g_hash_table_lookup(data->tags, "version"));
                if (version.empty())
                    version = data->name;
                if (version != data->name || version != data->nice_name || version != tag
                    || version != event_get_value(templ, "Version"))
                    torn++;
            }
            event_query_free_topic_tree(tree);
            event_query_free(query);
            queries++;
        }
    });
    for (int version = 1; version <= 300 || queries < 50; ++version)
        event_catalog_set(catalogueOf(version));
    stop = true;
    reader.join();
    event_catalog_set(nullptr);
    EXPECT_EQ(torn, 0);
}

} // namespace
