// A connection's own stream: the GIOStream that libsoup's WebSocket connection talks through,
// wrapped around the connection that the HTTP server hands over after the upgrade.
//
// Writing: the stream takes every frame libsoup writes at once (so libsoup's own queue stays
// empty and writes one frame per call) and keeps it in a buffer; outside a batch it hands the
// buffer to the socket at once, inside a batch when the batch ends, in one write. What the socket
// does not take waits for the next writable turn, and that count is the connection's unsent bytes.
//
// Reading: the stream reads the frame headers that pass through (FIN, opcode, length): a message
// over max-message-size, fragmented or not, is stopped before libsoup buffers it, the peer gets a
// close frame with 1009 and libsoup sees the end of the input; pongs are noted for the keepalive.
// A connection is read for a slice per turn of the main loop (kReadSliceBytes or kReadSliceFrames,
// whichever comes first), then it waits for the next turn, so that a peer that floods cannot
// starve the others. Its pings count toward max-request-rate, with its messages (takeRequest).
//
// Closing: flushes what is buffered, then closes the wrapped stream, on the main-loop thread.
//
// Polling: when the socket under the wrapped stream is found (plain or TLS), the poller watches it
// (poller.h) and the sources that libsoup asks of the two halves are ready flags that the poller's
// reports drive, attached in the poller's context; the main loop walks nothing of the connection.
#pragma once

#include "keepalive.h"
#include "request_rate.h"

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qoru {

class ConnectionStream;

// What one connection may read in one readable turn: bytes, and frames begun. A slice may end
// after more frames than this by what one read of libsoup's takes (1 KiB).
inline constexpr size_t kReadSliceBytes = 64 * 1024;
inline constexpr unsigned kReadSliceFrames = 64;

// A new stream around `base` (taken with a reference of its own); `peer` names the peer in log
// lines. Every function below runs on the main-loop thread.
GIOStream* connectionStreamNew(GIOStream* base, std::string peer);

// The stream behind a libsoup connection made on one of ours, or null.
ConnectionStream* connectionStreamOf(GIOStream* stream);

// The main context that the connection made on `stream` must be made in (pushed as the thread's
// default around its construction) and its own timers attached to: the poller's for a stream whose
// socket the poller watches (poller.h), so that the main loop never walks them; the thread's
// default otherwise.
GMainContext* connectionContextOf(GIOStream* stream);

class ConnectionStream {
public:
    virtual ~ConnectionStream() = default;

    // The connection key, for log lines; set once the registry has one.
    virtual void setKey(uint32_t key) = 0;
    virtual uint32_t key() const = 0;
    virtual const std::string& peer() const = 0;
    // Whether the connection came over TLS (the stream under libsoup's is our TLS stream).
    virtual bool secure() const = 0;

    // Between these two, frames are only collected; the end hands them to the socket in one write.
    // `expectedBytes`: about what the batch will hold, so that its buffer is made once.
    virtual void beginBatch(size_t expectedBytes = 0) = 0;
    virtual void endBatch() = 0;

    // Appends one text frame (final, unmasked, as a server sends it) of `length` bytes of `text`,
    // as libsoup's own send would, without its copies and checks: the texts come from the
    // library's encoder, and libsoup never holds a frame back from this stream. The caller has
    // checked that the connection is open.
    virtual void writeTextFrame(const char* text, size_t length) = 0;

    // Bytes written by libsoup that the socket has not taken yet.
    virtual size_t unsentBytes() const = 0;

    // Once: calls `flushed(key)` the next time the socket has taken everything (not from inside
    // this call). For a writer that holds back more until then.
    virtual void callWhenFlushed(void (*flushed)(uint32_t key)) = 0;

    // Drops what waits unsent (a frame the socket has taken in part is kept whole, so that the wire
    // stays well-formed), for a close frame that follows.
    virtual void discardUnsent() = 0;

    // Writes a close frame of its own after what is buffered and flushes, for an input that
    // libsoup must not read any further (the stream hands it nothing more).
    virtual void sendOwnClose(uint16_t code, const char* reason) = 0;

    // Ends the input now: libsoup reads the end at its next turn and closes, and what is buffered
    // still has the close's flush time to go out (see limit_close.cpp).
    virtual void endInput() = 0;

    // The keepalive's ping, as libsoup's own would be ("libsoup", unmasked), after what is
    // buffered; nothing once the stream has closed or sent a close frame of its own.
    virtual void writePing() = 0;
    // The stream's place in the keepalive sweep (keepalive.h).
    virtual KeepaliveEntry& keepalive() = 0;

    // Seconds (monotonic) of the last pong that came in, 0 before any.
    virtual int64_t lastPongTime() const = 0;
    // Monotonic time of the first ping written since the last pong, 0 if none is outstanding.
    virtual int64_t outstandingPingTime() const = 0;

    // One request of the peer's under max-request-rate, now (the stream counts its pings itself).
    virtual ws::RequestRate::Verdict takeRequest() = 0;

    // The peer goes on sending past max-request-rate: reads nothing more of it (a flood costs
    // nothing more; libsoup's wait for the peer's close frame ends with its time-out) and closes
    // the connection with 1008 once what was queued before has been written. Once.
    virtual void closeForRequestRate() = 0;
};

} // namespace qoru
