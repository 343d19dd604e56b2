/*
 * Turns the templates of the topic tree into a steady stream of events. The constructor flattens
 * the tree into a list of sources, each a path of topic nodes with one template, and works out the
 * tick. Once start() has armed the timer, each tick adds to a credit and sends one event per whole
 * unit, taking the sources round-robin. The sources point into the tree, so it must live as long
 * as they are used.
 */
#include "simulator.h"

#include "glib_ptr.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace qorud {

namespace {

// Above 100 events per second, several events go out per tick instead of a shorter tick.
constexpr double kShortestIntervalMs = 10;

// Needs a digit right after "topic": "topic0" matches, "topic" and "topical" don't.
bool isTopicLevelKey(std::string_view name)
{
    return name.size() > 5 && name.starts_with("topic") && g_ascii_isdigit(name[5]);
}

} // namespace

Simulator::Simulator(double rate)
    : m_query(event_query_new())
    , m_tree(event_query_get_topic_tree(m_query))
{
    double intervalMs = std::max(kShortestIntervalMs, 1000.0 / rate);
    m_intervalMs = unsigned(std::lround(intervalMs));
    // Uses the rounded interval, so the average rate holds: 250 per second gives a 10 ms tick and
    // 2.5 events, sent as 2, then 3.
    m_eventsPerTick = rate * m_intervalMs / 1000.0;

    std::vector<const event_topic_node*> levels;
    if (m_tree)
        collect(m_tree, levels);
}

Simulator::~Simulator()
{
    // The timer's callback holds a bare `this`, so it must not outlive the object.
    if (m_timer)
        g_source_remove(m_timer);
    event_query_free_topic_tree(m_tree);
    event_query_free(m_query);
}

void Simulator::collect(GNode* parent, std::vector<const event_topic_node*>& levels)
{
    for (GNode* child = parent->children; child; child = child->next) {
        auto* node = static_cast<const event_topic_node*>(child->data);
        if (!node || !node->name)
            continue;
        levels.push_back(node);
        // Each source copies the current path, so the pop below leaves it intact.
        for (GList* item = node->templates; item; item = item->next)
            m_sources.push_back({levels, static_cast<const event*>(item->data)});
        collect(child, levels);
        levels.pop_back();
    }
}

void Simulator::start()
{
    if (m_timer || m_sources.empty())
        return;
    m_timer = g_timeout_add(m_intervalMs, on_tick, this);
}

gboolean Simulator::on_tick(gpointer data)
{
    auto* self = static_cast<Simulator*>(data);
    // The 1e-9 absorbs floating-point error, which could otherwise delay an event by a tick.
    self->m_credit += self->m_eventsPerTick;
    // Rounding of the tick interval leaves a fraction of an event, carried to the next tick.
    while (self->m_credit >= 1 - 1e-9) {
        self->m_credit -= 1;
        event_system_send(self->nextEvent());
    }
    return G_SOURCE_CONTINUE;
}

std::string Simulator::madeUpValue(int type)
{
    switch (type) {
    case EVENT_TYPE_INT:
        return std::to_string(g_random_int_range(0, 100));
    case EVENT_TYPE_BOOLEAN:
        // The first event has m_made at 1, so it gets "true" and "simulated-1".
        return m_made % 2 ? "true" : "false";
    case EVENT_TYPE_DOUBLE: {
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        // Writes a decimal point whatever the locale.
        return g_ascii_formatd(text, sizeof text, "%.1f", g_random_double_range(20.0, 45.0));
    }
    default:
        return "simulated-" + std::to_string(m_made);
    }
}

event* Simulator::nextEvent()
{
    const Source& source = m_sources[m_next];
    m_next = (m_next + 1) % m_sources.size();
    ++m_made;

    event* ev = event_new();
    for (size_t level = 0; level < source.levels.size(); ++level) {
        const event_topic_node* node = source.levels[level];
        std::string key = "topic" + std::to_string(level);
        event_add_key(ev, key.c_str(), node->name_space, node->name, EVENT_TYPE_STRING);
    }

    const event* templ = source.templ;
    unsigned keyCount = event_get_key_count(templ);
    for (unsigned k = 0; k < keyCount; ++k) {
        const char* name = event_get_key_at(templ, k);
        // The path has already supplied the topic keys; copying the template's would add them
        // twice.
        if (!name || isTopicLevelKey(name))
            continue;
        const char* declared = event_get_value_at(templ, k);
        int type = event_get_type_at(templ, k);
        std::string value = declared && *declared ? std::string(declared) : madeUpValue(type);
        event_add_key(ev, name, event_get_name_space(templ, name), value.c_str(), type);

        GList* tags = event_get_tags_at(templ, k);
        for (GList* tag = tags; tag; tag = tag->next)
            event_add_key_tag(ev, name, static_cast<const char*>(tag->data));
        g_list_free_full(tags, g_free);
    }
    event_set_property(ev, event_is_property(templ));

    qoru::GUnique<GDateTime> now(g_date_time_new_now_utc());
    event_set_timestamp(ev, now.get());
    return ev;
}

} // namespace qorud
