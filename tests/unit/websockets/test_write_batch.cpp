// What waits for a connection's socket: after the socket has taken part of it, dropping the rest
// keeps a frame taken in part whole and gives back the memory of the rest, and the bytes handed
// out stay right across the buffer's compaction; batches nest, and only the outermost end asks for a write.
#include "websockets/write_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Frames of `sizes` bytes, each filled with its own letter.
std::string appendFrames(qoru::ws::WriteBatch& batch, const std::vector<size_t>& sizes)
{
    std::string all;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string frame(sizes[i], char('a' + i));
        // Header and payload as two pieces, as the stream appends a text frame.
        batch.append(reinterpret_cast<const uint8_t*>(frame.data()), 1,
                     reinterpret_cast<const uint8_t*>(frame.data()) + 1, frame.size() - 1);
        all += frame;
    }
    return all;
}

std::string unsent(const qoru::ws::WriteBatch& batch)
{
    return {reinterpret_cast<const char*>(batch.unsentData()), batch.unsentBytes()};
}

TEST(WriteBatch, DiscardKeepsTheFrameTakenInPart)
{
    struct Case {
        const char* description;
        std::vector<size_t> frames;
        // What the socket takes, write by write, before what is left is dropped.
        std::vector<size_t> writes;
        // What is still to go out after the drop.
        size_t keptBytes;
    };
    const Case cases[] = {
        {"nothing sent: everything goes", {10, 20, 30}, {}, 0},
        {"a frame taken in part keeps its rest", {10, 20, 30}, {5}, 5},
        {"a frame taken whole: nothing is kept", {10, 20, 30}, {10}, 0},
        {"the second frame taken in part, over two writes", {10, 20, 30}, {10, 5}, 15},
        {"everything sent", {10, 20, 30}, {60}, 0},
        {"after the buffer was moved to its start", {70000, 100}, {40000, 30050}, 50},
        {"a stalled peer's backlog, nothing sent", {200000, 100000}, {}, 0},
        {"a stalled peer's backlog, its first frame taken in part", {200000, 100000}, {1000}, 199000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru::ws::WriteBatch batch;
        std::string wire = appendFrames(batch, c.frames);
        size_t sent = 0;
        for (size_t count : c.writes) {
            batch.markSent(count);
            sent += count;
            EXPECT_EQ(batch.settle(), sent == wire.size());
            EXPECT_EQ(unsent(batch), wire.substr(sent));
        }
        batch.discardUnsent();
        EXPECT_EQ(unsent(batch), wire.substr(sent, c.keptBytes));
        EXPECT_EQ(batch.heldBytes(), c.keptBytes) << "memory of what was dropped is kept";

        // A close frame follows whatever was kept.
        const uint8_t close[] = {0x88, 0x00};
        batch.append(close, sizeof close);
        EXPECT_EQ(unsent(batch), wire.substr(sent, c.keptBytes) + "\x88"s + '\0');
        batch.markSent(batch.unsentBytes());
        EXPECT_TRUE(batch.settle());
        EXPECT_EQ(batch.unsentBytes(), 0u);
    }
}

TEST(WriteBatch, OnlyTheOutermostEndWrites)
{
    qoru::ws::WriteBatch batch;
    EXPECT_FALSE(batch.collecting());
    batch.begin(100);
    batch.begin(0);
    EXPECT_FALSE(batch.end());
    EXPECT_TRUE(batch.collecting());
    EXPECT_TRUE(batch.end());
    EXPECT_FALSE(batch.collecting());
    EXPECT_FALSE(batch.end()) << "an end without a begin";
    EXPECT_FALSE(batch.collecting());
}

} // namespace
