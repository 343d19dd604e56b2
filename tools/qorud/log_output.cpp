#include "log_output.h"

#include "glib_ptr.h"

#include <glib-unix.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorud {

namespace {

// The buffer is written out from this far in once the sent part has grown past it, so that the
// front of a large buffer is not moved for every small write.
constexpr size_t kCompactBytes = 16 * 1024;

std::string droppedText(uint64_t count)
{
    return "qorud: " + std::to_string(count) + " log lines dropped: standard error was full\n";
}

} // namespace

LogOutput::LogOutput(int fd, size_t capacity)
    : m_capacity(capacity)
    , m_fd(fd)
{
    struct stat status = {};
    if (fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        m_kind = Kind::File;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        m_kind = Kind::Socket;
        return;
    }
    // A pipe or a terminal: a description of our own, so that making it non-blocking does not
    // change the one that qorud shares with whoever started it (a shell would see its terminal
    // turn non-blocking).
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    m_ownFd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_ownFd >= 0) {
        m_fd = m_ownFd;
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        m_restoreFlags = flags;
}

LogOutput::~LogOutput()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_watch)
            g_source_remove(std::exchange(m_watch, 0));
    }
    if (m_ownFd >= 0)
        close(m_ownFd);
    if (m_restoreFlags >= 0)
        fcntl(m_fd, F_SETFL, m_restoreFlags);
}

void LogOutput::write(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    if (m_broken)
        return;
    if (m_dropping) {
        // The line that says how many were dropped comes before anything else that follows.
        noteDropped();
        if (m_dropping) {
            ++m_dropped;
            return;
        }
    }
    if (m_sent == m_buffer.size()) {
        gssize taken = writeSome(line);
        if (taken < 0 || size_t(taken) == line.size())
            return;
        // The rest of a line that was written in part must follow, room or not.
        m_buffer.append(line.substr(size_t(taken)));
        armWatch();
        return;
    }
    if (m_buffer.size() - m_sent + line.size() > m_capacity) {
        m_dropping = true;
        ++m_dropped;
        return;
    }
    m_buffer.append(line);
}

bool LogOutput::flush(int timeoutMs)
{
    int64_t deadline = g_get_monotonic_time() + int64_t(timeoutMs) * 1000;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            drain();
            noteDropped();
            drain();
            if (m_broken || (m_sent == m_buffer.size() && !m_dropping))
                return !m_broken;
        }
        int64_t left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return false;
        pollfd waiting = {m_fd, POLLOUT, 0};
        poll(&waiting, 1, int(left / 1000) + 1);
    }
}

uint64_t LogOutput::droppedNow()
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

gssize LogOutput::writeSome(std::string_view data)
{
    size_t total = 0;
    while (total < data.size()) {
        ssize_t n = m_kind == Kind::Socket
            ? send(m_fd, data.data() + total, data.size() - total, MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::write(m_fd, data.data() + total, data.size() - total);
        if (n > 0) {
            total += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // Nobody reads any more (or the file cannot grow): nothing more is written or kept.
        m_broken = true;
        m_buffer.clear();
        m_sent = 0;
        return -1;
    }
    return gssize(total);
}

void LogOutput::drain()
{
    if (m_sent < m_buffer.size()) {
        gssize taken = writeSome(std::string_view(m_buffer).substr(m_sent));
        if (taken < 0)
            return;
        m_sent += size_t(taken);
    }
    if (m_sent == m_buffer.size()) {
        m_buffer.clear();
        m_sent = 0;
    } else if (m_sent > kCompactBytes) {
        m_buffer.erase(0, m_sent);
        m_sent = 0;
    }
}

void LogOutput::noteDropped()
{
    if (!m_dropping || m_buffer.size() - m_sent > m_capacity / 2)
        return;
    m_dropping = false;
    m_buffer.append(droppedText(std::exchange(m_dropped, 0)));
    armWatch();
}

void LogOutput::armWatch()
{
    if (m_watch || m_broken || m_kind == Kind::File)
        return;
    m_watch = g_unix_fd_add(m_fd, G_IO_OUT, on_writable, this);
}

gboolean LogOutput::on_writable(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<LogOutput*>(data);
    std::lock_guard lock(self->m_mutex);
    // A watch taken off from another thread while this call was starting must not act.
    GSource* current = g_main_current_source();
    if (!current || g_source_get_id(current) != self->m_watch)
        return G_SOURCE_REMOVE;
    self->drain();
    self->noteDropped();
    self->drain();
    if (self->m_broken || self->m_sent == self->m_buffer.size()) {
        self->m_watch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

LogOutput& logOutput()
{
    // Never destroyed: a line may come from another thread while the process exits.
    static LogOutput* output = new LogOutput(STDERR_FILENO);
    return *output;
}

namespace {

struct LevelStyle {
    GLogLevelFlags level;
    const char* name;
    const char* colour; // ANSI, as GLib's own writer colours the level
    char priority;      // syslog's, as GLib's journal writer gives it
};

constexpr LevelStyle kLevels[] = {
    {G_LOG_LEVEL_ERROR, "ERROR", "\033[1;31m", '3'},     {G_LOG_LEVEL_CRITICAL, "CRITICAL", "\033[1;35m", '4'},
    {G_LOG_LEVEL_WARNING, "WARNING", "\033[1;33m", '4'}, {G_LOG_LEVEL_MESSAGE, "MESSAGE", "\033[1;32m", '5'},
    {G_LOG_LEVEL_INFO, "INFO", "\033[1;32m", '6'},       {G_LOG_LEVEL_DEBUG, "DEBUG", "\033[1;32m", '7'},
};

const LevelStyle& levelStyle(GLogLevelFlags level)
{
    for (const LevelStyle& style : kLevels) {
        if (level & style.level)
            return style;
    }
    return kLevels[G_N_ELEMENTS(kLevels) - 1];
}

} // namespace

std::string formatLogLine(GLogLevelFlags level, const char* domain, std::string_view message, GDateTime* time,
                          LogLineStyle style)
{
    const LevelStyle& levelText = levelStyle(level);
    std::string line;
    if (style.journal) {
        line = std::string("<") + levelText.priority + ">";
    } else {
        qoru::GUnique<char> seconds(g_date_time_format(time, "%Y-%m-%dT%H:%M:%S"));
        qoru::GUnique<char> zone(g_date_time_format(time, "%:z"));
        char milliseconds[8];
        g_snprintf(milliseconds, sizeof milliseconds, ".%03d", g_date_time_get_microsecond(time) / 1000);
        line = std::string(seconds.get()) + milliseconds + zone.get() + " ";
    }
    line += domain && *domain ? domain : "qoru";
    line += " ";
    if (style.colour)
        line += std::string(levelText.colour) + levelText.name + "\033[0m";
    else
        line += levelText.name;
    line += ": ";
    line += message;
    line += '\n';
    return line;
}

} // namespace qorud
