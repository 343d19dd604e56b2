// The JSON codec on the records the service sends most: the notify request of one device event,
// and the getSupported answer describing the default catalogue. Each operation works on a fresh
// request, as the service makes one per message; the allocation counts leave out the request's
// own making and release (apireq_new and apireq_free, two allocations and two frees, timed by
// BM_apireq_new_free), so that they show what the codec call itself asks of the heap, its pool's
// further chunks included. The "reused" variants encode again into a request whose output text is
// already large enough, which leaves only the allocations made outside the pool.
#include "alloc_counter.h"
#include "bench_data.h"

#include <string>

namespace {

using qoru::bench::HeapMeter;

enum class Request { Fresh, Reused };

template <typename Operation> void runOnFreshRequests(benchmark::State& state, Operation operation)
{
    HeapMeter heap;
    for (auto _ : state) {
        heap.pause();
        apireq* request = apireq_new();
        heap.resume();
        operation(request);
        heap.pause();
        apireq_free(request);
        heap.resume();
    }
    heap.report(state);
}

// Only for operations that replace the output text and take nothing else from the pool.
template <typename Operation> void runOnOneRequest(benchmark::State& state, Operation operation)
{
    apireq* request = apireq_new();
    operation(request); // grows the output text to its size
    HeapMeter heap;
    for (auto _ : state)
        operation(request);
    heap.report(state);
    apireq_free(request);
}

template <typename Operation> void run(benchmark::State& state, Request mode, Operation operation)
{
    if (mode == Request::Fresh)
        runOnFreshRequests(state, operation);
    else
        runOnOneRequest(state, operation);
}

void BM_apireq_new_free(benchmark::State& state)
{
    HeapMeter heap;
    for (auto _ : state)
        apireq_free(apireq_new());
    heap.report(state);
}
BENCHMARK(BM_apireq_new_free);

// ---- notify ----------------------------------------------------------------------------------------

void BM_JSON_encode_notify(benchmark::State& state, Request mode)
{
    qoru::bench::NotifySample sample;
    size_t length = qoru::bench::encodedText(&sample.record(), &_qoru__notify_info).size();
    run(state, mode, [&](apireq* request) {
        if (JSON_encode(request, &sample.record(), &_qoru__notify_info, 0, "") < 0)
            state.SkipWithError("JSON_encode failed");
    });
    state.counters["text bytes"] = double(length);
}
BENCHMARK_CAPTURE(BM_JSON_encode_notify, fresh, Request::Fresh);
BENCHMARK_CAPTURE(BM_JSON_encode_notify, reused, Request::Reused);

// The text that goes on the wire: {"jsonrpc":"2.0","method":"notify","params":{...}}.
void BM_api_client_build_request_notify(benchmark::State& state, Request mode)
{
    qoru::bench::NotifySample sample;
    size_t length = 0;
    run(state, mode, [&](apireq* request) {
        request->build_mode = APIREQ_BUILD_NOTIFICATION;
        if (api_client_build_request(request, &sample.record(), &_qoru__notify_info) < 0)
            state.SkipWithError("api_client_build_request failed");
        length = size_t(request->out_end - request->out_text);
    });
    state.counters["text bytes"] = double(length);
}
BENCHMARK_CAPTURE(BM_api_client_build_request_notify, fresh, Request::Fresh);
BENCHMARK_CAPTURE(BM_api_client_build_request_notify, reused, Request::Reused);

// Decoding checks a date-time member against RFC 3339 and GLib's reading of it; the variant
// without the timestamp shows what that check costs.
void BM_JSON_decode_notify(benchmark::State& state, bool withTimestamp)
{
    qoru::bench::NotifySample sample;
    if (!withTimestamp)
        sample.notification().timestamp = nullptr;
    std::string text = qoru::bench::encodedText(&sample.record(), &_qoru__notify_info);
    runOnFreshRequests(state, [&](apireq* request) {
        GError* error = nullptr;
        if (!JSON_decode(request, text.c_str(), gssize(text.size()), &_qoru__notify_info, &error)) {
            state.SkipWithError(error ? error->message : "JSON_decode failed");
            g_clear_error(&error);
        }
    });
    state.counters["text bytes"] = double(text.size());
}
BENCHMARK_CAPTURE(BM_JSON_decode_notify, with_timestamp, true);
BENCHMARK_CAPTURE(BM_JSON_decode_notify, without_timestamp, false);

// ---- getSupported ----------------------------------------------------------------------------------

// The argument repeats the default catalogue's infos that many times.
void BM_JSON_encode_getSupportedResponse(benchmark::State& state, Request mode)
{
    qoru::bench::loadDefaultCatalog();
    qoru::bench::SupportedSample sample(int(state.range(0)));
    size_t length = qoru::bench::encodedText(&sample.record(), &_qoru__getSupportedResponse_info).size();
    run(state, mode, [&](apireq* request) {
        if (JSON_encode(request, &sample.record(), &_qoru__getSupportedResponse_info, 0, "") < 0)
            state.SkipWithError("JSON_encode failed");
    });
    state.counters["infos"] = sample.record().__sizeinfos;
    state.counters["text bytes"] = double(length);
}
BENCHMARK_CAPTURE(BM_JSON_encode_getSupportedResponse, fresh, Request::Fresh)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK_CAPTURE(BM_JSON_encode_getSupportedResponse, reused, Request::Reused)->Arg(1)->Arg(4)->Arg(16);

void BM_JSON_decode_getSupportedResponse(benchmark::State& state)
{
    qoru::bench::loadDefaultCatalog();
    qoru::bench::SupportedSample sample(int(state.range(0)));
    std::string text = qoru::bench::encodedText(&sample.record(), &_qoru__getSupportedResponse_info);
    runOnFreshRequests(state, [&](apireq* request) {
        GError* error = nullptr;
        if (!JSON_decode(request, text.c_str(), gssize(text.size()), &_qoru__getSupportedResponse_info, &error)) {
            state.SkipWithError(error ? error->message : "JSON_decode failed");
            g_clear_error(&error);
        }
    });
    state.counters["infos"] = sample.record().__sizeinfos;
    state.counters["text bytes"] = double(text.size());
}
BENCHMARK(BM_JSON_decode_getSupportedResponse)->Arg(1)->Arg(4)->Arg(16);

} // namespace

int main(int argc, char** argv)
{
    return qoru::bench::runBenchmarks(argc, argv);
}
