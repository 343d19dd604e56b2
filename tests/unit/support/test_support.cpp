/*
 * Runs the GLib main loop until a condition holds, records log lines, and makes throwaway
 * directories and TLS certificates. Waiting and draining both iterate the default main context, so
 * callbacks attached there run inside these calls. The log capture guards its list with a mutex,
 * because GLib calls the handler on whichever thread logs. Certificate files are written into a
 * temporary directory and go when it does, so the directory has to outlive their use.
 */
#include "test_support.h"

#include <gio/gio.h>

#include <cstdlib>
#include <stdexcept>

namespace qoru::test {

namespace {

gboolean onWakeup(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

bool runUntil(const std::function<bool()>& predicate, int timeoutMs)
{
    // Monotonic time is in microseconds: 5000 ms becomes 5,000,000. The cast comes before the
    // multiplication, since an int product would overflow beyond about 2,147,483 ms.
    gint64 deadline = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    while (!predicate()) {
        if (g_get_monotonic_time() >= deadline)
            return predicate();
        // Block in the main loop, but wake up soon to look at the predicate and the deadline:
        // events may come from other threads that do not wake this context.
        bool woken = false;
        guint id = g_timeout_add(5, onWakeup, &woken);
        while (!woken && !predicate())
            g_main_context_iteration(nullptr, TRUE);
        // A fired timer has already removed itself by returning G_SOURCE_REMOVE. One still pending
        // must go now, as it holds the address of the local `woken`.
        if (!woken)
            g_source_remove(id);
    }
    return true;
}

void drainMainContext()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

LogCapture::LogCapture()
{
    m_handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                  &LogCapture::onLog, this);
}

LogCapture::~LogCapture()
{
    g_log_remove_handler(nullptr, m_handler);
}

void LogCapture::onLog(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self)
{
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->m_mutex);
    // Strips the fatal and recursion bits, so an error logged as G_LOG_LEVEL_ERROR |
    // G_LOG_FLAG_FATAL is stored as plain G_LOG_LEVEL_ERROR and count() can compare levels with
    // ==.
    capture->m_lines.push_back({GLogLevelFlags(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

int LogCapture::count(const std::string& message, GLogLevelFlags level) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines) {
        if (line.message == message && (level == 0 || line.level == level))
            ++n;
    }
    return n;
}

int LogCapture::countContaining(const std::string& fragment) const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& line : m_lines) {
        if (line.message.find(fragment) != std::string::npos)
            ++n;
    }
    return n;
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so a caller can walk it while other threads go on logging.
    return m_lines;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

TempDir::TempDir()
{
    GError* error = nullptr;
    char* path = g_dir_make_tmp("qoru-test-XXXXXX", &error);
    if (!path) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot make a temporary directory: " + message);
    }
    m_path = path;
    g_free(path);
}

TempDir::~TempDir()
{
    // No shell is involved, so the path reaches rm as one argument whatever characters it holds.
    // The outcome is ignored: a failed removal goes unreported.
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"), const_cast<gchar*>(m_path.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TestCertificate makeCertificate(const TempDir& dir, const std::string& name)
{
    TestCertificate cert{dir.file(name + ".crt"), dir.file(name + ".key")};
    std::string keyArg = cert.keyFile, certArg = cert.certFile;
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase. The subjectAltName
    // entries let clients match the certificate by IP address as well as by localhost.
    const gchar* argv[] = {"openssl",
                           "req",
                           "-x509",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:prime256v1",
                           "-nodes",
                           "-days",
                           "2",
                           "-subj",
                           "/CN=127.0.0.1",
                           "-addext",
                           "subjectAltName=IP:127.0.0.1,DNS:localhost",
                           "-keyout",
                           keyArg.c_str(),
                           "-out",
                           certArg.c_str(),
                           nullptr};
    gint status = 0;
    GError* error = nullptr;
    // A true return only means that openssl ran; its exit status needs the second check. That
    // check passes no error pointer, so `error` stays null when openssl itself fails.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, &error)
        || !g_spawn_check_wait_status(status, nullptr)) {
        if (error)
            g_error_free(error);
        throw std::runtime_error("openssl could not make a test certificate");
    }
    return cert;
}

std::string readFile(const std::string& path)
{
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return {};
    // Built from the length, so NUL bytes in the file are kept.
    std::string text(contents, length);
    g_free(contents);
    return text;
}

} // namespace qoru::test
