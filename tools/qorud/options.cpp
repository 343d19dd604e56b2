#include "options.h"

#include "glib_ptr.h"
#include "limit_options.h"
#include "listen_address.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace qorud {

namespace {

constexpr const char* kSummary =
    "Serves the device's events over WebSocket with libqoru: clients ask what is supported,\n"
    "subscribe to topics and receive every matching event as a JSON-RPC notification.\n"
    "\n"
    "ADDR is ws://HOST:PORT, wss://HOST:PORT (with --cert and --key), http:// or https://\n"
    "(the same, by their other names), or a Unix socket path starting with \"/\" or \".\".\n"
    "Port 0 lets the system choose; the real address is printed as \"listening on URL\".\n"
    "The event viewer page is served at \"/\" on the same address (http:// or https://).\n"
    "Without --password-file, --token-file or --client-ca only this machine may connect\n"
    "(loopback or the Unix socket) unless --allow-anonymous is given.\n"
    "SIGHUP reloads the --catalog file and the access files; SIGINT and SIGTERM shut down.";

// GOption's string and callback targets of one parse.
struct RawOptions {
    char* listen = nullptr;
    char* path = nullptr;
    char* cert = nullptr;
    char* key = nullptr;
    char* catalog = nullptr;
    char* events = nullptr;
    char* simulate = nullptr;
    char* functions = nullptr;
    gboolean functionsOnly = FALSE;
    gboolean verbose = FALSE;
    gboolean debug = FALSE;
    gboolean version = FALSE;
    char** allowOrigin = nullptr;
    gboolean busyLoop = FALSE;
    gboolean initialState = FALSE;
    gboolean eventIds = FALSE;
    char* deviceId = nullptr;
    char* socketMode = nullptr;
    char* passwordFile = nullptr;
    char* tokenFile = nullptr;
    char* aclFile = nullptr;
    char* clientCa = nullptr;
    gboolean allowAnonymous = FALSE;
    gboolean allowPlainAuth = FALSE;
    // One per row of limitOptions(), in its order.
    std::vector<char*> limits = std::vector<char*>(limitOptions().size(), nullptr);

    ~RawOptions()
    {
        for (char* text : {listen, path, cert, key, catalog, events, simulate, functions, deviceId, socketMode,
                           passwordFile, tokenFile, aclFile, clientCa})
            g_free(text);
        for (char* text : limits)
            g_free(text);
        g_strfreev(allowOrigin);
    }
};

void take(char* text, std::string& target)
{
    if (text)
        target = text;
}

bool readRate(const char* text, double& rate, std::string& error)
{
    char* end = nullptr;
    double value = g_ascii_strtod(text, &end);
    if (!*text || *end || !std::isfinite(value) || value < 0) {
        error = std::string("--simulate: not a number of events per second: '") + text + "'";
        return false;
    }
    rate = value;
    return true;
}

// The number that `text` writes in `base` with digits alone (no sign, no blank, not empty).
std::optional<guint64> readDigits(const char* text, unsigned base)
{
    char* end = nullptr;
    guint64 value = g_ascii_strtoull(text, &end, base);
    if (!*text || *end || !g_ascii_isdigit(*text))
        return std::nullopt;
    return value;
}

// A whole decimal number for limit option `option` (0 turns the limit off), into `limits`; an
// option not given (no text) is left out.
bool readLimit(const LimitOption& option, const char* text, std::map<std::string, uint64_t>& limits, std::string& error)
{
    if (!text)
        return true;
    std::optional<guint64> value = readDigits(text, 10);
    if (!value || *value > option.largest) {
        error = std::string("--") + option.name + ": not a whole number: '" + text + "'";
        return false;
    }
    limits[option.name] = *value;
    return true;
}

// Permission bits in octal, 1 to 0777.
bool readMode(const char* text, unsigned& mode, std::string& error)
{
    std::optional<guint64> value = readDigits(text, 8);
    if (!value || *value == 0 || *value > 0777) {
        error = std::string("--socket-mode: not permission bits in octal (1 to 0777): '") + text + "'";
        return false;
    }
    mode = unsigned(*value);
    return true;
}

// "a,b,,c" gives a, b and c; an empty text gives no name at all.
std::vector<std::string> splitNames(const char* text)
{
    std::vector<std::string> names;
    qoru::GUnique<char*> parts(g_strsplit(text, ",", -1));
    for (char** part = parts.get(); *part; ++part) {
        std::string name = g_strstrip(*part);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

// The port of a URL form address must be a number that a TCP port can be; the library would
// otherwise keep its low 16 bits, and listen somewhere nobody asked for. Every other fault of the
// address is the library's to refuse, when qorud starts it.
bool checkListenAddress(const Options& options, std::string& error)
{
    const std::string& address = options.listen;
    qoru::ParsedListenAddress parsed = qoru::parseListenAddress(address, qoru::PortReading::Exact);
    if (!options.certFile.empty() && !parsed.address.secure) {
        error = "--cert and --key are for wss:// and https:// addresses; '" + address + "' does not use TLS";
        return false;
    }
    if (parsed.fault == qoru::ListenAddressFault::BadPort) {
        error = "--listen: " + parsed.error;
        return false;
    }
    if (!options.clientCaFile.empty() && !parsed.address.secure) {
        error = "--client-ca is for wss:// and https:// addresses; '" + address + "' does not use TLS";
        return false;
    }
    return true;
}

} // namespace

bool isUnixSocketAddress(const std::string& address)
{
    return qoru::parseListenAddress(address, qoru::PortReading::Exact).address.isUnixSocket();
}

bool isSecureAddress(const std::string& address)
{
    return qoru::parseListenAddress(address, qoru::PortReading::Exact).address.secure;
}

bool isUrlAddress(const std::string& address)
{
    qoru::ParsedListenAddress parsed = qoru::parseListenAddress(address, qoru::PortReading::Exact);
    return parsed.fault != qoru::ListenAddressFault::UnknownForm && !parsed.address.isUnixSocket();
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    RawOptions raw;
    std::vector<GOptionEntry> entries = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &raw.listen, "Where to listen (default ws://127.0.0.1:8080)", "ADDR"},
        {"path", 'p', 0, G_OPTION_ARG_STRING, &raw.path, "WebSocket path (default /ws)", "PATH"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &raw.cert, "TLS certificate file (PEM) for wss:// and https://", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &raw.key, "TLS private key file (PEM)", "FILE"},
        {"catalog", 'c', 0, G_OPTION_ARG_FILENAME, &raw.catalog,
         "Topic catalogue (JSON) instead of the built-in camera", "FILE"},
        {"events", 'e', 0, G_OPTION_ARG_FILENAME, &raw.events,
         "Send the events of FILE, one JSON object a line (-: standard input)", "FILE|-"},
        {"simulate", 's', 0, G_OPTION_ARG_STRING, &raw.simulate,
         "Events per second made from the catalogue's templates (default 1, 0: none)", "RATE"},
        {"functions", 'f', 0, G_OPTION_ARG_STRING, &raw.functions,
         "Function names that getSupported reports (default qoru:notify)", "NAME,..."},
        {"functions-only", 0, 0, G_OPTION_ARG_NONE, &raw.functionsOnly,
         "Answer getSupported with the function names alone (no styles, topics or event descriptions)", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &raw.verbose, "Show the library's informational messages too", nullptr},
        {"debug", 0, 0, G_OPTION_ARG_NONE, &raw.debug, "Show every debug message, libsoup's and GLib's included",
         nullptr},
        {"allow-origin", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.allowOrigin,
         "Let pages of ORIGIN (scheme://host[:port]) connect too; \"*\": any page (repeatable)", "ORIGIN"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &raw.version, "Print the version and exit", nullptr},
        {"busy-loop", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &raw.busyLoop,
         "Keep a default-priority source always ready on the main loop, as a busy host would (benchmarks)", nullptr},
        {"initial-state", 0, 0, G_OPTION_ARG_NONE, &raw.initialState,
         "After a subscribe, send the current state of every property instance it matches (property INIT)", nullptr},
        {"event-ids", 0, 0, G_OPTION_ARG_NONE, &raw.eventIds,
         "Give every notification made from an event its eventId (EPOCH-SEQ, the same on every connection)", nullptr},
        {"device-id", 0, 0, G_OPTION_ARG_STRING, &raw.deviceId, "The deviceId of every notification made from an event",
         "ID"},
        {"socket-mode", 0, 0, G_OPTION_ARG_STRING, &raw.socketMode,
         "Permission bits of the Unix socket, whatever the umask (default 0660)", "MODE"},
        // Who may connect, and what each may do.
        {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.passwordFile,
         "Users and their crypt(3) hashes, lines of user:hash (mkpasswd, openssl passwd -6); reloaded on SIGHUP",
         "FILE"},
        {"token-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.tokenFile,
         "Bearer tokens, lines of user:token (16 characters at least); reloaded on SIGHUP", "FILE"},
        {"acl-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.aclFile,
         "Rights as Mosquitto's acl_file: user NAME, read TOPIC, notify FUNCTION, user * (default: all rights for "
         "users who logged in); reloaded on SIGHUP",
         "FILE"},
        {"client-ca", 0, 0, G_OPTION_ARG_FILENAME, &raw.clientCa,
         "CA certificates (PEM) that verify client certificates on wss://; the certificate's CN is the user", "FILE"},
        {"allow-anonymous", 0, 0, G_OPTION_ARG_NONE, &raw.allowAnonymous,
         "Let clients without credentials connect, also on an address other than loopback", nullptr},
        {"allow-plain-auth", 0, 0, G_OPTION_ARG_NONE, &raw.allowPlainAuth,
         "Take passwords and tokens over plain ws:// from other machines (they cross the network in the clear)",
         nullptr},
    };
    std::span<const LimitOption> limits = limitOptions();
    for (size_t i = 0; i < limits.size(); ++i)
        entries.push_back(
            {limits[i].name, 0, 0, G_OPTION_ARG_STRING, &raw.limits[i], limits[i].help, limits[i].argName});
    entries.push_back({});

    qoru::GUnique<GOptionContext> context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
    qoru::GUniqueOut<GError> parseError;
    if (!g_option_context_parse(context.get(), &argc, &argv, &parseError.out())) {
        error = parseError->message;
        return false;
    }
    if (argc > 1) {
        error = std::string("unexpected argument '") + argv[1] + "'";
        return false;
    }

    take(raw.listen, options.listen);
    take(raw.path, options.path);
    take(raw.cert, options.certFile);
    take(raw.key, options.keyFile);
    take(raw.catalog, options.catalogFile);
    take(raw.events, options.eventsFile);
    if (raw.simulate && !readRate(raw.simulate, options.simulateRate, error))
        return false;
    if (raw.functions)
        options.functions = splitNames(raw.functions);
    options.functionsOnly = raw.functionsOnly;
    options.verbose = raw.verbose || raw.debug;
    options.debug = raw.debug;
    options.version = raw.version;
    for (char** origin = raw.allowOrigin; origin && *origin; ++origin)
        options.allowedOrigins.push_back(*origin);
    if (options.version)
        return true;
    options.busyLoop = raw.busyLoop;
    options.initialState = raw.initialState;
    options.eventIds = raw.eventIds;
    take(raw.deviceId, options.deviceId);
    for (size_t i = 0; i < limits.size(); ++i) {
        if (!readLimit(limits[i], raw.limits[i], options.limits, error))
            return false;
    }
    if (raw.socketMode && !readMode(raw.socketMode, options.socketMode, error))
        return false;
    take(raw.passwordFile, options.passwordFile);
    take(raw.tokenFile, options.tokenFile);
    take(raw.aclFile, options.aclFile);
    take(raw.clientCa, options.clientCaFile);
    options.allowAnonymous = raw.allowAnonymous;
    options.allowPlainAuth = raw.allowPlainAuth;

    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    if (options.path.empty() || options.path[0] != '/') {
        error = "--path: must start with \"/\"";
        return false;
    }
    if (options.path == "/") {
        error = "--path: \"/\" is the event viewer page's; choose another path";
        return false;
    }
    return checkListenAddress(options, error);
}

} // namespace qorud
