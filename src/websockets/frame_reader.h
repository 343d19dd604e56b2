// What a peer sends, followed on its way to libsoup: where each incoming message starts and how
// long it has grown, its fragments counted together, so that a message over the limit is stopped
// at the header of the frame that takes it over, before libsoup buffers any of that frame; whether
// a pong came in, and how many frames and pings began (for the read slice and the request rate);
// and the code of a close frame, which must be one that may be sent (RFC 6455 section 7.4). No I/O:
// the connection's stream hands it what it reads.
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
        // A close frame with a code that no peer may send (1005, 1006, 1015, a reserved or
        // unassigned one): the bytes passed end before that frame's header, or where this read
        // began when the header came in an earlier one.
        bool badCloseCode = false;
        uint16_t closeCode = 0;
    };

    // Follows the frame headers in `bytes`, the next ones read. `limit`: the most a message may
    // hold, 0 for no bound. Once a scan is over the limit, or has a bad close code, the input is
    // to end there.
    Scan scan(std::span<const uint8_t> bytes, uint64_t limit);

private:
    // Takes what `bytes` (from `from` on) holds of the close code being read.
    void takeCloseCode(std::span<const uint8_t> bytes, size_t from);

    FrameDecoder m_decoder;
    // The payload bytes of the message being read, or of the last one.
    uint64_t m_messageBytes = 0;
    // The close frame whose code is being read: the bytes still to come (0: none), the code so far
    // and the frame's mask.
    unsigned m_codeBytesWanted = 0;
    uint16_t m_code = 0;
    std::array<uint8_t, 4> m_mask = {};
};

// Whether a peer may send close code `code` (RFC 6455 section 7.4 and the codes IANA assigned
// since): 1000 to 1003, 1007 to 1014, and 3000 to 4999. 1005, 1006 and 1015 stand for a close
// without a code and are never sent; the other codes below 3000 are reserved.
bool isSendableCloseCode(uint16_t code);

} // namespace qoru::ws
