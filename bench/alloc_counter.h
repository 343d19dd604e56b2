// Heap allocation counting for the benchmark executables. The executable defines malloc and its
// relatives, which the dynamic linker then also binds GLib, libsoup and libstdc++ to; each call
// is counted on the calling thread and passed on to glibc. A HeapMeter turns the counts of the
// benchmark's own thread into the "allocs/op" and "bytes/op" counters.
//
// Include this header in exactly one file per executable (every bench/*.cpp is an executable of
// its own), and let main() call qoru::bench::runBenchmarks. In a sanitizer build the sanitizer
// owns malloc: nothing is counted and the counters are left out.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORU_BENCH_COUNTS_HEAP 0
#else
#define QORU_BENCH_COUNTS_HEAP 1
#endif

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

// glibc's own entry points, which the definitions below forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace qoru::bench {

struct HeapCounts {
    uint64_t allocations = 0; // calls that asked the system allocator for memory
    uint64_t bytes = 0;       // bytes those calls asked for
};

// Constant-initialised, so that reading it never allocates (malloc may run before main).
static thread_local HeapCounts threadHeapCounts;

inline void countAllocation(size_t size)
{
    ++threadHeapCounts.allocations;
    threadHeapCounts.bytes += size;
}

} // namespace qoru::bench

#if QORU_BENCH_COUNTS_HEAP
// The program's allocator functions. The build gives everything hidden visibility; these must be
// seen by the shared libraries, or they would keep calling glibc directly.
#define QORU_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

QORU_BENCH_EXPORT void* malloc(size_t size)
{
    qoru::bench::countAllocation(size);
    return __libc_malloc(size);
}

QORU_BENCH_EXPORT void* calloc(size_t count, size_t size)
{
    qoru::bench::countAllocation(count * size);
    return __libc_calloc(count, size);
}

// A realloc is counted whenever it asks for memory: it may move the block.
QORU_BENCH_EXPORT void* realloc(void* ptr, size_t size)
{
    if (size)
        qoru::bench::countAllocation(size);
    return __libc_realloc(ptr, size);
}

QORU_BENCH_EXPORT void free(void* ptr)
{
    __libc_free(ptr);
}

QORU_BENCH_EXPORT void* memalign(size_t alignment, size_t size)
{
    qoru::bench::countAllocation(size);
    return __libc_memalign(alignment, size);
}

QORU_BENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size)
{
    qoru::bench::countAllocation(size);
    return __libc_memalign(alignment, size);
}

QORU_BENCH_EXPORT int posix_memalign(void** result, size_t alignment, size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    qoru::bench::countAllocation(size);
    void* block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

#undef QORU_BENCH_EXPORT
#endif // QORU_BENCH_COUNTS_HEAP

namespace qoru::bench {

// Counts the heap allocations of the calling thread while it runs. It starts running; pause()
// and resume() leave set-up work out.
class HeapMeter {
public:
    HeapMeter() { resume(); }

    void pause()
    {
        m_total.allocations += threadHeapCounts.allocations - m_start.allocations;
        m_total.bytes += threadHeapCounts.bytes - m_start.bytes;
    }
    void resume() { m_start = threadHeapCounts; }

    HeapCounts total() const { return m_total; }

    // Stops the meter and sets the counters per iteration of `state`, or per `operations` when
    // an iteration does several operations.
    void report(benchmark::State& state, double operationsPerIteration = 1)
    {
        pause();
        if (!QORU_BENCH_COUNTS_HEAP)
            return;
        double operations = double(state.iterations()) * operationsPerIteration;
        if (operations <= 0)
            return;
        state.counters["allocs/op"] = double(m_total.allocations) / operations;
        state.counters["bytes/op"] = double(m_total.bytes) / operations;
    }

private:
    HeapCounts m_start;
    HeapCounts m_total;
};

// Leaves a stretch of an iteration out of both the time and the allocation counts. Pausing the
// timer costs far more than the code usually measured, so use it only once per many iterations.
class Untimed {
public:
    Untimed(benchmark::State& state, HeapMeter& heap)
        : m_state(state)
        , m_heap(heap)
    {
        m_state.PauseTiming();
        m_heap.pause();
    }
    ~Untimed()
    {
        m_heap.resume();
        m_state.ResumeTiming();
    }
    Untimed(const Untimed&) = delete;
    Untimed& operator=(const Untimed&) = delete;

private:
    benchmark::State& m_state;
    HeapMeter& m_heap;
};

// The benchmark executables' main. GLib 2.74 serves its small blocks (list nodes, hash tables,
// date-times) from GSlice magazines, which reach malloc only once per slab and so would hide
// them from the counts; the program therefore runs itself again with G_SLICE=always-malloc, as
// GLib 2.76 and later behave anyway. A G_SLICE the caller has set, even empty, is kept.
inline int runBenchmarks(int argc, char** argv)
{
    if (!std::getenv("G_SLICE")) {
        setenv("G_SLICE", "always-malloc", 1);
        execv("/proc/self/exe", argv);
        // Without the exec the figures still come, with GSlice's blocks left out.
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace qoru::bench
