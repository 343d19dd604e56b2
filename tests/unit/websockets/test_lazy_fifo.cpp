// The per-connection FIFO: it keeps the order of std::deque through every mix of pushes at the
// back, takes from the front, ordered inserts and takes from the back, across the moves that drop
// what was taken; and it holds no memory while empty, nor after a burst has gone through it.
#include "websockets/lazy_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

template <typename Fifo> std::vector<uint64_t> contents(const Fifo& fifo)
{
    return {fifo.begin(), fifo.end()};
}

TEST(LazyFifo, KeepsTheOrderOfADeque)
{
    struct Case {
        const char* description;
        // Chances, out of 100, of a push and of an ordered insert; the rest takes from the front
        // (and one in ten of those from the back).
        int push;
        int insert;
    };
    const Case cases[] = {
        {"mostly filled: the storage grows", 70, 5},
        {"balanced: taken items are dropped again and again", 50, 5},
        {"mostly emptied: it goes empty often", 30, 5},
        {"ordered inserts among taken items", 45, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::mt19937 random(7);
        std::deque<uint64_t> model;
        qoru::ws::LazyFifo<uint64_t> fifo;
        uint64_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            int roll = int(random() % 100);
            if (roll < c.push) {
                next += 2;
                model.push_back(next);
                fifo.push_back(next);
            } else if (roll < c.push + c.insert) {
                // Between two items already there, as a broadcast's held place is filled.
                uint64_t value = model.empty() ? next : model[random() % model.size()] + 1;
                model.insert(std::upper_bound(model.begin(), model.end(), value), value);
                fifo.insert(std::upper_bound(fifo.begin(), fifo.end(), value), value);
            } else if (!model.empty() && roll % 10 == 0) {
                model.pop_back();
                fifo.pop_back();
            } else if (!model.empty()) {
                ASSERT_EQ(fifo.front(), model.front());
                model.pop_front();
                fifo.pop_front();
            }
            ASSERT_EQ(fifo.size(), model.size());
            ASSERT_EQ(fifo.empty(), model.empty());
            if (!model.empty()) {
                ASSERT_EQ(fifo.back(), model.back());
            }
        }
        EXPECT_EQ(contents(fifo), std::vector<uint64_t>(model.begin(), model.end()));
    }
}

TEST(LazyFifo, HoldsNoMemoryWhileEmpty)
{
    qoru::ws::LazyFifo<uint64_t> fifo;
    EXPECT_EQ(fifo.capacity(), 0u) << "made empty";

    for (uint64_t i = 0; i < 10000; ++i)
        fifo.push_back(i);
    while (!fifo.empty())
        fifo.pop_front();
    EXPECT_EQ(fifo.capacity(), 0u) << "after a burst taken from the front";

    for (uint64_t i = 0; i < 10000; ++i)
        fifo.push_back(i);
    while (!fifo.empty())
        fifo.pop_back();
    EXPECT_EQ(fifo.capacity(), 0u) << "after a burst taken from the back";

    for (uint64_t i = 0; i < 10000; ++i)
        fifo.push_back(i);
    fifo.clear();
    EXPECT_EQ(fifo.capacity(), 0u) << "cleared";

    qoru::ws::LazyFifo<uint64_t> other;
    other.push_back(1);
    fifo.swap(other);
    EXPECT_EQ(contents(fifo), std::vector<uint64_t>{1});
    EXPECT_TRUE(other.empty());
}

} // namespace
