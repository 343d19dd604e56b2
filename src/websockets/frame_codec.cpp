// The WebSocket frame format (see frame_codec.h).
#include "frame_codec.h"

#include <algorithm>

namespace qoru::ws {

namespace {

// The FIN and reserved masks apply to a header's first byte, the mask bit and length mask to its
// second. A length code below 126 is the payload length itself; 126 and 127 announce a 16-bit or
// 64-bit length field behind it.
constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthMask = 0x7f;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

} // namespace

// ---- decoding ---------------------------------------------------------------------------------

FrameDecoder::Step FrameDecoder::next(std::span<const uint8_t> bytes)
{
    // Stops after at most one completed header, so the caller goes on from `consumed` for the
    // rest. A header or payload cut off by the end of the input is resumed on the next call from
    // the member state.
    Step step;
    size_t i = 0;
    while (i < bytes.size()) {
        // Payload is skipped, not stored. The minimum is taken in 64 bits, so the cast cannot
        // truncate: the result never exceeds the bytes at hand.
        if (m_payloadLeft) {
            size_t take = size_t(std::min<uint64_t>(m_payloadLeft, bytes.size() - i));
            i += take;
            m_payloadLeft -= take;
            continue;
        }
        if (m_headerHave == 0)
            step.headerOffset = i;
        m_header[m_headerHave++] = bytes[i++];
        // The target grows as bytes arrive: with a second byte of 0xFE (mask bit, code 126) it
        // goes from 2 to 2 + 2 + 4 = 8.
        if (m_headerHave < headerLength())
            continue;
        step.header = parseHeader();
        step.error = check(step.header);
        step.complete = true;
        // The next frame's header starts only once this payload has been counted down; a zero
        // length lets it start at once.
        m_headerHave = 0;
        m_payloadLeft = step.header.payloadLength;
        break;
    }
    step.consumed = i;
    return step;
}

// What the bytes read so far say of the header's length: 2 until the second byte is in.
size_t FrameDecoder::headerLength() const
{
    // Until then m_header[1] is not this frame's byte and must not be read.
    if (m_headerHave < 2)
        return 2;
    size_t length = 2;
    uint8_t lengthCode = m_header[1] & kLengthMask;
    if (lengthCode == kLength16)
        length += 2;
    else if (lengthCode == kLength64)
        length += 8;
    if (m_header[1] & kMaskBit)
        length += 4;
    return length;
}

FrameHeader FrameDecoder::parseHeader() const
{
    FrameHeader header;
    header.fin = (m_header[0] & kFinBit) != 0;
    header.opcode = opcodeOf(m_header[0]);
    header.masked = (m_header[1] & kMaskBit) != 0;
    header.headerLength = headerLength();

    uint8_t lengthCode = m_header[1] & kLengthMask;
    size_t at = 2;
    if (lengthCode < kLength16) {
        header.payloadLength = lengthCode;
    } else {
        size_t lengthBytes = lengthCode == kLength16 ? 2 : 8;
        // Network byte order, highest byte first: 0x01 0x2C gives (1 << 8) | 44 = 300.
        for (size_t i = 0; i < lengthBytes; ++i)
            header.payloadLength = (header.payloadLength << 8) | m_header[at + i];
        at += lengthBytes;
    }
    if (header.masked)
        std::copy(m_header + at, m_header + at + 4, header.mask.begin());
    return header;
}

// The first thing wrong with the frame, if any; follows the fragmented message either way.
FrameError FrameDecoder::check(const FrameHeader& header)
{
    FrameError error = FrameError::None;
    auto note = [&error](FrameError found) {
        if (error == FrameError::None)
            error = found;
    };
    if (m_header[0] & kReservedBits)
        note(FrameError::ReservedBits);
    // m_header[2] is a length byte only under code 127, so the code is tested first.
    if ((m_header[1] & kLengthMask) == kLength64 && (m_header[2] & 0x80))
        note(FrameError::LengthTopBit);

    switch (header.opcode) {
    case kOpcodeClose:
    case kOpcodePing:
    case kOpcodePong:
        if (!header.fin)
            note(FrameError::FragmentedControl);
        if (header.payloadLength > kMaxControlPayload)
            note(FrameError::ControlTooLong);
        break;
    case kOpcodeContinuation:
        if (!m_messageOpen)
            note(FrameError::UnexpectedContinuation);
        // Control frames leave this flag alone, as they may come between the fragments of a
        // message.
        m_messageOpen = !header.fin;
        break;
    case kOpcodeText:
    case kOpcodeBinary:
        if (m_messageOpen)
            note(FrameError::UnfinishedMessage);
        m_messageOpen = !header.fin;
        break;
    default:
        note(FrameError::UnknownOpcode);
        break;
    }
    return error;
}

// ---- encoding ---------------------------------------------------------------------------------

EncodedHeader encodeHeader(uint8_t opcode, uint64_t payloadLength)
{
    EncodedHeader header;
    header.bytes[0] = kFinBit | opcode;
    // From 126 on the value would read as a length code: 125 fits here, 126 takes the 4-byte
    // header.
    if (payloadLength < kLength16) {
        header.bytes[1] = uint8_t(payloadLength);
        header.size = 2;
    } else if (payloadLength < 65536) {
        header.bytes[1] = kLength16;
        header.bytes[2] = uint8_t(payloadLength >> 8);
        header.bytes[3] = uint8_t(payloadLength & 0xff);
        header.size = 4;
    } else {
        header.bytes[1] = kLength64;
        for (int i = 0; i < 8; ++i)
            header.bytes[2 + i] = uint8_t((payloadLength >> (56 - 8 * i)) & 0xff);
        header.size = 10;
    }
    return header;
}

std::string encodeClose(uint16_t code, std::string_view reason)
{
    // Two payload bytes go to the code, so the reason is cut to what a control frame still holds.
    reason = reason.substr(0, kMaxControlPayload - 2);
    EncodedHeader header = encodeHeader(kOpcodeClose, 2 + reason.size());
    std::string frame(reinterpret_cast<const char*>(header.bytes), header.size);
    // High byte first: 1009 is 0x03F1, sent as 0x03 0xF1.
    frame += char(code >> 8);
    frame += char(code & 0xff);
    frame += reason;
    return frame;
}

} // namespace qoru::ws
