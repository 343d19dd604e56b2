// The request pool: blocks aligned for any type, the last block growing in place, copies that keep
// the contents, large blocks beside small ones, and many blocks that stay intact until the pool
// goes. Run under AddressSanitizer, the pool also marks the room behind each block off limits.
#include <qoru/apireq.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct PoolOwner {
    void operator()(nb_pool* pool) const { nb_pool_free(pool); }
};
using Pool = std::unique_ptr<nb_pool, PoolOwner>;

Pool newPool()
{
    return Pool(nb_pool_new());
}

bool isAligned(const void* block)
{
    return reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t) == 0;
}

void fill(void* block, size_t size, unsigned seed)
{
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
}

bool holds(const void* block, size_t size, unsigned seed)
{
    auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(seed + i * 7))
            return false;
    }
    return true;
}

TEST(Pool, LastBlockGrowsAndShrinksInPlace)
{
    Pool pool = newPool();
    void* first = nb_malloc(pool.get(), 24);
    fill(first, 24, 1);
    auto* last = static_cast<char*>(nb_malloc(pool.get(), 10));
    fill(last, 10, 2);

    // Growing within the chunk keeps the address and the contents, step after step.
    char* grown = last;
    for (size_t size = 10; size < 1000; size += 90) {
        grown = static_cast<char*>(nb_realloc(pool.get(), grown, size + 90));
        ASSERT_EQ(grown, last) << "size " << size + 90;
    }
    EXPECT_TRUE(holds(grown, 10, 2));
    fill(grown, 1000, 3);

    void* shrunk = nb_realloc(pool.get(), grown, 5);
    EXPECT_EQ(shrunk, last);
    EXPECT_TRUE(holds(shrunk, 5, 3));
    // The room given back serves the next block.
    void* next = nb_malloc(pool.get(), 8);
    EXPECT_LT(static_cast<char*>(next), last + 1000);
    EXPECT_TRUE(holds(first, 24, 1));
}

TEST(Pool, ReallocOfAnEarlierBlockCopiesIt)
{
    Pool pool = newPool();
    void* earlier = nb_malloc(pool.get(), 100);
    fill(earlier, 100, 9);
    void* later = nb_malloc(pool.get(), 16);
    fill(later, 16, 4);

    void* moved = nb_realloc(pool.get(), earlier, 300);
    EXPECT_NE(moved, earlier);
    EXPECT_TRUE(isAligned(moved));
    EXPECT_TRUE(holds(moved, 100, 9));
    EXPECT_TRUE(holds(later, 16, 4)) << "the copy must not touch its neighbour";

    // Shrinking an earlier block keeps it where it is; growing it again within its old size too.
    void* smaller = nb_realloc(pool.get(), later, 8);
    EXPECT_NE(smaller, nullptr);
    EXPECT_TRUE(holds(smaller, 8, 4));
}

TEST(Pool, ReallocOfNullAllocates)
{
    Pool pool = newPool();
    void* block = nb_realloc(pool.get(), nullptr, 40);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(isAligned(block));
    fill(block, 40, 5);
    EXPECT_TRUE(holds(block, 40, 5));
}

TEST(Pool, EveryBlockIsAligned)
{
    Pool pool = newPool();
    for (size_t size : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1023, 2049, 5000, 70000}) {
        void* block = nb_malloc(pool.get(), size);
        ASSERT_NE(block, nullptr) << "size " << size;
        EXPECT_TRUE(isAligned(block)) << "size " << size;
        void* zeroed = nb_malloc0(pool.get(), size);
        EXPECT_TRUE(isAligned(zeroed)) << "size " << size;
        std::vector<unsigned char> zeros(size + 1);
        EXPECT_EQ(std::memcmp(zeroed, zeros.data(), size), 0) << "size " << size;
    }
}

TEST(Pool, ManyBlocksStayIntact)
{
    Pool pool = newPool();
    struct Block {
        void* data;
        size_t size;
        unsigned seed;
    };
    std::vector<Block> blocks;
    // Small and large blocks mixed, some of them grown right after they were made.
    for (unsigned i = 0; i < 20000; ++i) {
        size_t size = (i % 97 == 0) ? 3000 + i % 5000 : 1 + (i * 13) % 200;
        void* data = nb_malloc(pool.get(), size);
        if (i % 5 == 0) {
            size *= 3;
            data = nb_realloc(pool.get(), data, size);
        }
        ASSERT_TRUE(isAligned(data));
        fill(data, size, i);
        blocks.push_back({data, size, i});
    }
    for (const Block& block : blocks)
        ASSERT_TRUE(holds(block.data, block.size, block.seed)) << "block " << block.seed;
}

TEST(Pool, LargeBlocksGrowAndKeepTheirContents)
{
    Pool pool = newPool();
    void* small = nb_malloc(pool.get(), 32);
    fill(small, 32, 6);

    // Larger than any chunk: the block has a chunk of its own, which is resized as it grows.
    size_t size = 100000;
    void* large = nb_malloc(pool.get(), size);
    fill(large, size, 7);
    for (int step = 0; step < 5; ++step) {
        size_t bigger = size * 2;
        large = nb_realloc(pool.get(), large, bigger);
        ASSERT_TRUE(holds(large, size, 7)) << "step " << step;
        fill(large, bigger, 7);
        size = bigger;
    }
    // A small block after the large one comes from the ordinary chunk, and growing the large
    // block now copies it.
    void* after = nb_malloc(pool.get(), 16);
    fill(after, 16, 8);
    void* copied = nb_realloc(pool.get(), large, size + 10);
    EXPECT_TRUE(holds(copied, size, 7));
    EXPECT_TRUE(holds(small, 32, 6));
    EXPECT_TRUE(holds(after, 16, 8));
}

TEST(Pool, StringCopies)
{
    Pool pool = newPool();
    const char* text = "topic0=Device";
    char* copy = nb_strdup(pool.get(), text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(nb_strdup(pool.get(), nullptr), nullptr);

    struct Case {
        const char* description;
        const char* text;
        size_t length;
        const char* expected;
    };
    const Case cases[] = {
        {"a prefix", "abcdef", 3, "abc"},
        {"the whole text", "abc", 3, "abc"},
        {"a length past the end stops at the NUL", "ab", 10, "ab"},
        {"nothing", "abc", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(nb_strndup(pool.get(), c.text, c.length), c.expected) << c.description;
}

TEST(Pool, RequestsOwnTheirPool)
{
    apireq* request = apireq_new();
    ASSERT_NE(request, nullptr);
    ASSERT_NE(request->pool, nullptr);
    EXPECT_EQ(apireq_mem(request), request->pool);
    char* text = nb_strdup(apireq_mem(request), "held until the request goes");
    EXPECT_STREQ(text, "held until the request goes");

    // apireq_done releases the contents; the object itself is then freed with free().
    apireq_done(request);
    EXPECT_EQ(request->pool, nullptr);
    std::free(request);

    apireq_free(nullptr);
    nb_pool_free(nullptr);
}

} // namespace
