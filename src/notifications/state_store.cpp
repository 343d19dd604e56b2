/*
 * Keeps the latest event of each property instance and hands out filtered snapshots of them. An
 * event comes in through the shared store's take, which works out the instance name and then,
 * under the mutex, records the event's number and updates the plain store. A snapshot copies the
 * references and that number under the same mutex, so the two agree, and filters afterwards.
 * Events are shared by reference, so one that is replaced or dropped meanwhile stays valid for a
 * snapshot holding it.
 */
#include "state_store.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "notifications_internal.h"
#include "shared_text.h"

namespace qoru::notifications {

namespace {

constexpr const char* kTagDelete = "onvif-delete";

} // namespace

NumberedEvent::~NumberedEvent()
{
    sharedTextUnref(initialText);
    sharedTextUnref(text);
    freeEvent(ev);
}

// Topic "a/b" with the source item port=1 gives "a/b", NUL, "port", NUL, "1". Items are taken in
// key order without sorting, so the same items in another order name another instance.
std::string instanceName(const event* event)
{
    // NUL separates the parts: no part (a C string) can hold one, so different instances never
    // give the same name.
    GUnique<char> topic(wse_event_get_topic(event));
    std::string name(topic.get());
    unsigned count = event_get_key_count(event);
    for (unsigned i = 0; i < count; ++i) {
        if (!isSourceItem(event, i))
            continue;
        name += '\0';
        name += event_get_key_at(event, i);
        name += '\0';
        name += event_get_value_at(event, i);
    }
    return name;
}

bool isDeletion(const event* event)
{
    return event_is_property(event) == 1 && event_has_tag(event, kTagDelete);
}

size_t StateStore::apply(NumberedEventRef numbered, std::string name, bool deletion, size_t maxInstances)
{
    auto found = m_index.find(name);
    if (found != m_index.end()) {
        auto instance = found->second;
        if (deletion) {
            // The index entry goes first, because its key is a view of the name inside the list
            // node erased next.
            m_index.erase(found);
            m_byAge.erase(instance);
            return 0;
        }
        // The newest change goes last; list nodes do not move, so the index's view stays valid.
        instance->last = std::move(numbered);
        m_byAge.splice(m_byAge.end(), m_byAge, instance);
        // The count has not grown, so a lowered bound takes effect only when the next new instance
        // is added.
        return 0;
    }
    if (deletion)
        return 0;

    m_byAge.push_back({std::move(name), std::move(numbered)});
    auto instance = std::prev(m_byAge.end());
    // The key must view the node's own name: the parameter has been moved from and ends with this
    // call.
    m_index.emplace(instance->name, instance);

    size_t dropped = 0;
    // Usually drops one at most; with 5 kept and the bound lowered to 3, a new instance makes 6
    // and 3 go. The newest is last, so it survives.
    while (maxInstances && m_index.size() > maxInstances) {
        m_index.erase(m_byAge.front().name);
        m_byAge.pop_front();
        ++dropped;
    }
    return dropped;
}

std::vector<NumberedEventRef> StateStore::all() const
{
    std::vector<NumberedEventRef> kept;
    kept.reserve(m_byAge.size());
    for (const Instance& instance : m_byAge)
        kept.push_back(instance.last);
    return kept;
}

void StateStore::clear()
{
    m_index.clear();
    m_byAge.clear();
}

void SharedStateStore::take(const NumberedEventRef& numbered)
{
    const event* ev = numbered->ev;
    const Settings& options = settings();
    bool stateKept = options.initialState.load(std::memory_order_relaxed);
    bool keep = stateKept && event_is_property(ev) == 1;
    size_t maxInstances = options.maxStateInstances.load(std::memory_order_relaxed);
    std::string name;
    if (keep)
        name = instanceName(ev);

    size_t dropped = 0;
    bool warn = false;
    {
        std::lock_guard lock(m_mutex);
        // Advances for events that are not kept too, so that a snapshot's `after` covers them.
        m_lastSeq = numbered->seq;
        if (keep)
            dropped = m_store.apply(numbered, std::move(name), isDeletion(ev), maxInstances);
        else if (!stateKept && m_store.size())
            m_store.clear(); // initial-state turned off: nothing is kept
        warn = dropped && !m_warned;
        m_warned = m_warned || dropped;
    }
    // Once, not per connection: a warning of its own rather than a line of the limits' log.
    if (warn) {
        std::string line =
            qoru::limits::limitText(qoru::limits::Limit::MaxStateInstances, std::to_string(maxInstances));
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", line.c_str());
    }
}

StateSnapshot SharedStateStore::snapshot(const FilterMatcher& filter)
{
    StateSnapshot snapshot;
    std::vector<NumberedEventRef> all;
    {
        // Matching happens outside the lock, which the dispatcher takes for every event.
        std::lock_guard lock(m_mutex);
        all = m_store.all();
        snapshot.after = m_lastSeq;
    }
    for (NumberedEventRef& kept : all) {
        if (filter.matches(kept->ev))
            snapshot.events.push_back(std::move(kept));
    }
    return snapshot;
}

size_t SharedStateStore::size()
{
    std::lock_guard lock(m_mutex);
    return m_store.size();
}

void SharedStateStore::clear()
{
    std::lock_guard lock(m_mutex);
    m_store.clear();
    // Lets the next drop warn again.
    m_warned = false;
}

} // namespace qoru::notifications
