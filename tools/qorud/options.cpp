#include "options.h"

#include "glib_ptr.h"
#include "listen_address.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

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
    "SIGHUP reloads the --catalog file; SIGINT and SIGTERM shut down.";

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
    char* maxSendBacklog = nullptr;
    char* maxMessageSize = nullptr;
    char* keepaliveInterval = nullptr;
    char* maxFilterAlternatives = nullptr;
    gboolean initialState = FALSE;
    gboolean eventIds = FALSE;
    char* deviceId = nullptr;
    char* maxStateInstances = nullptr;
    char* maxConnections = nullptr;
    char* handshakeTimeout = nullptr;
    char* socketMode = nullptr;

    ~RawOptions()
    {
        for (char* text : {listen, path, cert, key, catalog, events, simulate, functions, maxSendBacklog, maxMessageSize,
                           keepaliveInterval, maxFilterAlternatives, deviceId, maxStateInstances, maxConnections,
                           handshakeTimeout, socketMode})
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

// A whole decimal number for option `name` (0 turns the limit off); an option not given (no
// text) leaves `target` unset.
template <typename T> bool readCount(const char* name, const char* text, std::optional<T>& target, std::string& error)
{
    if (!text)
        return true;
    std::optional<guint64> value = readDigits(text, 10);
    if (!value || *value > guint64(std::numeric_limits<T>::max())) {
        error = std::string(name) + ": not a whole number: '" + text + "'";
        return false;
    }
    target = T(*value);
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
    const GOptionEntry entries[] = {
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &raw.listen, "Where to listen (default ws://127.0.0.1:8080)", "ADDR"},
        {"path", 'p', 0, G_OPTION_ARG_STRING, &raw.path, "WebSocket path (default /ws)", "PATH"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &raw.cert, "TLS certificate file (PEM) for wss:// and https://", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &raw.key, "TLS private key file (PEM)", "FILE"},
        {"catalog", 'c', 0, G_OPTION_ARG_FILENAME, &raw.catalog, "Topic catalogue (JSON) instead of the built-in camera",
         "FILE"},
        {"events", 'e', 0, G_OPTION_ARG_FILENAME, &raw.events, "Send the events of FILE, one JSON object a line (-: standard input)",
         "FILE|-"},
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
        {"max-send-backlog", 0, 0, G_OPTION_ARG_STRING, &raw.maxSendBacklog,
         "Bytes that may wait to be sent to one client before it is closed (default 1048576, 0: no limit)", "BYTES"},
        {"max-message-size", 0, 0, G_OPTION_ARG_STRING, &raw.maxMessageSize,
         "Bytes of one incoming message before the client is closed (default 1048576, 0: no limit)", "BYTES"},
        {"keepalive-interval", 0, 0, G_OPTION_ARG_STRING, &raw.keepaliveInterval,
         "Seconds between pings; a client that answers none within one more is closed (default 30, 0: none)",
         "SECONDS"},
        {"max-filter-alternatives", 0, 0, G_OPTION_ARG_STRING, &raw.maxFilterAlternatives,
         "Alternatives that the values of one subscribe filter may make before it is refused (default 32, 0: no limit)",
         "COUNT"},
        {"initial-state", 0, 0, G_OPTION_ARG_NONE, &raw.initialState,
         "After a subscribe, send the current state of every property instance it matches (property INIT)", nullptr},
        {"event-ids", 0, 0, G_OPTION_ARG_NONE, &raw.eventIds,
         "Give every notification made from an event its eventId (EPOCH-SEQ, the same on every connection)", nullptr},
        {"device-id", 0, 0, G_OPTION_ARG_STRING, &raw.deviceId, "The deviceId of every notification made from an event",
         "ID"},
        {"max-state-instances", 0, 0, G_OPTION_ARG_STRING, &raw.maxStateInstances,
         "Property instances kept for --initial-state; past it the one changed longest ago is dropped (default 10000, 0: no limit)",
         "COUNT"},
        {"max-connections", 0, 0, G_OPTION_ARG_STRING, &raw.maxConnections,
         "Connections open at once; past it a new one is refused (default: from the descriptor limit, 0: no limit)", "N"},
        {"handshake-timeout", 0, 0, G_OPTION_ARG_STRING, &raw.handshakeTimeout,
         "Seconds for the TLS handshake and the upgrade request of a new connection (default 10, 0: none)", "SECONDS"},
        {"socket-mode", 0, 0, G_OPTION_ARG_STRING, &raw.socketMode,
         "Permission bits of the Unix socket, whatever the umask (default 0660)", "MODE"},
        {},
    };

    qoru::GUnique<GOptionContext> context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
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
    if (!readCount("--max-send-backlog", raw.maxSendBacklog, options.maxSendBacklog, error)
        || !readCount("--max-message-size", raw.maxMessageSize, options.maxMessageSize, error)
        || !readCount("--keepalive-interval", raw.keepaliveInterval, options.keepaliveInterval, error)
        || !readCount("--max-filter-alternatives", raw.maxFilterAlternatives, options.maxFilterAlternatives, error)
        || !readCount("--max-state-instances", raw.maxStateInstances, options.maxStateInstances, error)
        || !readCount("--max-connections", raw.maxConnections, options.maxConnections, error)
        || !readCount("--handshake-timeout", raw.handshakeTimeout, options.handshakeTimeout, error))
        return false;
    if (raw.socketMode && !readMode(raw.socketMode, options.socketMode, error))
        return false;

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
