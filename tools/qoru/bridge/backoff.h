// The wait before the next connect attempt: doubling from a first step up to a cap, each wait
// drawn between half of it and all of it so that many links cut together do not come back together.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qorucli::bridge {

class Backoff {
public:
    Backoff(uint32_t firstMs, uint32_t capMs)
        : m_firstMs(std::max<uint32_t>(firstMs, 1))
        , m_capMs(std::max(capMs, m_firstMs))
    {
    }

    // The next wait in milliseconds; `unit` is a random draw in [0, 1).
    uint32_t next(double unit)
    {
        uint64_t step = uint64_t(m_firstMs) << std::min<uint32_t>(m_failures, 20);
        uint32_t ceiling = uint32_t(std::min<uint64_t>(step, m_capMs));
        ++m_failures;
        return ceiling / 2 + uint32_t(unit * (ceiling - ceiling / 2));
    }
    // A link that came up starts from the first step again.
    void reset() { m_failures = 0; }

private:
    uint32_t m_firstMs;
    uint32_t m_capMs;
    uint32_t m_failures = 0;
};

} // namespace qorucli::bridge
