// The outbound send queue without a socket: the server is started without an address, so
// nothing listens, and a connection record that is closing stands for the peer. A queued write
// costs the entry that holds the text (one allocation, one copy), the queue's link and the idle
// source that will write it; the write itself pops the entry, finds the record closing and drops
// the text. The last benchmark is the whole path of a device event to one connection.
#include "alloc_counter.h"
#include "bench_data.h"
#include "websockets/websockets_internal.h"

#include <string>

namespace {

using qoru::bench::HeapMeter;
using qoru::bench::Untimed;

constexpr uint32_t kConnectionKey = 1;
// Writes queued before the main loop runs them, outside the measurement.
constexpr int kWritesPerDrain = 1024;

// The server state that write_to_websocket and actual_write_to_websocket use.
class QueueServer {
public:
    QueueServer()
    {
        websocket_init(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/ws");
        auto* record = g_new0(ws_conn_data, 1);
        record->key = kConnectionKey;
        record->state = WS_CONN_CLOSING;
        g_hash_table_insert(ws_app_data.connections, GUINT_TO_POINTER(kConnectionKey), record);
    }
    ~QueueServer()
    {
        drain();
        websocket_close(nullptr);
    }
    QueueServer(const QueueServer&) = delete;
    QueueServer& operator=(const QueueServer&) = delete;

    static void drain()
    {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

// The wire text of the relay event's notification.
std::string notifyText()
{
    qoru::bench::NotifySample sample;
    apireq* request = apireq_new();
    request->build_mode = APIREQ_BUILD_NOTIFICATION;
    api_client_build_request(request, &sample.record(), &_qoru__notify_info);
    std::string text(request->out_text);
    apireq_free(request);
    return text;
}

// Queueing only; the idle runs happen every kWritesPerDrain writes, outside the measurement.
void BM_write_to_websocket(benchmark::State& state)
{
    QueueServer server;
    std::string text = notifyText();
    HeapMeter heap;
    int queued = 0;
    for (auto _ : state) {
        write_to_websocket(&ws_app_data, kConnectionKey, text.c_str());
        if (++queued == kWritesPerDrain) {
            Untimed untimed(state, heap);
            QueueServer::drain();
            queued = 0;
        }
    }
    heap.report(state);
    state.counters["text bytes"] = double(text.size());
}
BENCHMARK(BM_write_to_websocket);

// A queued write and the idle run that takes it off the queue.
void BM_write_to_websocket_and_dispatch(benchmark::State& state)
{
    QueueServer server;
    std::string text = notifyText();
    HeapMeter heap;
    for (auto _ : state) {
        write_to_websocket(&ws_app_data, kConnectionKey, text.c_str());
        g_main_context_iteration(nullptr, FALSE);
    }
    heap.report(state);
}
BENCHMARK(BM_write_to_websocket_and_dispatch);

// What the two GLib calls that a queued write makes cost on their own: the idle source that
// each write schedules, and the push of a pointer onto an asynchronous queue.
gboolean onIdleDone(gpointer)
{
    return G_SOURCE_REMOVE;
}

void BM_g_idle_add(benchmark::State& state)
{
    HeapMeter heap;
    int queued = 0;
    for (auto _ : state) {
        g_idle_add(onIdleDone, nullptr);
        if (++queued == kWritesPerDrain) {
            Untimed untimed(state, heap);
            QueueServer::drain();
            queued = 0;
        }
    }
    heap.report(state);
    QueueServer::drain();
}
BENCHMARK(BM_g_idle_add);

void BM_g_async_queue_push_pop(benchmark::State& state)
{
    GAsyncQueue* queue = g_async_queue_new();
    int item = 0;
    HeapMeter heap;
    for (auto _ : state) {
        g_async_queue_push(queue, &item);
        benchmark::DoNotOptimize(g_async_queue_try_pop(queue));
    }
    heap.report(state);
    g_async_queue_unref(queue);
}
BENCHMARK(BM_g_async_queue_push_pop);

// One device event for one connection, up to its queued text: the event callback converts it,
// the fan-out serialises it into a request of its own and queues it (idle runs as above). The
// event copy the event system would deliver is made outside the counts.
void BM_event_to_queued_write(benchmark::State& state)
{
    QueueServer server;
    event* ev = qoru::bench::newRelayEvent();
    event_notifier notifier = {};
    notifier.callback = ws_on_notify_event;
    notifier.user_data = GUINT_TO_POINTER(kConnectionKey);
    HeapMeter heap;
    int queued = 0;
    for (auto _ : state) {
        heap.pause();
        event* copy = event_copy(ev);
        heap.resume();
        event_callback(copy, &notifier);
        if (++queued == kWritesPerDrain) {
            Untimed untimed(state, heap);
            QueueServer::drain();
            queued = 0;
        }
    }
    heap.report(state);
    event_free(ev);
}
BENCHMARK(BM_event_to_queued_write);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
