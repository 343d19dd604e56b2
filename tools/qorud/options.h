// The command line of qorud.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qorud {

struct Options {
    std::string listen = "ws://127.0.0.1:8080";
    std::string path = "/ws";
    std::string certFile;
    std::string keyFile;
    std::string catalogFile; // empty: the built-in catalogue
    std::string eventsFile;  // empty: none; "-": standard input
    double simulateRate = 1; // events per second; 0: none
    std::vector<std::string> functions = {"qoru:notify"};
    bool functionsOnly = false; // getSupported reports the function names alone
    bool verbose = false;       // the library's own informational lines too
    bool debug = false;         // and those of libsoup and GLib
    bool version = false;       // print the version and stop
    // Origins that browsers' pages may connect from besides the page qorud serves itself; "*"
    // lets any page connect.
    std::vector<std::string> allowedOrigins;
    bool busyLoop = false; // a default-priority source that is always ready (for the fan-out benchmark)
    // The library's limits that were given (limit_options.h), by name; the others keep the
    // library's defaults.
    std::map<std::string, uint64_t> limits;
    // Notification options; off, and no device id, unless asked for.
    bool initialState = false;
    bool eventIds = false;
    std::string deviceId;
    unsigned socketMode = 0660; // of the Unix socket, whatever the umask
    // Who may connect (access_files.h); without a password file, token file or client CA, only
    // this machine unless allowAnonymous.
    std::string passwordFile;
    std::string tokenFile;
    std::string aclFile;
    std::string clientCaFile;
    bool allowAnonymous = false;
    bool allowPlainAuth = false;
};

// Reads the command line into `options`. On a usage error returns false with `error` set.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// Whether `address` names a Unix-domain socket (a path), as the library reads it.
bool isUnixSocketAddress(const std::string& address);
// Whether `address` is a URL form that listens with TLS.
bool isSecureAddress(const std::string& address);
// Whether `address` is a URL form at all: ws://, wss://, http:// or https://.
bool isUrlAddress(const std::string& address);

} // namespace qorud
