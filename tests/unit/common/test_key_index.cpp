// The flat key index against a std::map doing the same: keys that share a home slot, runs that
// wrap round the end of the table, removals from the middle of a run (the entries after it must
// still be found), growth, and the sequential keys that connections get.
#include "key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

using qoru::KeyIndex;

// Every key of `reference` is found with its value, and a few that are not there are not.
void expectSame(const KeyIndex<int>& index, const std::map<uint32_t, int*>& reference, uint32_t probes)
{
    ASSERT_EQ(index.size(), reference.size());
    for (const auto& [key, value] : reference)
        ASSERT_EQ(index.find(key), value) << "key " << key;
    for (uint32_t key = 0; key < probes; ++key) {
        if (!reference.count(key)) {
            ASSERT_EQ(index.find(key), nullptr) << "key " << key;
        }
    }
}

TEST(KeyIndex, AgreesWithAMapThroughInsertsReplacementsAndRemovals)
{
    struct Case {
        const char* name;
        uint32_t keyRange; // keys drawn from [0, keyRange)
        int operations;
    };
    // A small range makes long runs and many removals inside them; a large one makes growth.
    const Case cases[] = {{"crowded", 40, 4000}, {"spread", 1u << 30, 4000}, {"medium", 600, 20000}};
    std::vector<int> values(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        KeyIndex<int> index;
        std::map<uint32_t, int*> reference;
        for (int i = 0; i < c.operations; ++i) {
            uint32_t key = random() % c.keyRange;
            if (random() % 3 == 0) {
                index.erase(key);
                reference.erase(key);
            } else {
                int* value = &values[random() % values.size()];
                index.insert(key, value);
                reference[key] = value;
            }
            if (i % 97 == 0)
                expectSame(index, reference, std::min<uint32_t>(c.keyRange, 1000));
        }
        expectSame(index, reference, std::min<uint32_t>(c.keyRange, 1000));
        // Emptied in a random order, every removal leaves the rest findable.
        std::vector<uint32_t> keys;
        for (const auto& entry : reference)
            keys.push_back(entry.first);
        std::shuffle(keys.begin(), keys.end(), random);
        for (uint32_t key : keys) {
            index.erase(key);
            reference.erase(key);
            expectSame(index, reference, 0);
        }
        EXPECT_EQ(index.size(), 0u);
    }
}

TEST(KeyIndex, SequentialKeysAsConnectionsComeAndGo)
{
    // A window of live keys that moves on: each new connection's key is the next, the oldest leaves.
    KeyIndex<int> index;
    std::map<uint32_t, int*> reference;
    int value = 0;
    for (uint32_t key = 1; key <= 50000; ++key) {
        index.insert(key, &value);
        reference[key] = &value;
        if (key > 3000) {
            index.erase(key - 3000);
            reference.erase(key - 3000);
        }
    }
    expectSame(index, reference, 0);
    EXPECT_EQ(index.find(1), nullptr);
    EXPECT_EQ(index.find(50001), nullptr);
    index.clear();
    EXPECT_EQ(index.find(50000), nullptr);
    EXPECT_EQ(index.size(), 0u);
}

} // namespace
