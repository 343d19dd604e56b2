// Connection keys to records of the connection's that live elsewhere, looked up with one probe
// of a flat table: the event thread looks a connection's queue up once per delivery, and with
// thousands of connections std::unordered_map's chain of nodes costs two cache misses per lookup
// before the record itself. Open addressing with linear probing, at most half full; a removal
// moves the entries after it back, so that no lookup ever passes a tombstone.
//
// Not thread-safe; the owner guards it as it guards the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qoru {

template <typename T> class KeyIndex {
public:
    T* find(uint32_t key) const
    {
        if (m_slots.empty())
            return nullptr;
        for (size_t at = home(key);; at = next(at)) {
            const Slot& slot = m_slots[at];
            if (!slot.value)
                return nullptr;
            if (slot.key == key)
                return slot.value;
        }
    }

    // Asks the processor for the slot where a lookup of `key` starts, ahead of a find(key) that
    // would otherwise wait for it. A hint: nothing is read.
    void prefetch(uint32_t key) const
    {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[home(key)]);
    }

    // Adds or replaces what `key` leads to; `value` is never null.
    void insert(uint32_t key, T* value)
    {
        if (2 * (m_count + 1) > m_slots.size())
            grow();
        size_t at = home(key);
        while (m_slots[at].value && m_slots[at].key != key)
            at = next(at);
        if (!m_slots[at].value)
            ++m_count;
        m_slots[at] = {key, value};
    }

    void erase(uint32_t key)
    {
        if (m_slots.empty())
            return;
        size_t hole = home(key);
        while (m_slots[hole].value && m_slots[hole].key != key)
            hole = next(hole);
        if (!m_slots[hole].value)
            return;
        // Every entry after the hole, up to the next empty slot, whose home is not between the
        // hole and itself moves into the hole, which then moves to where it was.
        for (size_t at = next(hole); m_slots[at].value; at = next(at)) {
            size_t wanted = home(m_slots[at].key);
            bool stays = hole < at ? (hole < wanted && wanted <= at) : (hole < wanted || wanted <= at);
            if (!stays) {
                m_slots[hole] = m_slots[at];
                hole = at;
            }
        }
        m_slots[hole] = {};
        --m_count;
    }

    void clear()
    {
        m_slots.clear();
        m_count = 0;
    }

    size_t size() const { return m_count; }

private:
    struct Slot {
        uint32_t key = 0;
        T* value = nullptr; // null: empty
    };

    // Keys come one after another; Fibonacci hashing spreads them over the table.
    size_t home(uint32_t key) const { return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> m_shift); }
    size_t next(size_t at) const { return (at + 1) & (m_slots.size() - 1); }

    void grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        size_t capacity = old.empty() ? 16 : 2 * old.size();
        m_slots.resize(capacity);
        m_shift = 64;
        for (size_t c = capacity; c > 1; c /= 2)
            --m_shift;
        m_count = 0;
        for (const Slot& slot : old) {
            if (slot.value)
                insert(slot.key, slot.value);
        }
    }

    std::vector<Slot> m_slots; // a power of two long
    unsigned m_shift = 64;
    size_t m_count = 0;
};

} // namespace qoru
