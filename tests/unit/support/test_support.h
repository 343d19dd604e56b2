// Shared pieces of the unit tests: waiting on the real main loop, capturing GLib log lines,
// temporary directories and TLS certificates made at test time.
#pragma once

#include <glib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qoru::test {

// Iterates the default main context until `predicate` holds or `timeoutMs` has passed; returns
// whether it held. Never sleeps a fixed time: it blocks in the main loop, woken at least every
// few milliseconds to test the predicate again.
bool runUntil(const std::function<bool()>& predicate, int timeoutMs = 5000);

// Runs the default main context for whatever is ready now (no waiting).
void drainMainContext();

// Captures every g_log message of the default (NULL) domain while it lives; thread-safe.
// Messages still go nowhere else, so tests stay quiet.
class LogCapture {
public:
    struct Line {
        GLogLevelFlags level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Number of lines whose message is exactly `message` (at `level`, when given).
    int count(const std::string& message, GLogLevelFlags level = GLogLevelFlags(0)) const;
    // Number of lines containing `fragment`.
    int countContaining(const std::string& fragment) const;
    std::vector<Line> lines() const;
    void clear();

private:
    static void onLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self);

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    guint m_handler = 0;
    GLogFunc m_previousDefault = nullptr;
    gpointer m_previousDefaultData = nullptr;
};

// A directory that is removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl in `dir`.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};
TestCertificate makeCertificate(const TempDir& dir, const std::string& name = "server");

// Reads a whole file ("" when it cannot be read).
std::string readFile(const std::string& path);

} // namespace qoru::test
