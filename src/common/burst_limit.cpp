/*
 * Admits or counts lines under one mutex and hands them to the writer after releasing it. A window
 * closes in one of three ways: a late write(), flush() or the timer callback. Each of them takes
 * the held counts through takeSummary(), which clears them, so a summary goes out once. The timer
 * exists only while lines are held; a window that held nothing stays open until the next write()
 * or flush().
 */
#include "burst_limit.h"

#include <algorithm>
#include <utility>

namespace qoru {

BurstLimit::BurstLimit(Writer writer, std::string what, int64_t windowMicroseconds, Clock clock)
    : m_writer(std::move(writer))
    , m_what(std::move(what))
    , m_window(windowMicroseconds)
    , m_clock(clock)
{
}

BurstLimit::~BurstLimit()
{
    if (m_timer)
        g_source_remove(m_timer);
}

void BurstLimit::write(const char* kind, const std::string& line)
{
    std::string summary;
    bool admitted = false;
    {
        std::lock_guard lock(m_mutex);
        int64_t now = m_clock();
        if (m_windowEnd && now >= m_windowEnd) {
            // The window ended before its timer ran: its summary comes before this line.
            summary = takeSummary();
            if (m_timer)
                g_source_remove(std::exchange(m_timer, 0));
            m_windowEnd = 0;
        }
        if (!m_windowEnd) {
            m_windowEnd = now + m_window;
            m_lines = 0;
        }
        if (m_lines < kLinesPerWindow) {
            ++m_lines;
            admitted = true;
        } else {
            ++m_held[kind];
            ++m_heldTotal;
            if (!m_timer) {
                int64_t left = std::max<int64_t>(m_windowEnd - now, 0);
                // Whole milliseconds plus one keep the timer from firing before the window ends:
                // 599500 microseconds left give 600 ms. The id is stored under the lock, so
                // on_window_end() cannot compare against it too early.
                m_timer = g_timeout_add(guint(left / 1000 + 1), on_window_end, this);
            }
        }
    }
    // Outside the lock, as the mutex is not recursive and a writer that logs through this object
    // would deadlock.
    if (!summary.empty())
        m_writer(summary);
    if (admitted)
        m_writer(line);
}

void BurstLimit::flush()
{
    std::string summary;
    {
        std::lock_guard lock(m_mutex);
        summary = takeSummary();
        m_windowEnd = 0;
        m_lines = 0;
        if (m_timer)
            g_source_remove(std::exchange(m_timer, 0));
    }
    if (!summary.empty())
        m_writer(summary);
}

// "15 more connection lines in the last second (closed 5, opened 5, subscribed 5)". Under the lock.
std::string BurstLimit::takeSummary()
{
    // An empty result tells the callers to write nothing.
    if (!m_heldTotal)
        return {};
    std::string summary = std::to_string(m_heldTotal) + " more " + m_what + " in the last second (";
    bool first = true;
    for (const auto& [kind, count] : m_held) {
        summary += (first ? "" : ", ") + kind + " " + std::to_string(count);
        first = false;
    }
    summary += ")";
    m_held.clear();
    m_heldTotal = 0;
    return summary;
}

gboolean BurstLimit::on_window_end(gpointer data)
{
    auto* self = static_cast<BurstLimit*>(data);
    std::string summary;
    {
        std::lock_guard lock(self->m_mutex);
        // A timer taken off from another thread while this call was starting must not act.
        GSource* current = g_main_current_source();
        if (!current || g_source_get_id(current) != self->m_timer)
            return G_SOURCE_REMOVE;
        // Returning G_SOURCE_REMOVE destroys this source, so its id must not stay behind for a
        // later g_source_remove().
        self->m_timer = 0;
        summary = self->takeSummary();
        self->m_windowEnd = 0;
        self->m_lines = 0;
    }
    if (!summary.empty())
        self->m_writer(summary);
    return G_SOURCE_REMOVE;
}

} // namespace qoru
