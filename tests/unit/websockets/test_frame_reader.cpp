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

constexpr size_t kAll = std::numeric_limits<size_t>::max();

// An unmasked frame of `length` bytes of 'x' (the reader looks at headers only).
std::string frame(uint8_t firstByte, size_t length)
{
    std::string header(1, char(firstByte));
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

} // namespace
