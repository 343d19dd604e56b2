// What a peer sends, followed on its way to libsoup: where each incoming message starts and how
// long it has grown, its fragments counted together, so that a message over the limit is stopped
// at the header of the frame that takes it over, before libsoup buffers any of that frame; whether
// a pong came in, and how many frames and pings began (for the read slice and the request rate). No I/O: the
// connection's stream hands it what it reads.
#pragma once

#include "frame_codec.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qoru::ws {

class FrameReader {
public:
    struct Scan {
        // How many of the bytes may go on: all of them, or those before the header of the frame
        // that took a message over the limit.
        size_t passed = 0;
        bool overLimit = false;
        // Whether a pong's header was among the bytes passed.
        bool pong = false;
        // Headers of frames of every kind, and of pings, among the bytes passed.
        unsigned frames = 0;
        unsigned pings = 0;
    };

    // Follows the frame headers in `bytes`, the next ones read. `limit`: the most a message may
    // hold, 0 for no bound. Once a scan is over the limit the input is to end there.
    Scan scan(std::span<const uint8_t> bytes, uint64_t limit);

private:
    FrameDecoder m_decoder;
    // The payload bytes of the message being read, or of the last one.
    uint64_t m_messageBytes = 0;
};

} // namespace qoru::ws
