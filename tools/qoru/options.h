// The command line of qoru.
#pragma once

#include "output.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qorucli {

enum class Command { Supported, Subscribe, Notify };

struct Options {
    Command command = Command::Supported;
    std::string url;                    // ws://, wss:// or unix:SOCKET:PATH
    std::string notifyParams;           // notify: the request's params, one JSON object
    bool notifyFromInput = false;       // notify: the params come from standard input, one a line
    std::vector<std::string> topics;    // subscribe
    std::vector<std::string> filters;   // subscribe: NotificationInfo objects as JSON
    std::vector<std::string> functions; // subscribe
    int count = 0;                      // subscribe: stop after this many notifications; 0: never
    bool verbose = false;               // -v: the topic before each notification, the subscription id
    Format format;                      // subscribe: one line per notification; empty: the params
    bool checkTopics = false;           // subscribe: warn of topics that the catalogue does not declare
    std::string user;                   // empty: no HTTP authentication
    std::string password;               // from --password-file or QORU_PASSWORD, never from argv
    std::string token;                  // --token: a bearer token from --password-file or QORU_TOKEN
    std::string certFile;               // --cert: a client certificate for wss://
    std::string keyFile;                // --key: its private key (empty: in the certificate's file)
    std::string caFile;                 // empty: the system's CA bundle
    bool insecure = false;              // no certificate checking at all
    uint32_t idleTimeoutMs = 0;         // -W, in milliseconds (supported and notify: 10 s unless given); 0: none
    uint32_t reconnectDelay = 0;        // seconds; 0: no reconnection
    bool showVersion = false;           // --version: print the version, do nothing else
    // subscribe: catching up after a reconnect or a restart of qoru
    std::string resumeFile; // keeps the id of the last event handled; empty: kept in memory only
    int initialState = -1;  // ask for the kept states: 1 yes, 0 no, -1 as the service decides
};

// How qoru ends; --help and the README list them.
inline constexpr int kExitOk = 0;          // done, also when the reader of the output went away
inline constexpr int kExitFailed = 1;      // no connection, a refused request, a write error
inline constexpr int kExitUsage = 2;       // a bad command line
inline constexpr int kExitIdleTimeout = 3; // no message for --idle-timeout seconds

// Reads the command line into `options`. On a usage error returns false with `error` set.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

} // namespace qorucli
