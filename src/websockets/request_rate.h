// A connection's request rate, for max-request-rate: a token bucket that fills at the rate and
// holds two seconds' worth, the burst a client may send at once. A request that finds it empty is
// refused; a peer that has been refused as many times in a row as the bucket holds does not wait
// for its answers, and its connection is to be closed. Pure: the caller gives the time.
#pragma once

#include <cstdint>

namespace qoru::ws {

class RequestRate {
public:
    enum class Verdict : uint8_t {
        Admit,
        Refuse,
        Close,
    };

    // The bucket holds this many seconds of the rate.
    static constexpr unsigned kBurstSeconds = 2;

    // One request at `now` (monotonic microseconds, never going back) under a rate of `perSecond`
    // requests a second (0: no bound, every request is admitted). The bucket starts full.
    Verdict take(unsigned perSecond, int64_t now);

private:
    // In millionths of a request: a microsecond adds the rate's worth.
    int64_t m_tokens = 0;
    int64_t m_last = 0;
    bool m_started = false;
    uint64_t m_refusedInRow = 0;
};

} // namespace qoru::ws
