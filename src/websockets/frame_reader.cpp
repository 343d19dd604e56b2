// What a peer sends, followed on its way to libsoup (see frame_reader.h).
#include "frame_reader.h"

namespace qoru::ws {

bool isSendableCloseCode(uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

void FrameReader::takeCloseCode(std::span<const uint8_t> bytes, size_t from)
{
    // The code is the first two bytes of the payload, masked with the first two of the mask.
    while (m_codeBytesWanted > 0 && from < bytes.size()) {
        size_t index = 2 - m_codeBytesWanted;
        m_code = uint16_t(m_code << 8 | uint8_t(bytes[from++] ^ m_mask[index]));
        --m_codeBytesWanted;
    }
}

FrameReader::Scan FrameReader::scan(std::span<const uint8_t> bytes, uint64_t limit)
{
    Scan scan;
    size_t at = 0;
    // The rest of a close code whose frame header came in an earlier read.
    if (m_codeBytesWanted > 0) {
        takeCloseCode(bytes, 0);
        if (m_codeBytesWanted == 0 && !isSendableCloseCode(m_code)) {
            scan.badCloseCode = true;
            scan.closeCode = m_code;
            return scan;
        }
    }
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
            if (header.opcode == kOpcodeClose && header.payloadLength >= 2) {
                m_codeBytesWanted = 2;
                m_code = 0;
                m_mask = header.mask;
                takeCloseCode(bytes, at);
                if (m_codeBytesWanted == 0 && !isSendableCloseCode(m_code)) {
                    scan.passed = headerStart;
                    scan.badCloseCode = true;
                    scan.closeCode = m_code;
                    return scan;
                }
            }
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
