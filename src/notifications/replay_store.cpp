#include "replay_store.h"

#include <qoru/qoru.h>
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "shared_text.h"

#include <cstring>
#include <string>

namespace qoru::notifications {

namespace {

// What an event copy costs beside its strings: the numbered record with its shared owner, the
// event and its body, per key the key's record (six strings, a tag list, a type). Measured on
// the x86-64 build with glibc's allocator (README, the replay store's memory).
constexpr size_t kEventOverhead = 512;
constexpr size_t kKeyOverhead = 320;
// Strings up to this length live inside their records (libstdc++'s short-string buffer).
constexpr size_t kShortString = 15;

size_t stringCost(const char* text)
{
    size_t length = text ? std::strlen(text) : 0;
    return length > kShortString ? length + 1 : 0;
}

void warn(limits::Limit limit, size_t bound)
{
    std::string line = limits::limitText(limit, std::to_string(bound));
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", line.c_str());
}

} // namespace

bool replayStoreOn()
{
    const Settings& options = settings();
    return options.eventIds.load(std::memory_order_relaxed) && options.maxReplayEvents.load(std::memory_order_relaxed)
        && options.maxReplayBytes.load(std::memory_order_relaxed);
}

size_t replayFootprint(const NumberedEvent& numbered)
{
    size_t bytes = kEventOverhead + (numbered.text ? numbered.text->length : 0);
    unsigned count = event_get_key_count(numbered.ev);
    for (unsigned i = 0; i < count; ++i)
        bytes += kKeyOverhead + stringCost(event_get_key_at(numbered.ev, i))
            + stringCost(event_get_value_at(numbered.ev, i));
    return bytes;
}

size_t ReplayStore::add(NumberedEventRef numbered, size_t maxEvents, size_t maxBytes)
{
    size_t bytes = replayFootprint(*numbered);
    m_entries.push_back({std::move(numbered), bytes});
    m_bytes += bytes;
    size_t dropped = 0;
    while (!m_entries.empty() && (m_entries.size() > maxEvents || m_bytes > maxBytes)) {
        m_bytes -= m_entries.front().bytes;
        m_entries.pop_front();
        ++dropped;
    }
    return dropped;
}

std::vector<NumberedEventRef> ReplayStore::after(uint64_t seq) const
{
    std::vector<NumberedEventRef> events;
    uint64_t first = oldest();
    if (!first || m_entries.back().event->seq <= seq)
        return events;
    // The numbers are a run without gaps: the first event after `seq` is found by its place.
    size_t skip = seq >= first ? size_t(seq - first + 1) : 0;
    events.reserve(m_entries.size() - skip);
    for (size_t i = skip; i < m_entries.size(); ++i)
        events.push_back(m_entries[i].event);
    return events;
}

void ReplayStore::clear()
{
    m_entries.clear();
    m_bytes = 0;
}

void SharedReplayStore::take(const NumberedEventRef& numbered)
{
    const Settings& options = settings();
    size_t maxEvents = options.maxReplayEvents.load(std::memory_order_relaxed);
    size_t maxBytes = options.maxReplayBytes.load(std::memory_order_relaxed);
    bool kept = replayStoreOn();

    bool warnEvents = false;
    bool warnBytes = false;
    {
        std::lock_guard lock(m_mutex);
        m_lastSeq = numbered->seq;
        if (!kept) {
            if (m_store.size())
                m_store.clear(); // event-ids or the store turned off: nothing is kept
            return;
        }
        if (m_store.add(numbered, maxEvents, maxBytes)) {
            // Whichever bound the store is at now is the one that dropped.
            bool overEvents = m_store.size() >= maxEvents;
            bool overBytes = !overEvents;
            warnEvents = overEvents && !m_warnedEvents;
            warnBytes = overBytes && !m_warnedBytes;
            m_warnedEvents = m_warnedEvents || overEvents;
            m_warnedBytes = m_warnedBytes || overBytes;
        }
    }
    // Once, not per connection: a warning of its own rather than a line of the limits' log.
    if (warnEvents)
        warn(limits::Limit::MaxReplayEvents, maxEvents);
    if (warnBytes)
        warn(limits::Limit::MaxReplayBytes, maxBytes);
}

ReplaySnapshot SharedReplayStore::snapshot(uint64_t from, const FilterMatcher* filter)
{
    ReplaySnapshot snapshot;
    std::vector<NumberedEventRef> kept;
    {
        // Matching happens outside the lock, which the dispatcher takes for every event.
        std::lock_guard lock(m_mutex);
        snapshot.after = m_lastSeq;
        uint64_t oldest = m_store.oldest();
        snapshot.complete = from >= m_lastSeq || (oldest && from + 1 >= oldest);
        if (snapshot.complete && filter)
            kept = m_store.after(from);
    }
    for (NumberedEventRef& event : kept) {
        if (!filter->matches(event->ev))
            continue;
        snapshot.bytes += event->text ? event->text->length : 0;
        snapshot.events.push_back(std::move(event));
    }
    return snapshot;
}

size_t SharedReplayStore::size()
{
    std::lock_guard lock(m_mutex);
    return m_store.size();
}

size_t SharedReplayStore::bytes()
{
    std::lock_guard lock(m_mutex);
    return m_store.bytes();
}

void SharedReplayStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_store.clear();
    m_warnedEvents = false;
    m_warnedBytes = false;
}

} // namespace qoru::notifications
