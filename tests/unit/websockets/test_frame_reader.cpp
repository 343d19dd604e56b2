// The incoming-message bound on frame headers: fragments counted together and control frames not
// at all, the cut placed before the header of the frame that goes over (also when that header
// began in an earlier read), and the pongs seen on the way.
#include "websockets/frame_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Feeds tables of byte strings to a FrameReader and compares the Scan that each call returns. A
// case has a reader of its own and gives it its reads in order, so what the reader must remember
// between calls is tested too. The expected `passed` is an offset into the read just given, and
// kAll stands for that read's whole size. The first test varies the limit; the second turns it off
// with 0, so that close codes alone can stop the input.
constexpr size_t kAll = std::numeric_limits<size_t>::max();

// An unmasked frame of `length` bytes of 'x' (the reader looks at headers only).
std::string frame(uint8_t firstByte, size_t length)
{
    std::string header(1, char(firstByte));
    // Below 126 the length is the second header byte itself, its mask bit clear; from 126 on that
    // byte is 126 and two bytes follow, high byte first: 150 gives 126, 0, 150. The 64-bit form is
    // not built here, so `length` must not exceed 65535.
    if (length < 126) {
        header += char(length);
    } else {
        header += char(126);
        header += char(length >> 8);
        header += char(length & 0xff);
    }
    return header + std::string(length, 'x');
}

struct Read {
    std::string bytes;
    size_t passed; // kAll: every byte
    bool overLimit;
    bool pong;
};

struct Case {
    const char* description;
    uint64_t limit;
    std::vector<Read> reads;
};

TEST(FrameReader, BoundsMessagesAtTheirFrameHeaders)
{
    const std::string mask = "\x01\x02\x03\x04";
    // Offsets follow from the header sizes: frame(0x81, 3) takes 2 + 3 bytes, so a cut behind it
    // is at 5. Two fragments of 5 fill 14 bytes and reach the limit of 10, and the third, with 1
    // byte more, is cut at 14. Literals with zero bytes need the s suffix, or they would end at
    // the first zero.
    const Case cases[] = {
        {"no limit: a frame of any length passes",
         0,
         {{"\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00"s, kAll, false, false}}},
        {"a message of exactly the limit passes", 10, {{frame(0x81, 10), kAll, false, false}}},
        {"a masked frame over the limit is cut before its header",
         10,
         {{frame(0x81, 3) + "\x81\x8b"s + mask + std::string(11, 'y'), 5, true, false}}},
        {"a frame's header is enough to cut it",
         100,
         {{frame(0x81, 1) + "\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00"s, 3, true, false}}},
        {"fragments count together", 10, {{frame(0x01, 5) + frame(0x00, 5) + frame(0x80, 1), 14, true, false}}},
        {"fragments over several reads",
         10,
         {{frame(0x01, 6), kAll, false, false},
          {frame(0x00, 4), kAll, false, false},
          {frame(0x80, 1), 0, true, false}}},
        {"control frames between fragments do not count",
         10,
         {{frame(0x01, 5) + frame(0x89, 125) + frame(0x8a, 125) + frame(0x80, 5), kAll, false, true}}},
        {"each message counts afresh", 10, {{frame(0x81, 8) + frame(0x82, 8) + frame(0x81, 10), kAll, false, false}}},
        {"a header split across reads is cut at the start of the second",
         10,
         {{frame(0x81, 2) + "\x81"s, kAll, false, false}, {"\x0b"s + std::string(11, 'y'), 0, true, false}}},
        {"a payload split across reads is not taken for headers",
         200,
         {{frame(0x81, 150).substr(0, 40), kAll, false, false},
          {frame(0x81, 150).substr(40) + frame(0x8a, 0), kAll, false, true}}},
        {"a pong before the cut is seen", 4, {{frame(0x8a, 2) + frame(0x81, 5), 4, true, true}}},
        {"a pong after the cut is not", 4, {{frame(0x81, 5) + frame(0x8a, 2), 0, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Made anew for each case: the message total and a half-read header would otherwise leak
        // into the next one.
        qoru::ws::FrameReader reader;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const Read& read = c.reads[i];
            auto bytes = std::span(reinterpret_cast<const uint8_t*>(read.bytes.data()), read.bytes.size());
            qoru::ws::FrameReader::Scan scan = reader.scan(bytes, c.limit);
            EXPECT_EQ(scan.passed, read.passed == kAll ? read.bytes.size() : read.passed) << "read " << i;
            EXPECT_EQ(scan.overLimit, read.overLimit) << "read " << i;
            EXPECT_EQ(scan.pong, read.pong) << "read " << i;
        }
    }
}

// A close frame's code is read through its mask, also when it comes a byte at a time; a code that
// no peer may send ends the input before its frame, one that may passes like any control frame.
TEST(FrameReader, FindsCloseCodesThatMayNotBeSent)
{
    const std::string mask = "\x37\xfa\x21\x3d";
    // `reason` must keep the payload under 126 bytes, since its size shares one byte with the mask
    // bit.
    auto closeFrame = [&](uint16_t code, const std::string& reason = {}) {
        // The code goes high byte first, before masking: 1000 is 0x03 0xe8.
        std::string payload = std::string(1, char(code >> 8)) + char(code & 0xff) + reason;
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
        // Two header bytes and four of mask put the code at offsets 6 and 7. The split cases rely
        // on this: a cut at 7 parts the code's two bytes, one at 6 parts the code from its header
        // and mask.
        return "\x88"s + char(0x80 | payload.size()) + mask + payload;
    };
    struct CloseCase {
        const char* description;
        std::vector<std::string> reads;
        bool bad;
        size_t passedInLastRead; // kAll: every byte
    };
    const CloseCase cases[] = {
        {"1000 passes", {closeFrame(1000, "bye")}, false, kAll},
        {"1011 passes", {closeFrame(1011)}, false, kAll},
        {"1014 passes", {closeFrame(1014)}, false, kAll},
        {"3000 passes", {closeFrame(3000)}, false, kAll},
        {"4999 passes", {closeFrame(4999)}, false, kAll},
        {"an empty close passes", {"\x88\x80"s + mask}, false, kAll},
        {"999 is below the range", {closeFrame(999)}, true, 0},
        {"1004 is reserved", {closeFrame(1004)}, true, 0},
        {"1005 is never sent", {closeFrame(1005)}, true, 0},
        {"1006 is never sent", {closeFrame(1006)}, true, 0},
        {"1015 is never sent", {closeFrame(1015)}, true, 0},
        {"1016 is reserved", {closeFrame(1016)}, true, 0},
        {"2999 is reserved", {closeFrame(2999)}, true, 0},
        {"5000 is above the range", {closeFrame(5000)}, true, 0},
        {"the cut is at the close frame's header", {frame(0x81, 3) + closeFrame(1005)}, true, 5},
        {"a code split across reads", {closeFrame(5000).substr(0, 7), closeFrame(5000).substr(7)}, true, 0},
        {"a code after its header's read", {closeFrame(1006).substr(0, 6), closeFrame(1006).substr(6)}, true, 0},
        {"a valid code split across reads", {closeFrame(1001).substr(0, 7), closeFrame(1001).substr(7)}, false, kAll},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.description);
        qoru::ws::FrameReader reader;
        qoru::ws::FrameReader::Scan scan;
        for (const std::string& read : c.reads) {
            scan = reader.scan(std::span(reinterpret_cast<const uint8_t*>(read.data()), read.size()), 0);
            // Compares addresses, not contents, to tell the last read from the earlier ones. Those
            // must pass whole, because the code is not yet complete in them.
            if (&read != &c.reads.back()) {
                EXPECT_FALSE(scan.badCloseCode);
                EXPECT_EQ(scan.passed, read.size());
            }
        }
        EXPECT_EQ(scan.badCloseCode, c.bad);
        // For a split bad code this is 0: the frame's start has already passed with the earlier
        // read, and nothing of the last one may follow it.
        EXPECT_EQ(scan.passed, c.passedInLastRead == kAll ? c.reads.back().size() : c.passedInLastRead);
    }
}

} // namespace
