// A first-in first-out sequence for what a connection holds a few of at a time (its queued texts,
// the ends of the frames its socket has not taken): it allocates nothing while empty, and gives
// back what a burst made it take once it is empty again, so that a thousand idle connections hold
// nothing for it. (libstdc++'s std::deque allocates a 512-byte block and its map when it is
// made, even if nothing is ever put in.)
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace qoru::ws {

template <typename T> class LazyFifo {
public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }

    T& front() { return m_items[m_head]; }
    const T& front() const { return m_items[m_head]; }
    T& back() { return m_items.back(); }
    const T& back() const { return m_items.back(); }

    iterator begin() { return m_items.begin() + std::ptrdiff_t(m_head); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin() + std::ptrdiff_t(m_head); }
    const_iterator end() const { return m_items.end(); }

    void push_back(const T& item) { m_items.push_back(item); }
    // Asks the processor for the place where the next push_back writes (and the item before it
    // that an ordered push compares with). A hint: nothing is read.
    void prefetchBack() const
    {
        if (!m_items.empty())
            __builtin_prefetch(m_items.data() + m_items.size() - 1, 1);
    }
    // Before `at` (an iterator of this sequence).
    iterator insert(iterator at, const T& item) { return m_items.insert(at, item); }

    void pop_front()
    {
        if (++m_head == m_items.size()) {
            settleEmpty();
        } else if (m_head >= kCompactAfter && 2 * m_head >= m_items.size()) {
            // What was taken from the front is dropped once it is half of the storage: each item
            // is moved at most once more than it is taken, on average.
            m_items.erase(m_items.begin(), m_items.begin() + std::ptrdiff_t(m_head));
            m_head = 0;
        }
    }

    void pop_back()
    {
        m_items.pop_back();
        if (m_head == m_items.size())
            settleEmpty();
    }

    // Empties the sequence and gives its memory back.
    void clear()
    {
        std::vector<T>().swap(m_items);
        m_head = 0;
    }

    void swap(LazyFifo& other) noexcept
    {
        m_items.swap(other.m_items);
        std::swap(m_head, other.m_head);
    }

    // What the storage holds room for (taken items not yet dropped included).
    size_t capacity() const { return m_items.capacity(); }

private:
    // Items taken from the front that stay in the storage until this many.
    static constexpr size_t kCompactAfter = 32;
    // The room an empty sequence keeps, for one that is filled and emptied all the time.
    static constexpr size_t kKeepEmpty = 16;

    void settleEmpty()
    {
        if (m_items.capacity() > kKeepEmpty)
            std::vector<T>().swap(m_items);
        m_items.clear();
        m_head = 0;
    }

    std::vector<T> m_items;
    size_t m_head = 0; // the first item not taken yet
};

} // namespace qoru::ws
