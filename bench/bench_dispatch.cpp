// What matching costs the event system's thread: the dispatcher's time per event with many
// consumers whose subscriptions have many alternatives, of which few match. Each consumer asks for
// topics of its own under tns1:Device/tns1:Trigger (as a client that subscribes to a long list of
// topics does); the first consumer's last alternative asks for the relay, and one reader asks for
// every event. So each event reaches two consumers, whatever the number of alternatives.
#include <qoru/eventsys.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Events per timed batch: fewer where there are many alternatives, so that one batch stays within
// seconds also for a dispatcher that tries every alternative of every consumer.
int batchSize(long alternatives)
{
    return int(std::clamp(2'000'000L / alternatives, 10L, 1000L));
}

event* relayEvent()
{
    event* ev = event_new();
    event_add_key(ev, "topic0", "tns1", "Device", EVENT_TYPE_STRING);
    event_add_key(ev, "topic1", "tns1", "Trigger", EVENT_TYPE_STRING);
    event_add_key(ev, "topic2", "tns1", "Relay", EVENT_TYPE_STRING);
    event_add_key(ev, "RelayToken", nullptr, "0", EVENT_TYPE_STRING);
    event_add_key(ev, "LogicalState", nullptr, "active", EVENT_TYPE_STRING);
    return ev;
}

void onEvent(event* ev, void* seen)
{
    static_cast<std::atomic<int>*>(seen)->fetch_add(1, std::memory_order_release);
    event_free(ev);
}

struct Subscribed {
    event_consumer* consumer = nullptr;
    subscribe_expression* expression = nullptr;
};

// Consumer `index` with `alternatives` topics of its own; the first consumer's last one is the relay.
Subscribed subscribeTopics(int index, int alternatives, std::atomic<int>* seen)
{
    Subscribed made{event_consumer_new("bench"), subscribe_expression_new_full(0)};
    for (int i = 0; i < alternatives; ++i) {
        if (i > 0)
            subscribe_expression_or(made.expression);
        bool relay = index == 0 && i == alternatives - 1;
        std::string name = relay ? "Relay" : "T" + std::to_string(index) + "_" + std::to_string(i);
        subscribe_expression_add_key_value(made.expression, "topic0", "Device");
        subscribe_expression_add_key_value(made.expression, "topic1", "Trigger");
        subscribe_expression_add_key_value(made.expression, "topic2", name.c_str());
    }
    event_consumer_subscribe(made.consumer, made.expression, onEvent, seen);
    return made;
}

// Args: consumers, alternatives of each.
void BM_dispatch_per_event(benchmark::State& state)
{
    int consumers = int(state.range(0));
    int alternatives = int(state.range(1));
    std::atomic<int> matched{0};
    std::atomic<int> read{0};

    std::vector<Subscribed> all;
    for (int c = 0; c < consumers; ++c)
        all.push_back(subscribeTopics(c, alternatives, &matched));
    Subscribed reader{event_consumer_new("reader"), subscribe_expression_new_full(0)};
    subscribe_expression_add_key(reader.expression, "topic0");
    event_consumer_subscribe(reader.consumer, reader.expression, onEvent, &read);
    all.push_back(reader);

    int size = batchSize(long(consumers) * alternatives);
    std::vector<event*> batch(static_cast<size_t>(size));
    for (auto _ : state) {
        state.PauseTiming();
        for (event*& ev : batch)
            ev = relayEvent();
        int target = read.load(std::memory_order_acquire) + size;
        state.ResumeTiming();
        for (event* ev : batch)
            event_system_send(ev);
        while (read.load(std::memory_order_acquire) < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * size);
    if (matched.load() != read.load())
        state.SkipWithError("the relay consumer missed events");

    for (Subscribed& made : all) {
        event_consumer_free(made.consumer);
        subscribe_expression_free(made.expression);
    }
}
BENCHMARK(BM_dispatch_per_event)
    ->ArgNames({"consumers", "alternatives"})
    ->Args({10, 1})
    ->Args({10, 100})
    ->Args({10, 1000})
    ->Args({10, 25000})
    ->Args({100, 1})
    ->Args({100, 100})
    ->Args({100, 1000})
    ->Args({100, 25000})
    ->Args({1000, 1})
    ->Args({1000, 100})
    ->Args({1000, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What a subscription costs when it is made and when it goes: subscribing a consumer with
// `alternatives` topics and freeing it again, beside 100 consumers of 100 topics each.
void BM_subscribe_and_free(benchmark::State& state)
{
    int alternatives = int(state.range(0));
    std::atomic<int> seen{0};
    std::vector<Subscribed> others;
    for (int c = 1; c <= 100; ++c)
        others.push_back(subscribeTopics(c, 100, &seen));
    for (auto _ : state) {
        Subscribed made = subscribeTopics(1000, alternatives, &seen);
        event_consumer_free(made.consumer);
        subscribe_expression_free(made.expression);
    }
    state.SetItemsProcessed(state.iterations() * alternatives);
    for (Subscribed& made : others) {
        event_consumer_free(made.consumer);
        subscribe_expression_free(made.expression);
    }
}
BENCHMARK(BM_subscribe_and_free)->Arg(1)->Arg(256)->Arg(25000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
