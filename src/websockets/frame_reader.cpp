// What a peer sends, followed on its way to libsoup (see frame_reader.h).
#include "frame_reader.h"

namespace qoru::ws {

FrameReader::Scan FrameReader::scan(std::span<const uint8_t> bytes, uint64_t limit)
{
    Scan scan;
    size_t at = 0;
    while (at < bytes.size()) {
        FrameDecoder::Step step = m_decoder.next(bytes.subspan(at));
        size_t headerStart = at + step.headerOffset;
        at += step.consumed;
        if (!step.complete)
            break;
        // A frame that breaks the protocol is libsoup's to refuse (with 1002): only its extent
        // matters here.
        const FrameHeader& header = step.header;
        if (isControl(header.opcode)) {
            ++scan.frames;
            if (header.opcode == kOpcodePong)
                scan.pong = true;
            if (header.opcode == kOpcodePing)
                ++scan.pings;
            continue;
        }
        m_messageBytes =
            header.opcode == kOpcodeContinuation ? m_messageBytes + header.payloadLength : header.payloadLength;
        if (limit && m_messageBytes > limit) {
            scan.passed = headerStart;
            scan.overLimit = true;
            return scan;
        }
        ++scan.frames;
    }
    scan.passed = bytes.size();
    return scan;
}

} // namespace qoru::ws
