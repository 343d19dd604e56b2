// The memory pool of a request: an arena of chunks from which blocks are carved one after the
// other and released all at once with the pool. Every block carries a small header with its size,
// so that nb_realloc can copy it; the block handed out last grows or shrinks in place while its
// chunk has room. Allocations too large for a chunk get a chunk of their own, which nb_realloc
// resizes as a whole while that block is still the last one.
#include <qoru/apireq.h>

#include <cstddef>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QORU_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QORU_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QORU_POISON(address, size) ((void)(address), (void)(size))
#define QORU_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

constexpr size_t kAlignment = alignof(std::max_align_t);
// The first chunk lives in the pool's own allocation; most requests need no other.
constexpr size_t kFirstChunkCapacity = 2048;
constexpr size_t kMinChunkCapacity = 8192;
constexpr size_t kMaxChunkCapacity = 64 * 1024;

constexpr size_t alignUp(size_t size)
{
    return (size + kAlignment - 1) & ~(kAlignment - 1);
}

struct alignas(kAlignment) Chunk {
    Chunk* next;
    size_t capacity; // bytes of data after the header
    size_t used;
    bool dedicated; // holds one large block and nothing else
};

struct alignas(kAlignment) BlockHeader {
    size_t size; // bytes asked for
};

constexpr size_t kHeaderSize = sizeof(BlockHeader);
static_assert(sizeof(Chunk) % kAlignment == 0 && kHeaderSize % kAlignment == 0);

// Blocks larger than this get a chunk of their own, so that a big block does not waste the rest
// of the current chunk.
constexpr size_t kDedicatedThreshold = kMinChunkCapacity / 4;

unsigned char* chunkData(Chunk* chunk)
{
    return reinterpret_cast<unsigned char*>(chunk + 1);
}

BlockHeader* headerOf(void* block)
{
    return static_cast<BlockHeader*>(block) - 1;
}

// Size of header plus block, or 0 when it does not fit in size_t.
size_t spanFor(size_t size)
{
    if (size > G_MAXSIZE - kHeaderSize - kAlignment)
        return 0;
    return kHeaderSize + alignUp(size);
}

} // namespace

struct nb_pool {
    Chunk* current;   // the chunk that serves small blocks
    Chunk* retired;   // full chunks and dedicated chunks, newest first
    Chunk* lastChunk; // chunk of the block handed out last
    void* last;       // the block handed out last, or NULL
    size_t nextCapacity;
    Chunk first;
    alignas(kAlignment) unsigned char firstData[kFirstChunkCapacity];
};

namespace {

[[noreturn]] void failAllocation(size_t size)
{
    g_error("nb_pool: cannot allocate %" G_GSIZE_FORMAT " bytes", size);
}

Chunk* newChunk(size_t capacity, bool dedicated)
{
    auto* chunk = static_cast<Chunk*>(g_try_malloc(sizeof(Chunk) + capacity));
    if (!chunk)
        failAllocation(capacity);
    *chunk = Chunk{nullptr, capacity, 0, dedicated};
    QORU_POISON(chunkData(chunk), capacity);
    return chunk;
}

void pushRetired(nb_pool* pool, Chunk* chunk)
{
    chunk->next = pool->retired;
    pool->retired = chunk;
}

// Marks `size` bytes of a block usable and the padding behind it off limits.
void exposeBlock(void* block, size_t size, size_t room)
{
    QORU_UNPOISON(block, size);
    if (room > size)
        QORU_POISON(static_cast<unsigned char*>(block) + size, room - size);
}

void* carve(nb_pool* pool, Chunk* chunk, size_t size, size_t span)
{
    unsigned char* start = chunkData(chunk) + chunk->used;
    chunk->used += span;
    QORU_UNPOISON(start, kHeaderSize);
    auto* header = reinterpret_cast<BlockHeader*>(start);
    header->size = size;
    void* block = header + 1;
    exposeBlock(block, size, span - kHeaderSize);
    pool->last = block;
    pool->lastChunk = chunk;
    return block;
}

void* allocate(nb_pool* pool, size_t size)
{
    size_t span = spanFor(size);
    if (!span)
        failAllocation(size);

    Chunk* current = pool->current;
    if (current->capacity - current->used >= span)
        return carve(pool, current, size, span);

    if (span > kDedicatedThreshold) {
        Chunk* chunk = newChunk(span, true);
        pushRetired(pool, chunk);
        return carve(pool, chunk, size, span);
    }

    Chunk* chunk = newChunk(pool->nextCapacity, false);
    pool->nextCapacity = MIN(pool->nextCapacity * 2, kMaxChunkCapacity);
    // The first chunk is part of the pool's own allocation and is released with it.
    if (current != &pool->first)
        pushRetired(pool, current);
    pool->current = chunk;
    return carve(pool, chunk, size, span);
}

// Resizes the last block where it lies; false when its chunk has no room for `size` bytes.
bool resizeInPlace(nb_pool* pool, void* block, size_t size)
{
    Chunk* chunk = pool->lastChunk;
    size_t span = spanFor(size);
    if (!span)
        return false;
    auto* start = reinterpret_cast<unsigned char*>(headerOf(block));
    size_t offset = size_t(start - chunkData(chunk));
    if (offset + span > chunk->capacity)
        return false;
    size_t oldRoom = chunk->used - offset - kHeaderSize;
    chunk->used = offset + span;
    headerOf(block)->size = size;
    exposeBlock(block, size, span - kHeaderSize);
    if (oldRoom > span - kHeaderSize)
        QORU_POISON(static_cast<unsigned char*>(block) + (span - kHeaderSize), oldRoom - (span - kHeaderSize));
    return true;
}

// The last block alone in a dedicated chunk at the head of the retired list: the chunk itself is
// reallocated, which keeps the memory of the old size from being wasted.
void* resizeDedicated(nb_pool* pool, size_t size)
{
    size_t span = spanFor(size);
    if (!span)
        failAllocation(size);
    Chunk* chunk = pool->lastChunk;
    // realloc copies the whole old chunk, so all of it has to be readable.
    QORU_UNPOISON(chunkData(chunk), chunk->capacity);
    auto* moved = static_cast<Chunk*>(g_try_realloc(chunk, sizeof(Chunk) + span));
    if (!moved)
        failAllocation(size);
    moved->capacity = span;
    moved->used = span;
    pool->retired = moved;
    pool->lastChunk = moved;
    auto* header = reinterpret_cast<BlockHeader*>(chunkData(moved));
    header->size = size;
    pool->last = header + 1;
    exposeBlock(pool->last, size, span - kHeaderSize);
    return pool->last;
}

} // namespace

extern "C" {

nb_pool* nb_pool_new(void)
{
    auto* pool = static_cast<nb_pool*>(g_try_malloc(sizeof(nb_pool)));
    if (!pool)
        failAllocation(sizeof(nb_pool));
    pool->first = Chunk{nullptr, kFirstChunkCapacity, 0, false};
    QORU_POISON(pool->firstData, kFirstChunkCapacity);
    pool->current = &pool->first;
    pool->retired = nullptr;
    pool->lastChunk = nullptr;
    pool->last = nullptr;
    pool->nextCapacity = kMinChunkCapacity;
    static_assert(offsetof(nb_pool, firstData) == offsetof(nb_pool, first) + sizeof(Chunk),
                  "the first chunk's data must follow its header");
    return pool;
}

void nb_pool_free(nb_pool* pool)
{
    if (!pool)
        return;
    if (pool->current != &pool->first)
        g_free(pool->current);
    for (Chunk* chunk = pool->retired; chunk;) {
        Chunk* next = chunk->next;
        g_free(chunk);
        chunk = next;
    }
    QORU_UNPOISON(pool->firstData, kFirstChunkCapacity);
    g_free(pool);
}

void* nb_malloc(nb_pool* pool, size_t size)
{
    g_return_val_if_fail(pool, nullptr);
    return allocate(pool, size);
}

void* nb_malloc0(nb_pool* pool, size_t size)
{
    g_return_val_if_fail(pool, nullptr);
    void* block = allocate(pool, size);
    std::memset(block, 0, size);
    return block;
}

void* nb_realloc(nb_pool* pool, void* ptr, size_t size)
{
    g_return_val_if_fail(pool, nullptr);
    if (!ptr)
        return allocate(pool, size);

    if (ptr == pool->last) {
        if (resizeInPlace(pool, ptr, size))
            return ptr;
        Chunk* chunk = pool->lastChunk;
        if (chunk->dedicated && chunk == pool->retired)
            return resizeDedicated(pool, size);
    }

    BlockHeader* header = headerOf(ptr);
    if (size <= header->size) {
        header->size = size;
        return ptr;
    }
    size_t oldSize = header->size;
    void* block = allocate(pool, size);
    std::memcpy(block, ptr, oldSize);
    return block;
}

char* nb_strdup(nb_pool* pool, const char* text)
{
    if (!text)
        return nullptr;
    return nb_strndup(pool, text, std::strlen(text));
}

char* nb_strndup(nb_pool* pool, const char* text, size_t length)
{
    g_return_val_if_fail(pool, nullptr);
    if (!text)
        return nullptr;
    size_t n = strnlen(text, length);
    auto* copy = static_cast<char*>(allocate(pool, n + 1));
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

} // extern "C"
