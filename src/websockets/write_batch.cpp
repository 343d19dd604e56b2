// The frames a connection's socket has not taken yet (see write_batch.h).
#include "write_batch.h"

namespace qoru::ws {

namespace {

// The buffer is moved to its start once this much of it has been sent; an empty buffer keeps at
// most this much memory.
constexpr size_t kCompactAfter = 64 * 1024;
constexpr size_t kKeepCapacity = 4 * 1024;

} // namespace

void WriteBatch::begin(size_t expectedBytes)
{
    if (!m_depth++ && expectedBytes)
        m_buffer.reserve(m_buffer.size() + expectedBytes);
}

bool WriteBatch::end()
{
    return m_depth && --m_depth == 0;
}

void WriteBatch::append(const uint8_t* head, size_t headSize, const uint8_t* payload, size_t payloadSize)
{
    m_buffer.insert(m_buffer.end(), head, head + headSize);
    m_buffer.insert(m_buffer.end(), payload, payload + payloadSize);
    m_frameEnds.push_back(m_totalSent + unsentBytes());
}

void WriteBatch::markSent(size_t count)
{
    m_bufferSent += count;
    m_totalSent += uint64_t(count);
}

bool WriteBatch::settle()
{
    forgetSentFrames();
    if (m_bufferSent == m_buffer.size()) {
        // A buffer that a burst made large is given back, not kept for every connection.
        if (m_buffer.capacity() > kKeepCapacity)
            std::vector<uint8_t>().swap(m_buffer);
        m_buffer.clear();
        m_bufferSent = 0;
        return true;
    }
    if (m_bufferSent >= kCompactAfter && m_bufferSent * 2 >= m_buffer.size()) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + ptrdiff_t(m_bufferSent));
        m_bufferSent = 0;
    }
    return false;
}

void WriteBatch::discardUnsent()
{
    // The first frame not wholly sent is kept if the socket has taken part of it already.
    uint64_t keepUntil = m_totalSent;
    if (!m_frameEnds.empty() && m_totalSent > m_frameStartBeforeQueue)
        keepUntil = m_frameEnds.front();
    size_t kept = size_t(keepUntil - m_totalSent);
    auto first = m_buffer.begin() + ptrdiff_t(m_bufferSent);
    std::vector<uint8_t>(first, first + ptrdiff_t(kept)).swap(m_buffer);
    m_bufferSent = 0;
    while (!m_frameEnds.empty() && m_frameEnds.back() > keepUntil)
        m_frameEnds.pop_back();
}

void WriteBatch::clear()
{
    m_buffer.clear();
    m_bufferSent = 0;
    m_frameEnds.clear();
}

void WriteBatch::forgetSentFrames()
{
    while (!m_frameEnds.empty() && m_frameEnds.front() <= m_totalSent) {
        m_frameStartBeforeQueue = m_frameEnds.front();
        m_frameEnds.pop_front();
    }
}

} // namespace qoru::ws
