// The getSupported description of the default catalogue: qoru_get_event2_infos takes a deep copy
// of the event system's topic tree and walks it into NotificationInfo records in the request's
// pool. The copy and the walk are also measured apart, so that the allocations of each show.
#include "alloc_counter.h"
#include "bench_data.h"
#include "notifications/catalogue.h"

namespace {

using qoru::bench::HeapMeter;

int catalogueRecords()
{
    apireq* request = apireq_new();
    qoru__NotificationInfo* infos = nullptr;
    int32_t count = 0;
    qoru_get_event2_infos(request, &infos, &count);
    apireq_free(request);
    return count;
}

void reportPerRecord(benchmark::State& state, const HeapMeter& heap, int records)
{
    state.counters["records"] = records;
    double operations = double(state.iterations()) * records;
    if (QORU_BENCH_COUNTS_HEAP && operations > 0)
        state.counters["allocs/record"] = double(heap.total().allocations) / operations;
}

// On a fresh request; the counts leave out apireq_new and apireq_free (see bench_codec).
void BM_qoru_get_event2_infos(benchmark::State& state)
{
    qoru::bench::loadDefaultCatalog();
    int records = catalogueRecords();
    HeapMeter heap;
    for (auto _ : state) {
        heap.pause();
        apireq* request = apireq_new();
        heap.resume();
        qoru__NotificationInfo* infos = nullptr;
        int32_t count = 0;
        qoru_get_event2_infos(request, &infos, &count);
        benchmark::DoNotOptimize(infos);
        heap.pause();
        apireq_free(request);
        heap.resume();
    }
    heap.report(state);
    reportPerRecord(state, heap, records);
}
BENCHMARK(BM_qoru_get_event2_infos);

// The event system's part: the deep copy of the tree and its release.
void BM_topic_tree_copy(benchmark::State& state)
{
    qoru::bench::loadDefaultCatalog();
    int records = catalogueRecords();
    HeapMeter heap;
    for (auto _ : state) {
        event_query* query = event_query_new();
        GNode* tree = event_query_get_topic_tree(query);
        benchmark::DoNotOptimize(tree);
        event_query_free_topic_tree(tree);
        event_query_free(query);
    }
    heap.report(state);
    reportPerRecord(state, heap, records);
}
BENCHMARK(BM_topic_tree_copy);

// The library's part: the walk over a copy made once, into a fresh request as above.
void BM_topic_tree_walk(benchmark::State& state)
{
    qoru::bench::loadDefaultCatalog();
    int records = catalogueRecords();
    event_query* query = event_query_new();
    GNode* tree = event_query_get_topic_tree(query);
    HeapMeter heap;
    for (auto _ : state) {
        heap.pause();
        apireq* request = apireq_new();
        heap.resume();
        qoru__NotificationInfo* infos = nullptr;
        int32_t count = 0;
        topic_tree_walk(request, &infos, &count, tree, 0, "", nullptr);
        benchmark::DoNotOptimize(infos);
        heap.pause();
        apireq_free(request);
        heap.resume();
    }
    heap.report(state);
    reportPerRecord(state, heap, records);
    event_query_free_topic_tree(tree);
    event_query_free(query);
}
BENCHMARK(BM_topic_tree_walk);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
