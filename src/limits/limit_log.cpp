#include "limit_log.h"

#include "metrics.h"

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

// "Connection KEY (PEER): WHAT", or "Connection from PEER: WHAT" before it has a key.
std::string lineText(const qoru::limits::Subject& subject, const std::string& what)
{
    if (subject.key)
        return "Connection " + std::to_string(subject.key) + " (" + subject.peer + "): " + what;
    return "Connection from " + subject.peer + ": " + what;
}

void writeMessage(const std::string& line)
{
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s%s", kPrefix, line.c_str());
}

void writeLine(const qoru::limits::Subject& subject, const std::string& what)
{
    writeMessage(lineText(subject, what));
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

LimitLog::LimitLog(int64_t repeatWindowMicroseconds)
    : m_repeatWindow(repeatWindowMicroseconds)
    , m_burst(writeMessage, "connections were refused or closed")
{
}

LimitLog::~LimitLog()
{
    if (m_repeatTimer)
        g_source_remove(m_repeatTimer);
}

void LimitLog::limitActed(Limit limit, const Subject& subject, std::string_view detail)
{
    const LimitRow& row = limitRow(limit);
    // Counted whether or not the line is written: the rate limit is the log's, not the count's.
    metrics::add(metrics::counters().limitActions[size_t(limit)]);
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
    m_burst.flush();
    std::vector<Line> repeats;
    {
        std::lock_guard lock(m_mutex);
        repeats = takeRepeats(true);
        if (m_repeatTimer)
            g_source_remove(std::exchange(m_repeatTimer, 0));
    }
    for (const Line& line : repeats)
        writeLine(line.subject, line.what);
}

void LimitLog::write(Kind kind, const Subject& subject, const std::string& what)
{
    m_burst.write(kind, lineText(subject, what));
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
