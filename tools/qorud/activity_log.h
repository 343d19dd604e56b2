// What qorud tells its operator: its own lines (log domain "qorud") for every connection that
// opens, subscribes, unsubscribes and closes (at most ten a second, the rest summed up), and which
// other messages are shown at all. Every line goes to standard error without ever making the
// main loop wait (log_output.h).
#pragma once

#include <qoru/qoru.h>

namespace qorud {

enum class LogDetail {
    Service, // qorud's own lines, and every warning
    Library, // the library's informational lines too (--verbose)
    All,     // libsoup's, GLib's and everyone's debug lines too (--debug)
};

// Routes every GLib message through qorud's filter from now on.
void setLogDetail(LogDetail detail);

// The daemon stops: the summary of connection lines still counted is written, and what waits for
// standard error is written out, waiting a quarter of a second at most.
void finishLog();

// The service as qorud registers it: the library's own, whose subscribe and unsubscribe actions
// also log what they did. Valid for the life of the process.
const api_service* loggedService();

// Logs the connection `key` that the library has just accepted and watches it for its close.
void logConnection(uint32_t key);

} // namespace qorud
