// The WebSocket frame format, without I/O: a decoder that follows frame headers through bytes that
// arrive in pieces of any size, and the frames a server builds itself (final and unmasked).
// A connection's own stream reads the headers of what its peer sends, to bound incoming messages,
// and writes text frames and a close frame of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qoru::ws {

inline constexpr uint8_t kOpcodeContinuation = 0x0;
inline constexpr uint8_t kOpcodeText = 0x1;
inline constexpr uint8_t kOpcodeBinary = 0x2;
inline constexpr uint8_t kOpcodeClose = 0x8;
inline constexpr uint8_t kOpcodePing = 0x9;
inline constexpr uint8_t kOpcodePong = 0xa;

// The longest header: two bytes, a 64-bit length, a mask.
inline constexpr size_t kMaxHeaderLength = 14;
// The longest header of an unmasked frame.
inline constexpr size_t kMaxUnmaskedHeaderLength = 10;
// What a control frame's payload may hold at most.
inline constexpr size_t kMaxControlPayload = 125;

// The opcode in a frame's first byte.
constexpr uint8_t opcodeOf(uint8_t firstByte)
{
    return firstByte & 0x0f;
}

// Close, ping and pong (and the reserved control opcodes).
constexpr bool isControl(uint8_t opcode)
{
    return (opcode & 0x08) != 0;
}

struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    // All zero when the frame is not masked.
    std::array<uint8_t, 4> mask = {};
    uint64_t payloadLength = 0;
    // 2 to 14 bytes: the first two, the extended length, the mask.
    size_t headerLength = 0;

    bool operator==(const FrameHeader&) const = default;
};

// What makes a frame one that its receiver must refuse. The frame's extent is known in every case,
// so the decoder goes on with the next one; the caller decides what the error means.
enum class FrameError : uint8_t {
    None,
    ReservedBits,           // RSV1 to RSV3 set: no extension is ever agreed that would give them a meaning
    UnknownOpcode,          // 0x3 to 0x7 or 0xb to 0xf
    FragmentedControl,      // a control frame without FIN
    ControlTooLong,         // a control frame's payload over 125 bytes
    LengthTopBit,           // a 64-bit length with its most significant bit set
    UnexpectedContinuation, // a continuation frame outside a fragmented message
    UnfinishedMessage,      // a text or binary frame while a fragmented message is still open
};

// Follows frames through a byte stream: reads each header whole, even when it comes one byte at a
// time, and steps over the payload (which it neither copies nor unmasks), keeping track of the
// fragmented message that is open, if any.
class FrameDecoder {
public:
    struct Step {
        // How many of the bytes given this step took.
        size_t consumed = 0;
        // Whether the last byte taken completed a header; when not, every byte was taken and the
        // decoder needs more.
        bool complete = false;
        FrameHeader header;
        FrameError error = FrameError::None;
        // How many of the bytes given come before that header (the end of the frame before it);
        // 0 also when the header began in an earlier call.
        size_t headerOffset = 0;
    };

    // Takes bytes from the start of `bytes` up to the end of the next complete header, or all of
    // them. Call again with the rest.
    Step next(std::span<const uint8_t> bytes);

    // Whether the decoder stands between two frames, with no header or payload in part.
    bool betweenFrames() const { return m_headerHave == 0 && m_payloadLeft == 0; }

private:
    size_t headerLength() const;
    FrameHeader parseHeader() const;
    FrameError check(const FrameHeader& header);

    uint8_t m_header[kMaxHeaderLength] = {};
    size_t m_headerHave = 0;
    uint64_t m_payloadLeft = 0;
    bool m_messageOpen = false;
};

// The header of a final, unmasked frame of `payloadLength` bytes, as a server sends it.
struct EncodedHeader {
    uint8_t bytes[kMaxUnmaskedHeaderLength] = {};
    size_t size = 0;
};
EncodedHeader encodeHeader(uint8_t opcode, uint64_t payloadLength);

// A whole close frame, final and unmasked: `code`, then `reason` cut to what a control frame
// holds (123 bytes).
std::string encodeClose(uint16_t code, std::string_view reason);

} // namespace qoru::ws
