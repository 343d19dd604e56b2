// The frames written to a connection that its socket has not taken yet, whole and in order. Inside
// a batch (nested ones count as one) frames are only collected, so that its end hands them to the
// socket in one write; what the socket does not take waits for its next writable turn. No I/O: the
// connection's stream does the writing and says how much the socket took.
#pragma once

#include "lazy_fifo.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qoru::ws {

class WriteBatch {
public:
    // Opens a batch, or one inside it. `expectedBytes`: about what the batch will hold, so that
    // the buffer grows once.
    void begin(size_t expectedBytes);
    // Closes one; returns whether it was the outermost, whose frames are to be written now.
    bool end();
    // Whether frames are being collected for the end of a batch.
    bool collecting() const { return m_depth != 0; }

    // Appends one whole frame: its header and its payload (or all of it in `head`).
    void append(const uint8_t* head, size_t headSize, const uint8_t* payload = nullptr, size_t payloadSize = 0);

    // What waits for the socket.
    const uint8_t* unsentData() const { return m_buffer.data() + m_bufferSent; }
    size_t unsentBytes() const { return m_buffer.size() - m_bufferSent; }
    // The socket has taken `count` more bytes.
    void markSent(size_t count);
    // After a write: forgets the frames sent and gives back memory that the buffer does not need
    // any more (a thousand idle connections should not hold a burst's worth each). Returns whether
    // everything has been sent.
    bool settle();

    // What the buffer holds in memory, sent, unsent and spare room together.
    size_t heldBytes() const { return m_buffer.capacity(); }

    // Drops what waits unsent, except a frame that the socket has taken in part, which is kept
    // whole so that the wire stays well-formed; the memory of what was dropped is given back at
    // once (a connection cut for its backlog may wait seconds for its close).
    void discardUnsent();
    // Drops everything that waits, a frame taken in part included: nothing more goes out.
    void clear();

private:
    void forgetSentFrames();

    // [m_bufferSent, size) has not been taken by the socket yet. Frame ends are counted from the
    // connection's first byte, as is m_totalSent; the buffer's end is at m_totalSent + unsentBytes().
    std::vector<uint8_t> m_buffer;
    size_t m_bufferSent = 0;
    uint64_t m_totalSent = 0;
    LazyFifo<uint64_t> m_frameEnds;
    uint64_t m_frameStartBeforeQueue = 0;
    unsigned m_depth = 0;
};

} // namespace qoru::ws
