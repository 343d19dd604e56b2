#include "limit_log.h"

#include <algorithm>
#include <vector>

namespace {

constexpr const char* kPrefix = "";
constexpr const char* kOtherKind = "other";

std::string withDetail(const char* text, std::string_view detail)
{
    std::string line = text ? text : "";
    if (size_t at = line.find("{}"); at != std::string::npos)
        line.replace(at, 2, detail);
    return line;
}

void writeLine(const qoru::limits::Subject& subject, const std::string& what)
{
    if (subject.key)
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%sConnection %u (%s): %s", kPrefix, subject.key, subject.peer.c_str(),
              what.c_str());
    else
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%sConnection from %s: %s", kPrefix, subject.peer.c_str(), what.c_str());
}

void writeSummary(const std::string& summary)
{
    if (!summary.empty())
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s%s", kPrefix, summary.c_str());
}

// "max-filter-alternatives acted 14 more times in the last 10 s"
std::string repeatedText(qoru::limits::Limit limit, unsigned held)
{
    return std::string(qoru::limits::limitRow(limit).name) + " acted " + std::to_string(held)
        + " more times in the last " + std::to_string(qoru::limits::kRepeatWindowSeconds) + " s";
}

// Whether the timer whose callback is running is still the one `timer` names: a timer taken off
// from another thread while its callback was starting must not act.
bool isCurrentTimer(guint timer)
{
    GSource* current = g_main_current_source();
    return timer && current && g_source_get_id(current) == timer;
}

} // namespace

namespace qoru::limits {

LimitLog::~LimitLog()
{
    if (m_summaryTimer)
        g_source_remove(m_summaryTimer);
    if (m_repeatTimer)
        g_source_remove(m_repeatTimer);
}

void LimitLog::limitActed(Limit limit, const Subject& subject, std::string_view detail)
{
    const LimitRow& row = limitRow(limit);
    if (row.repeats && subject.key) {
        std::string expired;
        {
            std::lock_guard lock(m_mutex);
            int64_t now = g_get_monotonic_time();
            Repeat& repeat = m_repeats[{limit, subject.key}];
            if (repeat.windowEnd && now < repeat.windowEnd) {
                ++repeat.held;
                return;
            }
            if (repeat.held)
                expired = std::to_string(repeat.held);
            repeat = Repeat{now + m_repeatWindow, 0, subject.peer};
            armRepeatTimer();
        }
        // A window that ended before its timer ran is summed up before the line that opens the next.
        if (!expired.empty())
            write(row.name, subject, expired);
    }
    write(row.name, subject, withDetail(row.logText, detail));
}

void LimitLog::connectionLine(const Subject& subject, std::string_view what)
{
    write(kOtherKind, subject, std::string(what));
}

void LimitLog::flush()
{
    std::string summary;
    std::vector<Line> repeats;
    {
        std::lock_guard lock(m_mutex);
        summary = takeSummary();
        repeats = takeRepeats(true);
        m_windowEnd = 0;
        m_lines = 0;
        if (m_summaryTimer)
            g_source_remove(std::exchange(m_summaryTimer, 0));
        if (m_repeatTimer)
            g_source_remove(std::exchange(m_repeatTimer, 0));
    }
    writeSummary(summary);
    for (const Line& line : repeats)
        writeLine(line.subject, line.what);
}

void LimitLog::write(Kind kind, const Subject& subject, const std::string& what)
{
    std::string summary;
    bool admitted;
    {
        std::lock_guard lock(m_mutex);
        admitted = admit(kind, summary);
    }
    writeSummary(summary);
    if (admitted)
        writeLine(subject, what);
}

bool LimitLog::admit(Kind kind, std::string& summary)
{
    int64_t now = g_get_monotonic_time();
    if (m_windowEnd && now >= m_windowEnd) {
        // The window ended before its timer ran: its summary comes before this line.
        summary = takeSummary();
        if (m_summaryTimer)
            g_source_remove(std::exchange(m_summaryTimer, 0));
        m_windowEnd = 0;
    }
    if (!m_windowEnd) {
        m_windowEnd = now + kWindowMicroseconds;
        m_lines = 0;
    }
    if (m_lines < kLinesPerWindow) {
        ++m_lines;
        return true;
    }
    ++m_held[kind];
    ++m_heldTotal;
    armSummaryTimer();
    return false;
}

std::string LimitLog::takeSummary()
{
    if (!m_heldTotal)
        return {};
    std::string summary = std::to_string(m_heldTotal) + " more connections were refused or closed in the last second (";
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

std::vector<LimitLog::Line> LimitLog::takeRepeats(bool all)
{
    int64_t now = g_get_monotonic_time();
    std::vector<Line> lines;
    for (auto it = m_repeats.begin(); it != m_repeats.end();) {
        const auto& [id, repeat] = *it;
        if (!all && now < repeat.windowEnd) {
            ++it;
            continue;
        }
        if (repeat.held)
            lines.push_back({id.first, Subject{id.second, repeat.peer}, repeatedText(id.first, repeat.held)});
        it = m_repeats.erase(it);
    }
    return lines;
}

void LimitLog::armSummaryTimer()
{
    if (m_summaryTimer)
        return;
    int64_t left = std::max<int64_t>(m_windowEnd - g_get_monotonic_time(), 0);
    m_summaryTimer = g_timeout_add(guint(left / 1000 + 1), on_summary_due, this);
}

void LimitLog::armRepeatTimer()
{
    if (m_repeatTimer || m_repeats.empty())
        return;
    int64_t first = m_repeats.begin()->second.windowEnd;
    for (const auto& [id, repeat] : m_repeats)
        first = std::min(first, repeat.windowEnd);
    int64_t left = std::max<int64_t>(first - g_get_monotonic_time(), 0);
    m_repeatTimer = g_timeout_add(guint(left / 1000 + 1), on_repeats_due, this);
}

gboolean LimitLog::on_summary_due(gpointer data)
{
    auto* self = static_cast<LimitLog*>(data);
    std::string summary;
    {
        std::lock_guard lock(self->m_mutex);
        if (!isCurrentTimer(self->m_summaryTimer))
            return G_SOURCE_REMOVE;
        self->m_summaryTimer = 0;
        summary = self->takeSummary();
        self->m_windowEnd = 0;
        self->m_lines = 0;
    }
    writeSummary(summary);
    return G_SOURCE_REMOVE;
}

gboolean LimitLog::on_repeats_due(gpointer data)
{
    auto* self = static_cast<LimitLog*>(data);
    std::vector<Line> lines;
    {
        std::lock_guard lock(self->m_mutex);
        if (!isCurrentTimer(self->m_repeatTimer))
            return G_SOURCE_REMOVE;
        self->m_repeatTimer = 0;
        lines = self->takeRepeats(false);
        self->armRepeatTimer();
    }
    for (const Line& line : lines)
        self->write(limitRow(line.limit).name, line.subject, line.what);
    return G_SOURCE_REMOVE;
}

std::string limitText(Limit limit, std::string_view detail)
{
    return withDetail(limitRow(limit).logText, detail);
}

LimitLog& limitLog()
{
    // Never destroyed: a connection may be logged after the server has stopped.
    static LimitLog* log = new LimitLog;
    return *log;
}

} // namespace qoru::limits
