#include "limits_log.h"

#include <glib.h>

#include <mutex>

namespace {

constexpr const char* kPrefix = "";
// More cut-offs than this in one second are summed up instead of logged one by one.
constexpr unsigned kLinesPerSecond = 10;

std::mutex logMutex;
int64_t windowStart = 0;
unsigned linesInWindow = 0;
unsigned suppressed = 0;

} // namespace

namespace qoru {

// Whether one more line fits in this second; logs first how many the last second held back.
static bool admitLine()
{
    int64_t now = g_get_monotonic_time() / G_USEC_PER_SEC;
    unsigned summary = 0;
    bool admitted = false;
    {
        std::lock_guard lock(logMutex);
        if (now != windowStart) {
            summary = suppressed;
            suppressed = 0;
            linesInWindow = 0;
            windowStart = now;
        }
        if (linesInWindow < kLinesPerSecond) {
            ++linesInWindow;
            admitted = true;
        } else {
            ++suppressed;
        }
    }
    if (summary)
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s%u more connections were cut off in the last second", kPrefix, summary);
    return admitted;
}

void logCutOff(uint32_t key, const std::string& peer, const char* what)
{
    if (admitLine())
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%sConnection %u (%s): %s", kPrefix, key, peer.c_str(), what);
}

void logRefused(const std::string& peer, const char* what)
{
    if (admitLine())
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%sUpgrade request from %s: %s", kPrefix, peer.c_str(), what);
}

} // namespace qoru
