// The request pool: what nb_malloc, nb_malloc0, nb_realloc and nb_strdup cost per call, and how
// often they reach the system allocator. A pool grows by chunks (the first inside the pool's own
// allocation, then 8 KiB doubling to 64 KiB), so a call should reach malloc only once per chunk.
#include "alloc_counter.h"

#include <qoru/apireq.h>

#include <glib.h>

namespace {

using qoru::bench::HeapMeter;
using qoru::bench::Untimed;

// Bytes asked of one pool before it is replaced (outside the measurement): enough for chunks of
// every size to be made, and little enough that glibc keeps the memory of the pools released
// before instead of returning it to the system, whose page faults would be counted as the
// pool's cost.
constexpr size_t kBytesPerPool = 96 * 1024;

constexpr char kText[] = "tns1:Device/tns1:Trigger/tns1:Relay";

// One pool that a benchmark fills call after call and replaces once kBytesPerPool are used.
class RecycledPool {
public:
    RecycledPool()
        : m_pool(nb_pool_new())
    {
    }
    ~RecycledPool() { nb_pool_free(m_pool); }
    RecycledPool(const RecycledPool&) = delete;
    RecycledPool& operator=(const RecycledPool&) = delete;

    // The pool for a call that asks for `bytes`; a block takes about 32 bytes more (its header
    // and its alignment).
    nb_pool* get(benchmark::State& state, HeapMeter& heap, size_t bytes)
    {
        m_used += bytes + 32;
        if (m_used > kBytesPerPool) {
            Untimed untimed(state, heap);
            nb_pool_free(m_pool);
            m_pool = nb_pool_new();
            m_used = bytes + 32;
        }
        return m_pool;
    }

private:
    nb_pool* m_pool;
    size_t m_used = 0;
};

void BM_nb_malloc(benchmark::State& state)
{
    auto size = size_t(state.range(0));
    RecycledPool pool;
    HeapMeter heap;
    for (auto _ : state)
        benchmark::DoNotOptimize(nb_malloc(pool.get(state, heap, size), size));
    heap.report(state);
}
BENCHMARK(BM_nb_malloc)->Arg(8)->Arg(64)->Arg(512);

void BM_nb_malloc0(benchmark::State& state)
{
    auto size = size_t(state.range(0));
    RecycledPool pool;
    HeapMeter heap;
    for (auto _ : state)
        benchmark::DoNotOptimize(nb_malloc0(pool.get(state, heap, size), size));
    heap.report(state);
}
BENCHMARK(BM_nb_malloc0)->Arg(64);

void BM_nb_strdup(benchmark::State& state)
{
    RecycledPool pool;
    HeapMeter heap;
    for (auto _ : state)
        benchmark::DoNotOptimize(nb_strdup(pool.get(state, heap, sizeof kText), kText));
    heap.report(state);
}
BENCHMARK(BM_nb_strdup);

// The last block grows by 16 bytes a call up to 1 KiB, then a new one starts: the way a small
// array or text grows. It grows in place while its chunk has room.
void BM_nb_realloc_last_block(benchmark::State& state)
{
    RecycledPool pool;
    HeapMeter heap;
    void* block = nullptr;
    size_t size = 0;
    nb_pool* current = nullptr;
    for (auto _ : state) {
        nb_pool* p = pool.get(state, heap, 16);
        if (p != current || size >= 1024) {
            current = p;
            block = nullptr;
            size = 0;
        }
        size += 16;
        block = nb_realloc(p, block, size);
        benchmark::DoNotOptimize(block);
    }
    heap.report(state);
}
BENCHMARK(BM_nb_realloc_last_block);

// A block too large for a shared chunk (4 KiB) grows by 16 bytes a call up to 8 KiB. It has a
// chunk of its own, which is reallocated as a whole.
void BM_nb_realloc_large_block(benchmark::State& state)
{
    RecycledPool pool;
    HeapMeter heap;
    void* block = nullptr;
    size_t size = 0;
    nb_pool* current = nullptr;
    for (auto _ : state) {
        nb_pool* p = pool.get(state, heap, 16);
        if (p != current || size >= 8192) {
            current = p;
            size = 4096;
            Untimed untimed(state, heap);
            block = nb_malloc(p, size);
        }
        size += 16;
        block = nb_realloc(p, block, size);
        benchmark::DoNotOptimize(block);
    }
    heap.report(state);
}
BENCHMARK(BM_nb_realloc_large_block);

// A block that is not the last one handed out: it moves, and its contents are copied.
void BM_nb_realloc_earlier_block(benchmark::State& state)
{
    RecycledPool pool;
    HeapMeter heap;
    for (auto _ : state) {
        nb_pool* p = pool.get(state, heap, 32 + 8 + 64);
        void* block = nb_malloc(p, 32);
        nb_malloc(p, 8);
        benchmark::DoNotOptimize(nb_realloc(p, block, 64));
    }
    heap.report(state);
}
BENCHMARK(BM_nb_realloc_earlier_block);

// A whole request's worth of pool use: a new pool, a record, a few strings and arrays, released.
// The pool object itself is one allocation; the blocks should fit in its first chunk.
void BM_pool_request_lifetime(benchmark::State& state)
{
    HeapMeter heap;
    for (auto _ : state) {
        nb_pool* pool = nb_pool_new();
        benchmark::DoNotOptimize(nb_malloc0(pool, 80));
        for (int i = 0; i < 8; ++i) {
            benchmark::DoNotOptimize(nb_strdup(pool, kText));
            benchmark::DoNotOptimize(nb_malloc(pool, 40));
        }
        nb_pool_free(pool);
    }
    heap.report(state);
}
BENCHMARK(BM_pool_request_lifetime);

// For comparison: the system allocator, a block at a time.
void BM_g_malloc_g_free(benchmark::State& state)
{
    auto size = size_t(state.range(0));
    HeapMeter heap;
    for (auto _ : state) {
        void* block = g_malloc(size);
        benchmark::DoNotOptimize(block);
        g_free(block);
    }
    heap.report(state);
}
BENCHMARK(BM_g_malloc_g_free)->Arg(64);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
