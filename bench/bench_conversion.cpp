// A device event becoming a notify request, as it happens once per matching connection on the
// event system's thread: the topic path, the ttMessage of its keys encoded as JSON text, and the
// whole event callback with a notifier whose callback does nothing.
#include "alloc_counter.h"
#include "bench_data.h"

namespace {

using qoru::bench::HeapMeter;

void BM_wse_event_get_topic(benchmark::State& state)
{
    event* ev = qoru::bench::newRelayEvent();
    HeapMeter heap;
    for (auto _ : state)
        g_free(wse_event_get_topic(ev));
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_wse_event_get_topic);

// On a fresh request; the counts leave out apireq_new and apireq_free (see bench_codec).
void BM_event_to_notification(benchmark::State& state)
{
    event* ev = qoru::bench::newRelayEvent();
    HeapMeter heap;
    for (auto _ : state) {
        heap.pause();
        apireq* request = apireq_new();
        heap.resume();
        qoru__Notification notification = {};
        event_to_notification(request, ev, &notification);
        benchmark::DoNotOptimize(notification.data);
        heap.pause();
        apireq_free(request);
        heap.resume();
    }
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_event_to_notification);

// The copy of the event that the event system hands to each matching consumer; not part of the
// conversion, but paid once per matching connection as well.
void BM_event_copy(benchmark::State& state)
{
    event* ev = qoru::bench::newRelayEvent();
    HeapMeter heap;
    for (auto _ : state)
        event_free(event_copy(ev));
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_event_copy);

void onNotifyIgnored(apireq* request, void*)
{
    benchmark::DoNotOptimize(request);
}

// Everything event_callback does for one connection: its request (apireq_new, two allocations
// of their own), the topic path, the conversion, the notifier's callback, the release of it all
// and of the event. The event copy it takes is made outside the counts but inside the time.
void BM_event_callback(benchmark::State& state)
{
    event* ev = qoru::bench::newRelayEvent();
    event_notifier notifier = {};
    notifier.callback = onNotifyIgnored;
    HeapMeter heap;
    for (auto _ : state) {
        heap.pause();
        event* copy = event_copy(ev);
        heap.resume();
        event_callback(copy, &notifier);
    }
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_event_callback);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
