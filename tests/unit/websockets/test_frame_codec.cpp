// The frame decoder against byte strings written out by hand: the three length forms, masks,
// fragmented messages, control frames and every refusal, each fed whole, one byte at a time and cut
// in two at every place; then what the encoder builds, read back by the decoder.
#include "websockets/frame_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <span>
#include <string>
#include <vector>

using namespace std::string_literals;
using qoru::ws::FrameDecoder;
using qoru::ws::FrameError;
using qoru::ws::FrameHeader;

namespace qoru::ws {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// FrameError; a failed comparison then shows words instead of a bare value.
void PrintTo(FrameError error, std::ostream* os)
{
    // Indexed by the enumerator's numeric value, so the order here must follow the order in
    // FrameError. A new enumerator needs its text at the same position, or the lookup gives the
    // wrong words or runs past the end.
    static const char* const kNames[] = {
        "none",
        "reserved bits",
        "unknown opcode",
        "fragmented control frame",
        "control frame too long",
        "64-bit length with its top bit set",
        "continuation outside a message",
        "new message inside a fragmented one",
    };
    *os << kNames[size_t(error)];
}

// The opcode and the mask bytes are converted to int because a uint8_t streams as a character. The
// mask 37 fa 21 3d prints as 55.250.33.61.
void PrintTo(const FrameHeader& h, std::ostream* os)
{
    *os << "{fin " << h.fin << ", opcode " << int(h.opcode) << ", masked " << h.masked << ", mask " << int(h.mask[0])
        << "." << int(h.mask[1]) << "." << int(h.mask[2]) << "." << int(h.mask[3]) << ", length " << h.payloadLength
        << ", header " << h.headerLength << "}";
}

} // namespace qoru::ws

namespace {

// Names for the bool arguments of frame(), so that a table row can be read without counting
// positions. kMore is a clear FIN bit: further fragments follow.
constexpr bool kFin = true;
constexpr bool kMore = false;
constexpr bool kMasked = true;
constexpr bool kPlain = false;
// Header equality includes the mask, so an unmasked frame has to report four zero bytes. The row
// with a ping between two fragments relies on this: the mask of the frame before the ping must not
// show up in the ping's header.
const std::array<uint8_t, 4> kNoMask = {};
const std::array<uint8_t, 4> kMask = {0x37, 0xfa, 0x21, 0x3d};
// The same four bytes as kMask, in the order they travel; change both together.
const std::string kMaskBytes = "\x37\xfa\x21\x3d";

// One decoded header with the verdict on it. A refused frame still carries its full header, so the
// tests check what was read as well as why it was refused.
struct Decoded {
    FrameHeader header;
    FrameError error = FrameError::None;

    // Compares header and error both, which lets whole vectors of results be compared in one
    // expectation.
    bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& d, std::ostream* os)
{
    // The header comes first and the error only when there is one, so accepted frames stay short
    // in a failure message.
    qoru::ws::PrintTo(d.header, os);
    if (d.error != FrameError::None) {
        *os << " ";
        qoru::ws::PrintTo(d.error, os);
    }
}

// Builds an expected result. The header is filled by position, so the arguments must keep the
// member order of FrameHeader. headerLength counts the two fixed bytes, the extended length and
// the mask: 2 + 4 = 6 for a short masked frame, 2 + 8 + 4 = 14 for a masked 64-bit length.
Decoded frame(bool fin, uint8_t opcode, bool masked, std::array<uint8_t, 4> mask, uint64_t length, size_t headerLength,
              FrameError error = FrameError::None)
{
    return {{fin, opcode, masked, mask, length, headerLength}, error};
}

// A view without a copy: the string has to outlive the span. It also keeps the many repeated
// decodes of the 64 KiB rows cheap.
std::span<const uint8_t> bytesOf(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One input with the headers expected from it, in order, refused ones included. A header cut short
// by the end of the bytes adds no entry; one whose payload is cut short does.
struct Case {
    const char* description;
    std::string bytes;
    std::vector<Decoded> frames;
    // Whether the bytes end between two frames, rather than inside a header or a payload.
    bool endsBetweenFrames;
};

// The s suffix keeps zero bytes, where a conversion from a plain literal would stop at the first
// one. Literals are split after an escape when the next character is a hex digit, since "\x03abc"
// would be read as a single escape.
std::vector<Case> decodeCases()
{
    using namespace qoru::ws;
    // 125 is the largest length that fits in the second byte, and also the limit for a control
    // frame's payload; 126 is the first that needs the extended form.
    const std::string a125(125, 'a');
    const std::string a126(126, 'a');
    // In the second byte, 0x7e announces a 16-bit length, 0x7f a 64-bit one, and 0x80 is the mask
    // bit: 0x85 is masked with length 5, 0xfe masked with a 16-bit length. The row with the top
    // bit set ends inside a frame because its announced payload of 2^63 + 1 bytes has not come.
    return {
        // The three length forms, with and without a mask.
        {"empty text", "\x81\x00"s, {frame(kFin, kOpcodeText, kPlain, kNoMask, 0, 2)}, true},
        {"short text", "\x81\x05hello"s, {frame(kFin, kOpcodeText, kPlain, kNoMask, 5, 2)}, true},
        {"masked short text",
         "\x81\x85"s + kMaskBytes + "\x7f\x9f\x4d\x51\x58"s,
         {frame(kFin, kOpcodeText, kMasked, kMask, 5, 6)},
         true},
        {"125 bytes: the longest 7-bit length",
         "\x81\x7d"s + a125,
         {frame(kFin, kOpcodeText, kPlain, kNoMask, 125, 2)},
         true},
        {"126 bytes: the shortest 16-bit length",
         "\x82\x7e\x00\x7e"s + a126,
         {frame(kFin, kOpcodeBinary, kPlain, kNoMask, 126, 4)},
         true},
        {"65535 bytes, masked: the longest 16-bit length",
         "\x82\xfe\xff\xff"s + kMaskBytes + std::string(65535, 'b'),
         {frame(kFin, kOpcodeBinary, kMasked, kMask, 65535, 8)},
         true},
        {"65536 bytes: a 64-bit length",
         "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s + std::string(65536, 'c'),
         {frame(kFin, kOpcodeBinary, kPlain, kNoMask, 65536, 10)},
         true},
        {"a masked 64-bit length whose payload is still to come",
         "\x81\xff\x00\x00\x00\x01\x00\x00\x00\x00"s + kMaskBytes + "xyz",
         {frame(kFin, kOpcodeText, kMasked, kMask, uint64_t(1) << 32, 14)},
         false},
        {"a length not in its shortest form is taken as it is",
         "\x81\x7e\x00\x05hello"s,
         {frame(kFin, kOpcodeText, kPlain, kNoMask, 5, 4)},
         true},

        // Fragmented messages.
        {"a text in three fragments",
         "\x01\x03"s
         "abc"
         "\x00\x03"s
         "def"
         "\x80\x03"s
         "ghi",
         {frame(kMore, kOpcodeText, kPlain, kNoMask, 3, 2), frame(kMore, kOpcodeContinuation, kPlain, kNoMask, 3, 2),
          frame(kFin, kOpcodeContinuation, kPlain, kNoMask, 3, 2)},
         true},
        {"a ping between two fragments",
         "\x02\x81"s + kMaskBytes + "a" + "\x89\x00"s
             + "\x80\x01"s
               "b",
         {frame(kMore, kOpcodeBinary, kMasked, kMask, 1, 6), frame(kFin, kOpcodePing, kPlain, kNoMask, 0, 2),
          frame(kFin, kOpcodeContinuation, kPlain, kNoMask, 1, 2)},
         true},
        {"a continuation with no message open",
         "\x80\x01"s
         "a",
         {frame(kFin, kOpcodeContinuation, kPlain, kNoMask, 1, 2, FrameError::UnexpectedContinuation)},
         true},
        {"a continuation after the final fragment",
         "\x01\x01"s
         "a"
         "\x80\x01"s
         "b"
         "\x80\x01"s
         "c",
         {frame(kMore, kOpcodeText, kPlain, kNoMask, 1, 2), frame(kFin, kOpcodeContinuation, kPlain, kNoMask, 1, 2),
          frame(kFin, kOpcodeContinuation, kPlain, kNoMask, 1, 2, FrameError::UnexpectedContinuation)},
         true},
        {"a new message while one is open",
         "\x01\x01"s
         "a"
         "\x81\x01"s
         "b",
         {frame(kMore, kOpcodeText, kPlain, kNoMask, 1, 2),
          frame(kFin, kOpcodeText, kPlain, kNoMask, 1, 2, FrameError::UnfinishedMessage)},
         true},

        // Control frames.
        {"a close with code and reason",
         "\x88\x05\x03\xe8"
         "bye"s,
         {frame(kFin, kOpcodeClose, kPlain, kNoMask, 5, 2)},
         true},
        {"a masked empty pong", "\x8a\x80"s + kMaskBytes, {frame(kFin, kOpcodePong, kMasked, kMask, 0, 6)}, true},
        {"a ping of 125 bytes", "\x89\x7d"s + a125, {frame(kFin, kOpcodePing, kPlain, kNoMask, 125, 2)}, true},
        {"a ping of 126 bytes",
         "\x89\x7e\x00\x7e"s + a126,
         {frame(kFin, kOpcodePing, kPlain, kNoMask, 126, 4, FrameError::ControlTooLong)},
         true},
        {"a fragmented ping",
         "\x09\x00"s,
         {frame(kMore, kOpcodePing, kPlain, kNoMask, 0, 2, FrameError::FragmentedControl)},
         true},
        {"a close both fragmented and too long: the first fault is told",
         "\x08\x7e\x00\x7e"s + a126,
         {frame(kMore, kOpcodeClose, kPlain, kNoMask, 126, 4, FrameError::FragmentedControl)},
         true},

        // Other refusals; the frame's extent is known, and the next frame is read.
        {"RSV1 set",
         "\xc1\x01"s
         "a"
         "\x81\x01"s
         "b",
         {frame(kFin, kOpcodeText, kPlain, kNoMask, 1, 2, FrameError::ReservedBits),
          frame(kFin, kOpcodeText, kPlain, kNoMask, 1, 2)},
         true},
        {"RSV3 set on a ping",
         "\x99\x00"s,
         {frame(kFin, kOpcodePing, kPlain, kNoMask, 0, 2, FrameError::ReservedBits)},
         true},
        {"data opcode 3", "\x83\x00"s, {frame(kFin, 0x3, kPlain, kNoMask, 0, 2, FrameError::UnknownOpcode)}, true},
        {"control opcode 0xb", "\x8b\x00"s, {frame(kFin, 0xb, kPlain, kNoMask, 0, 2, FrameError::UnknownOpcode)}, true},
        {"a 64-bit length with its top bit set",
         "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01"s,
         {frame(kFin, kOpcodeBinary, kPlain, kNoMask, (uint64_t(1) << 63) + 1, 10, FrameError::LengthTopBit)},
         false},

        // More bytes needed.
        {"nothing", "", {}, true},
        {"one byte of a header", "\x81"s, {}, false},
        {"a 16-bit length cut short", "\x81\x7e\x01"s, {}, false},
        {"a 64-bit length cut short", "\x81\x7f\x00\x00\x00\x00\x00\x00\x00"s, {}, false},
        {"a mask cut short", "\x81\x85\x37\xfa"s, {}, false},
        {"a payload cut short", "\x81\x05he"s, {frame(kFin, kOpcodeText, kPlain, kNoMask, 5, 2)}, false},
    };
}

// Feeds `bytes` to a fresh decoder in pieces that end at `cuts` (ascending, within the input),
// then the rest; collects what it decodes. `starts`: where each header began in the whole input,
// as far as the decoder tells it (the start of the piece when the header began in an earlier one).
std::vector<Decoded> decode(const std::string& bytes, const std::vector<size_t>& cuts, bool& betweenFrames,
                            std::vector<size_t>* starts = nullptr)
{
    // One decoder for all the pieces, so whatever it needs from an earlier piece must be in its
    // own state.
    FrameDecoder decoder;
    std::vector<Decoded> frames;
    size_t pieceStart = 0;
    // The end of the input is the last cut, so an empty list means one piece. Cuts {2} on 7 bytes
    // give the pieces [0, 2) and [2, 7).
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        size_t at = pieceStart;
        // The body runs before the test so that empty input still makes one call, with an empty
        // span.
        do {
            // The span stops at the end of the piece, so the decoder cannot look ahead into bytes
            // that have not arrived yet.
            FrameDecoder::Step step = decoder.next(bytesOf(bytes).subspan(at, end - at));
            EXPECT_LE(step.consumed, end - at);
            // A refused frame is complete too: it is recorded with its error and decoding goes on
            // behind it.
            if (step.complete) {
                frames.push_back({step.header, step.error});
                // headerOffset counts from the start of this call's span, which may begin with
                // payload left from the frame before. In the RSV1 row the second call starts at 2
                // with one payload byte to pass, so the header is at 2 + 1 = 3.
                if (starts)
                    starts->push_back(at + step.headerOffset);
            } else {
                // The loop's end rests on this: once the piece holds no further header, the step
                // takes the rest and brings at up to end.
                EXPECT_EQ(step.consumed, end - at) << "a step that completes no header takes every byte";
            }
            at += step.consumed;
        } while (at < end);
        pieceStart = end;
    }
    // Asked only after the last piece, since cuts inside a frame leave the decoder in the middle
    // of it.
    betweenFrames = decoder.betweenFrames();
    return frames;
}

// The expected frames are the same however the input is cut; only the header positions are checked
// for the whole input alone.
TEST(FrameDecoder, ReadsFramesFedWholeOrInPieces)
{
    for (const Case& c : decodeCases()) {
        SCOPED_TRACE(c.description);
        bool between = false;
        std::vector<size_t> starts;
        EXPECT_EQ(decode(c.bytes, {}, between, &starts), c.frames);
        EXPECT_EQ(between, c.endsBetweenFrames);
        // Each frame starts where the previous payload ends. For the text in three fragments, with
        // 2 + 3 bytes each, the starts are 0, 5 and 10.
        uint64_t expectedStart = 0;
        // Bounded by both sizes because the comparison of the frames above does not stop the test
        // when the counts differ.
        for (size_t i = 0; i < starts.size() && i < c.frames.size(); ++i) {
            EXPECT_EQ(starts[i], expectedStart) << "frame " << i;
            expectedStart += c.frames[i].header.headerLength + c.frames[i].header.payloadLength;
        }

        // Cuts run from 1 to size - 1; 0 or size would only add an empty piece.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.bytes.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(decode(c.bytes, everyByte, between), c.frames) << "one byte at a time";
        EXPECT_EQ(between, c.endsBetweenFrames) << "one byte at a time";

        // A plain comparison that stops at the first bad cut: the row with 65536 payload bytes has
        // 65545 cuts, and an expectation on each could flood the output.
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
            if (decode(c.bytes, {cut}, between) != c.frames || between != c.endsBetweenFrames) {
                ADD_FAILURE() << "cut after byte " << cut;
                break;
            }
        }
    }
}

// What the stream writes itself, read back: the header the decoder finds is the one built, and the
// frame ends where the payload does.
TEST(FrameEncoder, FramesReadBackAsBuilt)
{
    using namespace qoru::ws;
    // payload is everything behind the header, so for a close frame it begins with the two bytes
    // of the code.
    struct Built {
        const char* description;
        std::string frame;
        uint8_t opcode;
        std::string payload;
        size_t headerLength;
    };
    // Longer than a close frame can hold: of the 125 bytes allowed, two go to the code, which
    // leaves 123 for the reason.
    const std::string longReason(200, 'r');
    // encodeHeader makes the header alone, so the payload is appended here. Only the first
    // header.size bytes of its buffer belong to the frame.
    auto text = [](size_t length) {
        std::string payload(length, 't');
        EncodedHeader header = encodeHeader(kOpcodeText, length);
        return std::string(reinterpret_cast<const char*>(header.bytes), header.size) + payload;
    };
    // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. Close
    // codes go high byte first, 1009 being 0x03f1. The 200-character reason is expected cut to
    // 123, which keeps the payload at 125 and the header at 2 bytes.
    const Built rows[] = {
        {"empty text", text(0), kOpcodeText, "", 2},
        {"125 bytes", text(125), kOpcodeText, std::string(125, 't'), 2},
        {"126 bytes", text(126), kOpcodeText, std::string(126, 't'), 4},
        {"65535 bytes", text(65535), kOpcodeText, std::string(65535, 't'), 4},
        {"65536 bytes", text(65536), kOpcodeText, std::string(65536, 't'), 10},
        {"70000 bytes", text(70000), kOpcodeText, std::string(70000, 't'), 10},
        {"close with a reason", encodeClose(1009, "message over max-message-size"), kOpcodeClose,
         "\x03\xf1message over max-message-size"s, 2},
        {"close without a reason", encodeClose(1000, ""), kOpcodeClose, "\x03\xe8"s, 2},
        {"close with a reason too long for a control frame", encodeClose(1001, longReason), kOpcodeClose,
         "\x03\xe9"s + std::string(123, 'r'), 2},
    };
    for (const Built& row : rows) {
        SCOPED_TRACE(row.description);
        FrameDecoder decoder;
        // The step gets the whole frame but is expected to stop behind the header, leaving the
        // payload to the next call.
        FrameDecoder::Step step = decoder.next(bytesOf(row.frame));
        ASSERT_TRUE(step.complete);
        // Built frames are expected to be final and unmasked, whatever their opcode.
        EXPECT_EQ(step.header, (FrameHeader{kFin, row.opcode, kPlain, kNoMask, row.payload.size(), row.headerLength}));
        EXPECT_EQ(step.error, FrameError::None);
        EXPECT_EQ(step.consumed, row.headerLength);
        EXPECT_EQ(row.frame.substr(step.consumed), row.payload);
        // Passes over the payload. No second header may turn up, and the decoder must end between
        // frames; a byte too many or too few in the built frame would break one of the two. With
        // an empty payload the span is empty.
        FrameDecoder::Step rest = decoder.next(bytesOf(row.frame).subspan(step.consumed));
        EXPECT_FALSE(rest.complete);
        EXPECT_TRUE(decoder.betweenFrames());
    }
    // The bytes themselves, once, as another implementation reads them.
    EXPECT_EQ(text(5).substr(0, 2), "\x81\x05"s);
    // 300 is over 125, so 0x7e comes first and then the length high byte first: 0x012c = 256 + 44.
    EXPECT_EQ(text(300).substr(0, 4), "\x81\x7e\x01\x2c"s);
    // 70000 does not fit in 16 bits, so 0x7f is followed by eight bytes: 0x11170 = 65536 + 4464.
    EXPECT_EQ(text(70000).substr(0, 10), "\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70"s);
}

} // namespace
