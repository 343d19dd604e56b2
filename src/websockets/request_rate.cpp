// A connection's request rate (see request_rate.h).
#include "request_rate.h"

#include <algorithm>

namespace qoru::ws {

namespace {

constexpr int64_t kMicroseconds = 1000000;
// What one request takes from the bucket.
constexpr int64_t kRequest = kMicroseconds;

} // namespace

RequestRate::Verdict RequestRate::take(unsigned perSecond, int64_t now)
{
    if (!perSecond) {
        m_refusedInRow = 0;
        return Verdict::Admit;
    }
    const int64_t capacity = int64_t(perSecond) * kBurstSeconds * kRequest;
    if (!m_started) {
        m_started = true;
        m_tokens = capacity;
    } else if (now > m_last) {
        // Past the burst's time the bucket is full anyway; the bound keeps the product in range.
        int64_t elapsed = std::min<int64_t>(now - m_last, int64_t(kBurstSeconds) * kMicroseconds);
        m_tokens += elapsed * int64_t(perSecond);
    }
    m_tokens = std::min(m_tokens, capacity);
    m_last = std::max(m_last, now);

    if (m_tokens >= kRequest) {
        m_tokens -= kRequest;
        m_refusedInRow = 0;
        return Verdict::Admit;
    }
    if (++m_refusedInRow >= uint64_t(perSecond) * kBurstSeconds)
        return Verdict::Close;
    return Verdict::Refuse;
}

} // namespace qoru::ws
