// What the library's own event consumer costs the event system's thread: per event, the copy the
// dispatcher hands it, the event's number and, with initial-state on, the instance name and the
// store's update. Measured as the dispatcher's time per event with one further consumer that does
// nothing, with the library's consumer absent, present with initial-state off, and present with
// it on over a store of 10,000 instances; and the pieces on their own.
#include "alloc_counter.h"
#include "bench_data.h"
#include "notifications/event_tracker.h"
#include "notifications/state_store.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 1000;
constexpr int kInstances = 10000;

// A relay event of instance `token` (its RelayToken), as a device sends it.
event* relayEvent(int token)
{
    event* ev = qoru::bench::newRelayEvent();
    std::string value = std::to_string(token);
    event_add_key(ev, "RelayToken", nullptr, value.c_str(), EVENT_TYPE_STRING);
    event_add_key_tag(ev, "RelayToken", "onvif-source");
    return ev;
}

void onIgnored(event* ev, void* seen)
{
    static_cast<std::atomic<int>*>(seen)->fetch_add(1, std::memory_order_release);
    event_free(ev);
}

enum Mode { kNoLibraryConsumer, kInitialStateOff, kInitialStateOn };

// The dispatcher's time per event: batches of relay events over 10,000 instances, to one
// consumer that only frees its copy, besides the library's consumer as `mode` says.
void BM_dispatcher_per_event(benchmark::State& state)
{
    auto mode = Mode(state.range(0));
    qoru_set_initial_state(mode == kInitialStateOn);
    if (mode != kNoLibraryConsumer)
        qoru::notifications::startEventTracking();

    std::atomic<int> seen{0};
    event_consumer* consumer = event_consumer_new("bench");
    subscribe_expression* expression = subscribe_expression_new_full(0);
    subscribe_expression_add_key(expression, "topic0");
    event_consumer_subscribe(consumer, expression, onIgnored, &seen);

    int next = 0;
    std::vector<event*> batch(kBatch);
    for (auto _ : state) {
        state.PauseTiming();
        for (event*& ev : batch)
            ev = relayEvent(next++ % kInstances);
        int target = seen.load(std::memory_order_acquire) + kBatch;
        state.ResumeTiming();
        for (event* ev : batch)
            event_system_send(ev);
        while (seen.load(std::memory_order_acquire) < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["instances"] = double(qoru::notifications::storedInstanceCount());

    event_consumer_free(consumer);
    subscribe_expression_free(expression);
    qoru::notifications::stopEventTracking();
    qoru_set_initial_state(0);
}
BENCHMARK(BM_dispatcher_per_event)->Arg(kNoLibraryConsumer)->Arg(kInitialStateOff)->Arg(kInitialStateOn)->UseRealTime();

void BM_instance_name(benchmark::State& state)
{
    event* ev = relayEvent(7);
    qoru::bench::HeapMeter heap;
    for (auto _ : state)
        benchmark::DoNotOptimize(qoru::notifications::instanceName(ev));
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_instance_name);

// Replacing the event of one of 10,000 instances.
void BM_store_replace(benchmark::State& state)
{
    using qoru::notifications::NumberedEvent;
    qoru::notifications::StateStore store;
    std::vector<std::string> names;
    std::vector<std::shared_ptr<const NumberedEvent>> events;
    uint64_t seq = 0;
    for (int i = 0; i < kInstances; ++i) {
        event* ev = relayEvent(i);
        names.push_back(qoru::notifications::instanceName(ev));
        events.push_back(std::make_shared<const NumberedEvent>(ev, ++seq));
        store.apply(events.back(), names.back(), false, kInstances);
    }
    qoru::bench::HeapMeter heap;
    size_t i = 0;
    for (auto _ : state) {
        store.apply(events[i], names[i], false, kInstances);
        i = (i + 7919) % kInstances;
    }
    heap.report(state);
}
BENCHMARK(BM_store_replace);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
