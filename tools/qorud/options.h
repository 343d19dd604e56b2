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
    std::string configFile; // --config: the key file read before the command line; empty: none
    std::string listen = "ws://127.0.0.1:8080";
    bool ipv6Only = false; // an IPv6 listening address takes no IPv4 clients
    std::string path = "/ws";
    std::string certFile;
    std::string keyFile;
    std::string catalogFile;      // empty: the built-in catalogue
    std::string eventsFile;       // empty: none; "-": standard input
    std::string checkCatalogFile; // --check-catalog: only check this catalogue file, and stop
    double simulateRate = 0;      // events per second; 0: none (a service serves real events only)
    std::vector<std::string> functions = {"qoru:notify"};
    bool functionsOnly = false; // getSupported reports the function names alone
    bool verbose = false;       // the library's own informational lines too
    bool debug = false;         // and those of libsoup and GLib
    bool version = false;       // print the version and stop
    // Origins that browsers' pages may connect from besides the page qorud serves itself; "*"
    // lets any page connect.
    std::vector<std::string> allowedOrigins;
    // Names the device is reached by, besides its IP addresses and "localhost": a request with
    // any other Host is refused (against DNS rebinding).
    std::vector<std::string> serverNames;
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

    bool operator==(const Options&) const = default;
};

// The group of a configuration file whose keys are qorud's options.
inline constexpr const char* kConfigGroup = "qorud";

// One option as the command line and a configuration file name it.
struct OptionKey {
    std::string name; // the long option without its dashes, and the file's key
    bool takesValue;  // false: a flag (true or false in a file)
    bool repeatable;  // a file gives a ';' list
};

// Every option of qorud, in the order of --help.
std::vector<OptionKey> optionKeys();

// How parsing failed: a bad command line or configuration (exit status 2), or a configuration file
// that cannot be read (1, as for any other file qorud cannot read).
enum class OptionsFault { None, Usage, Unreadable };

// Reads `arguments` (argv, the program's name first) into `options`: first the keys of the
// --config file, if one is named, then the command line, whose options replace the file's (a
// repeatable one given on the command line replaces the file's whole list). On failure returns
// false with `error` set.
bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error,
                  OptionsFault* fault = nullptr);

// Whether `address` names a Unix-domain socket (a path), as the library reads it.
bool isUnixSocketAddress(const std::string& address);
// Whether `address` is a URL form that listens with TLS.
bool isSecureAddress(const std::string& address);

} // namespace qorud
