/*
 * Turns the command line, and the configuration file it may name, into an Options. A first GOption
 * pass notes which options the command line gives; the file's other keys are then rewritten as
 * arguments and put before the command line's own, and a second pass reads the combined list into
 * a RawOptions. From there the values are checked and copied into the Options, so a value from the
 * file meets the same checks as a typed one. A failure ends the parse with a message and a kind of
 * fault, which main.cpp turns into its exit status. The same path serves start-up and SIGHUP, so
 * nothing here touches the running service.
 */
#include "options.h"

#include "glib_ptr.h"
#include "limit_options.h"
#include "listen_address.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace qorud {

namespace {

// Printed by --help, as the summary of the second parse's context in parseOptions.
constexpr const char* kSummary =
    "Serves the device's events over WebSocket with libqoru: clients ask what is supported,\n"
    "subscribe to topics and receive every matching event as a JSON-RPC notification.\n"
    "\n"
    "ADDR is ws://HOST:PORT, wss://HOST:PORT (with --cert and --key), http:// or https://\n"
    "(the same, by their other names), or a Unix socket path starting with \"/\" or \".\".\n"
    "HOST is an IPv4 address, an IPv6 address in brackets ([::1]; [::] takes IPv4 clients too\n"
    "unless --ipv6-only) or localhost; no other name is looked up.\n"
    "Port 0 lets the system choose; the real address is printed as \"listening on URL\".\n"
    "The event viewer page is served at \"/\" on the same address (http:// or https://).\n"
    "Every option is also a key of the --config file's [qorud] group, named as the option\n"
    "without its dashes (max-send-backlog=1048576; a flag takes true or false; a repeatable\n"
    "option a list: allow-origin=https://a.example;https://b.example). The command line\n"
    "overrides the file.\n"
    "Without --password-file, --token-file or --client-ca only this machine may connect\n"
    "(loopback or the Unix socket) unless --allow-anonymous is given.\n"
    "SIGHUP reads the --config, --catalog and access files again; SIGINT and SIGTERM shut down.";

// GOption's string and callback targets of one parse.
struct RawOptions {
    // A pointer still null after the parse means that neither the command line nor the file gave
    // the option; that is how the default already in Options survives.
    char* config = nullptr;
    char* listen = nullptr;
    gboolean ipv6Only = FALSE;
    char* path = nullptr;
    char* cert = nullptr;
    char* key = nullptr;
    char* catalog = nullptr;
    char* checkCatalog = nullptr;
    char* events = nullptr;
    char* simulate = nullptr;
    char* functions = nullptr;
    gboolean functionsOnly = FALSE;
    gboolean verbose = FALSE;
    gboolean debug = FALSE;
    gboolean version = FALSE;
    char** allowOrigin = nullptr;
    char** serverName = nullptr;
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

    // GOption allocates the strings and lists it stores, and they belong to this struct. g_free
    // and g_strfreev accept null, so options not given need no test. A new string option has to
    // join the list below or its text leaks. A copy of the struct would free the same pointers
    // twice.
    ~RawOptions()
    {
        for (char* text : {config, listen, path, cert, key, catalog, checkCatalog, events, simulate, functions,
                           deviceId, socketMode, passwordFile, tokenFile, aclFile, clientCa})
            g_free(text);
        for (char* text : limits)
            g_free(text);
        g_strfreev(allowOrigin);
        g_strfreev(serverName);
    }
};

// Copies nothing for an option not given, so `target` keeps its default. An empty text was given,
// and does replace it.
void take(char* text, std::string& target)
{
    if (text)
        target = text;
}

bool readRate(const char* text, double& rate, std::string& error)
{
    // g_ascii_strtod reads "2.5" with a point whatever the locale, which matters because main sets
    // the user's locale before it parses.
    char* end = nullptr;
    double value = g_ascii_strtod(text, &end);
    // An empty text converts to 0 with `end` at its terminator, so it needs its own test. For
    // "5x", `end` stops at the "x". The words "inf" and "nan" are numbers to strtod, hence
    // isfinite.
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
    // g_ascii_strtoull would skip leading blanks and take a sign, so the first character must be a
    // digit. With base 8, "680" stops at the "8" and is refused by `*end`. A number beyond 64 bits
    // comes back as the largest guint64, not as a failure, so range checks are the caller's part.
    if (!*text || *end || !g_ascii_isdigit(*text))
        return std::nullopt;
    return value;
}

// A whole decimal number for limit option `option` (0 turns the limit off), into `limits`; an
// option not given (no text) is left out.
bool readLimit(const LimitOption& option, const char* text, std::map<std::string, uint64_t>& limits, std::string& error)
{
    // Leaving the option out of the map differs from storing 0: applyLimits in main.cpp calls the
    // setter for names it finds in the map, so an absent one keeps the library's default while 0
    // is handed over.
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
    // The text is octal with or without a leading zero: "660" and "0660" both give 432. "1000"
    // gives 512, above 0777 (511), and is refused.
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
    // An empty text splits into a list with no parts, so the loop does not run.
    qoru::GUnique<char*> parts(g_strsplit(text, ",", -1));
    for (char** part = parts.get(); *part; ++part) {
        // g_strstrip trims inside the part's own buffer and returns the same pointer, so the list
        // can still be freed as it was allocated. " a , ,b" gives "a" and "b".
        std::string name = g_strstrip(*part);
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

// An address that could never listen is a fault of the command line, told before anything starts:
// one of no known form, a host that is not listened on as written, a port that a TCP port cannot
// be (the library would keep its low 16 bits, and listen somewhere nobody asked for). What only
// trying tells (a port in use, a directory that is not there) is for qorud's start.
bool checkListenAddress(const Options& options, std::string& error)
{
    const std::string& address = options.listen;
    qoru::ParsedListenAddress parsed = qoru::parseListenAddress(address, qoru::PortReading::Exact);
    if (parsed.fault == qoru::ListenAddressFault::UnknownForm) {
        error = "--listen: '" + address + "' is " + std::string(qoru::kUnknownListenForm);
        return false;
    }
    // Faults other than an unknown form bring their own explanation in parsed.error. The lines
    // after this one may rely on a complete address.
    if (!parsed.ok()) {
        error = "--listen: " + parsed.error;
        return false;
    }
    std::string problem;
    // A Unix socket has no host to check.
    if (!parsed.address.isUnixSocket() && !qoru::isListenableHost(parsed.address, problem)) {
        error = "--listen: " + problem + " (in '" + address + "')";
        return false;
    }
    // The opposite case, a TLS address without a certificate, passes here and is refused by
    // Daemon::start.
    if (!options.certFile.empty() && !parsed.address.secure) {
        error = "--cert and --key are for wss:// and https:// addresses; '" + address + "' does not use TLS";
        return false;
    }
    if (options.ipv6Only && parsed.address.hostKind != qoru::HostKind::IPv6Literal) {
        error = "--ipv6-only is for an IPv6 address in brackets ('ws://[::]:8080'); '" + address + "' is none";
        return false;
    }
    if (!options.clientCaFile.empty() && !parsed.address.secure) {
        error = "--client-ca is for wss:// and https:// addresses; '" + address + "' does not use TLS";
        return false;
    }
    return true;
}

// Whether `text` is an origin as a browser writes it: scheme://host or scheme://host:port, in
// lower case, without a path or a trailing "/". The check compares origins exactly, so an entry
// of another form could never match anything.
bool isOrigin(std::string_view text)
{
    size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return false;
    std::string_view scheme = text.substr(0, separator);
    // The scheme has at least one character here, since a separator at 0 was refused above.
    // Digits, "+", "-" and "." may follow the first letter but not stand in its place.
    if (!g_ascii_islower(scheme[0]))
        return false;
    for (char c : scheme) {
        if (!g_ascii_islower(c) && !g_ascii_isdigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    std::string_view authority = text.substr(separator + 3);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons, so its port is looked for after the closing bracket.
    // "[::1]:8443" gives host "[::1]", rest ":8443" and port "8443".
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        // A lone colon leaves `port` empty, which the end of this function would take for no port
        // at all.
        if (rest == ":")
            return false;
        for (char c : host.substr(1, host.size() - 2)) {
            if (!g_ascii_isxdigit(c) && c != ':' && c != '.')
                return false;
        }
        // g_ascii_isxdigit accepts A to F as well, so upper case is refused separately.
        for (char c : host) {
            if (g_ascii_isupper(c))
                return false;
        }
    } else {
        // The last colon is taken as the port's. If there is another before it, it stays in the
        // host, where the loop below refuses it.
        size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty())
                return false;
        }
        for (char c : host) {
            if (!g_ascii_islower(c) && !g_ascii_isdigit(c) && c != '-' && c != '.')
                return false;
        }
    }
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range is tested.
    if (host.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (!g_ascii_isdigit(c))
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    // No port is fine. "65536", "0" and "080" are not: a browser writes a port without leading
    // zeros.
    return port.empty() || (value > 0 && value <= 65535 && port[0] != '0');
}

bool checkOrigins(const Options& options, std::string& error)
{
    // The first bad entry ends the check, so its message is the one reported. An empty list
    // passes.
    for (const std::string& origin : options.allowedOrigins) {
        if (origin == "*" || isOrigin(origin))
            continue;
        error = "--allow-origin: '" + origin
                + "' is not an origin: scheme://host or scheme://host:port in lower case, without a path "
                  "(https://console.example:8443), or *";
        return false;
    }
    return true;
}

// GOption's table of every option, writing into `raw`.
std::vector<GOptionEntry> optionEntries(RawOptions& raw)
{
    // The rows point into `raw`, so it must outlive them and stay where it is, and raw.limits must
    // not be resized while they are in use. The list has no terminating row yet: the functions
    // that walk it expect real options, and GOption's terminator is added just before GOption
    // needs it.
    std::vector<GOptionEntry> entries = {
        {"config", 0, 0, G_OPTION_ARG_FILENAME, &raw.config,
         "Read options from the [qorud] group of FILE first; the command line overrides them", "FILE"},
        {"listen", 'l', 0, G_OPTION_ARG_STRING, &raw.listen, "Where to listen (default ws://127.0.0.1:8080)", "ADDR"},
        {"ipv6-only", 0, 0, G_OPTION_ARG_NONE, &raw.ipv6Only,
         "On an IPv6 address such as [::], take IPv6 clients alone (default: IPv4 clients too)", nullptr},
        {"path", 'p', 0, G_OPTION_ARG_STRING, &raw.path, "WebSocket path (default /ws)", "PATH"},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &raw.cert, "TLS certificate file (PEM) for wss:// and https://", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &raw.key, "TLS private key file (PEM)", "FILE"},
        {"catalog", 'c', 0, G_OPTION_ARG_FILENAME, &raw.catalog,
         "Topic catalogue (JSON) instead of the built-in camera", "FILE"},
        {"check-catalog", 0, 0, G_OPTION_ARG_FILENAME, &raw.checkCatalog,
         "Check the topic catalogue FILE, say what is wrong with it, and exit (0: fine, 1: not)", "FILE"},
        {"events", 'e', 0, G_OPTION_ARG_FILENAME, &raw.events,
         "Send the events of FILE, one JSON object a line (-: standard input)", "FILE|-"},
        {"simulate", 's', 0, G_OPTION_ARG_STRING, &raw.simulate,
         "Events per second made from the catalogue's templates (default 0: none)", "RATE"},
        {"functions", 'f', 0, G_OPTION_ARG_STRING, &raw.functions,
         "Function names that getSupported reports (default qoru:notify)", "NAME,..."},
        {"functions-only", 0, 0, G_OPTION_ARG_NONE, &raw.functionsOnly,
         "Answer getSupported with the function names alone (no styles, topics or event descriptions)", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &raw.verbose, "Show the library's informational messages too", nullptr},
        {"debug", 0, 0, G_OPTION_ARG_NONE, &raw.debug, "Show every debug message, libsoup's and GLib's included",
         nullptr},
        {"allow-origin", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.allowOrigin,
         "Let pages of ORIGIN (scheme://host[:port]) connect too; \"*\": any page (repeatable)", "ORIGIN"},
        {"server-name", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.serverName,
         "Answer requests whose Host is NAME, besides the device's addresses and localhost (repeatable)", "NAME"},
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
    // Limits are taken as text rather than as GOption integers, so that readLimit can apply its
    // own rules and each row's own largest value. Row i writes to raw.limits[i], the pairing that
    // parseOptions uses when it reads them back.
    std::span<const LimitOption> limits = limitOptions();
    for (size_t i = 0; i < limits.size(); ++i)
        entries.push_back(
            {limits[i].name, 0, 0, G_OPTION_ARG_STRING, &raw.limits[i], limits[i].help, limits[i].argName});
    return entries;
}

// Whether the option stands without a value. The first pass depends on this to know if the next
// argument belongs to the option, and the configuration file to know whether to read a boolean.
bool isFlag(const GOptionEntry& entry)
{
    return entry.arg == G_OPTION_ARG_NONE
        || (entry.arg == G_OPTION_ARG_CALLBACK && (entry.flags & G_OPTION_FLAG_NO_ARG));
}

bool isRepeatable(const GOptionEntry& entry)
{
    return entry.arg == G_OPTION_ARG_STRING_ARRAY || entry.arg == G_OPTION_ARG_FILENAME_ARRAY;
}

// A parse of the command line that only notes which options it gives (by their long names), and
// the --config file among them.
struct GivenOptions {
    // Borrowed, to find the long name of a short option; it must stay valid during the parse.
    const std::vector<GOptionEntry>* entries = nullptr;
    // A key of the configuration file that is in this set is skipped, which is how the command
    // line overrides the file.
    std::set<std::string> names;
    std::string configFile;
};

// GOption calls this once for each option it meets, with the name as a dash and a letter or as two
// dashes and the long name. Short names are translated through the table, so "-l" and "--listen"
// both end up as "listen", the form that the configuration file's keys have.
gboolean on_option_given(const gchar* option, const gchar* value, gpointer data, GError**)
{
    auto* given = static_cast<GivenOptions*>(data);
    std::string_view text = option;
    std::string name;
    if (text.starts_with("--")) {
        name = std::string(text.substr(2));
    } else {
        for (const GOptionEntry& entry : *given->entries) {
            if (entry.short_name && text.size() == 2 && text[1] == entry.short_name)
                name = entry.long_name;
        }
    }
    // A repeated --config leaves the last one here, as GOption does for the value it stores in the
    // second pass.
    if (name == "config" && value)
        given->configFile = value;
    given->names.insert(name);
    // FALSE would make GOption fail the parse; judging values is not this pass's work.
    return TRUE;
}

using StringList = qoru::GUnique<char*>;

StringList toStrv(const std::vector<std::string>& arguments)
{
    // One element more than the arguments, zeroed, is the NULL that ends the list.
    StringList strv(g_new0(char*, arguments.size() + 1));
    for (size_t i = 0; i < arguments.size(); ++i)
        strv.get()[i] = g_strdup(arguments[i].c_str());
    return strv;
}

bool findGivenOptions(const std::vector<std::string>& arguments, const std::vector<GOptionEntry>& entries,
                      GivenOptions& given, std::string& error)
{
    given.entries = &entries;
    std::vector<GOptionEntry> watchers;
    for (const GOptionEntry& entry : entries) {
        // Each option keeps its names but reports to the callback instead of storing a value, so
        // this pass leaves the RawOptions behind `entries` untouched.
        GOptionEntry watcher = entry;
        watcher.arg = G_OPTION_ARG_CALLBACK;
        watcher.arg_data = reinterpret_cast<gpointer>(on_option_given);
        // NO_ARG has to match the real option. Without it a flag would swallow the argument after
        // it; with it on an option such as --path, the path would be left over as a stray
        // argument.
        watcher.flags = (entry.flags & G_OPTION_FLAG_HIDDEN) | (isFlag(entry) ? G_OPTION_FLAG_NO_ARG : 0);
        watchers.push_back(watcher);
    }
    watchers.push_back({});
    qoru::GUnique<GOptionContext> context(g_option_context_new(nullptr));
    // --help and mistakes are left to the parse that reads the options.
    g_option_context_set_help_enabled(context.get(), FALSE);
    // An unknown option is skipped here and reported by the second pass. A fault in the
    // configuration file is therefore told before a misspelt option is.
    g_option_context_set_ignore_unknown_options(context.get(), TRUE);
    // GOption hands a callback the user data of its group, so the group is made by hand to carry
    // `given`; g_option_context_add_main_entries offers no way to pass it.
    GOptionGroup* group = g_option_group_new("given", "", "", &given, nullptr);
    g_option_group_add_entries(group, watchers.data());
    // The context takes ownership of the group, so it is not freed here.
    g_option_context_set_main_group(context.get(), group);
    StringList strv = toStrv(arguments);
    // The parse removes the arguments it understands, frees their strings and closes the gaps in
    // the list, so it needs the plain pointer. What is left is freed below, whether the parse
    // succeeded or not.
    char** argv = strv.release();
    qoru::GUniqueOut<GError> parseError;
    bool parsed = g_option_context_parse_strv(context.get(), &argv, &parseError.out());
    g_strfreev(argv);
    if (!parsed)
        error = parseError->message;
    return parsed;
}

// The options that the configuration file `file` gives, as command-line arguments, leaving out
// those that the command line gives itself.
bool configArguments(const std::string& file, const std::vector<GOptionEntry>& entries,
                     const std::set<std::string>& given, std::vector<std::string>& arguments, std::string& error,
                     OptionsFault& fault)
{
    qoru::GUnique<GKeyFile> keys(g_key_file_new());
    qoru::GUniqueOut<GError> problem;
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, &problem.out())) {
        // A file that cannot be opened or read is told apart from one whose text is wrong, because
        // main exits with 1 for the first and 2 for the second.
        bool unreadable = problem->domain == G_FILE_ERROR;
        fault = unreadable ? OptionsFault::Unreadable : OptionsFault::Usage;
        error = "--config " + file + ": " + problem->message;
        return false;
    }
    // From here on, whatever fails is in the file's content.
    fault = OptionsFault::Usage;
    gsize groupCount = 0;
    StringList groups(g_key_file_get_groups(keys.get(), &groupCount));
    for (char** group = groups.get(); *group; ++group) {
        // Another group is an error rather than ignored, so that a misspelt group name cannot
        // silently drop all its options.
        if (std::string_view(*group) != kConfigGroup) {
            error = file + ": unknown group [" + *group + "]; qorud's options are keys of [" + kConfigGroup + "]";
            return false;
        }
    }
    // A file without the group, an empty one for example, gives no options and is no fault.
    if (!g_key_file_has_group(keys.get(), kConfigGroup))
        return true;
    StringList names(g_key_file_get_keys(keys.get(), kConfigGroup, nullptr, nullptr));
    for (char** name = names.get(); *name; ++name) {
        std::string key = *name;
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const GOptionEntry& e) { return e.long_name && key == e.long_name; });
        // This comes before the test for options already given, because "config" is always among
        // those: the command line had to name this file. In the other order the key would be
        // skipped without a word.
        if (entry == entries.end() || key == "config") {
            error = file + ": [" + kConfigGroup + "] " + key + ": "
                + (key == "config" ? "a configuration file names no other" : "no such option");
            return false;
        }
        // The whole key is skipped, its value unread. For a repeatable option this means that the
        // command line's values replace the file's list instead of adding to it.
        if (given.contains(key))
            continue;
        std::string option = "--" + key;
        if (isFlag(*entry)) {
            // FALSE is returned for "false" and for a failure alike, so `problem` tells them
            // apart. A flag set to false adds no argument, since off is what a flag is without
            // one.
            gboolean on = g_key_file_get_boolean(keys.get(), kConfigGroup, *name, &problem.out());
            if (problem) {
                error = file + ": [" + kConfigGroup + "] " + key + ": a flag takes true or false";
                return false;
            }
            if (on)
                arguments.push_back(option);
        } else if (isRepeatable(*entry)) {
            StringList values(g_key_file_get_string_list(keys.get(), kConfigGroup, *name, nullptr, &problem.out()));
            if (!values) {
                error = file + ": [" + kConfigGroup + "] " + key + ": " + problem->message;
                return false;
            }
            // Joining with "=" keeps a value that starts with a dash from being read as an option.
            // A list with two origins becomes two --allow-origin arguments.
            for (char** value = values.get(); *value; ++value)
                arguments.push_back(option + "=" + *value);
        } else {
            qoru::GUnique<char> value(g_key_file_get_string(keys.get(), kConfigGroup, *name, &problem.out()));
            if (!value) {
                error = file + ": [" + kConfigGroup + "] " + key + ": " + problem->message;
                return false;
            }
            arguments.push_back(option + "=" + value.get());
        }
    }
    return true;
}

} // namespace

// The text is parsed again on each call and the fault is not looked at, so the address should be
// one that checkListenAddress has accepted.
bool isUnixSocketAddress(const std::string& address)
{
    return qoru::parseListenAddress(address, qoru::PortReading::Exact).address.isUnixSocket();
}

bool isSecureAddress(const std::string& address)
{
    return qoru::parseListenAddress(address, qoru::PortReading::Exact).address.secure;
}

std::vector<OptionKey> optionKeys()
{
    // The table needs somewhere to point, but nothing is parsed into this one. The names come from
    // the table and from limitOptions(), not from `raw`. Building the keys from the same table
    // keeps them in step with the options; the hidden busy-loop and config itself are included.
    RawOptions raw;
    std::vector<OptionKey> keys;
    for (const GOptionEntry& entry : optionEntries(raw))
        keys.push_back({entry.long_name, !isFlag(entry), isRepeatable(entry)});
    return keys;
}

// `options` should arrive freshly made: what is not given keeps its value, and origins and server
// names are appended to what is there. After a failure it may be partly filled, which is why a
// reload parses into a separate Options and leaves the running one alone.
bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error,
                  OptionsFault* faultOut)
{
    OptionsFault ignored;
    OptionsFault& fault = faultOut ? *faultOut : ignored;
    // Set first, so that the early returns below report a usage fault unless configArguments says
    // otherwise.
    fault = OptionsFault::Usage;
    // Declared before `entries`, whose rows point into it, so it is destroyed after them.
    RawOptions raw;
    std::vector<GOptionEntry> entries = optionEntries(raw);

    GivenOptions given;
    if (!findGivenOptions(arguments, entries, given, error))
        return false;
    // GOption takes the first element for the program's name and does not parse it, so there must
    // be one even when `arguments` is empty.
    std::vector<std::string> combined = {arguments.empty() ? std::string("qorud") : arguments[0]};
    if (!given.configFile.empty() && !configArguments(given.configFile, entries, given.names, combined, error, fault))
        return false;
    fault = OptionsFault::Usage;
    // With path=/events in the file and --debug typed, the combined list is qorud, --path=/events,
    // --debug. The file's options come first so that a "--" on the command line cannot stop them
    // from being read.
    if (arguments.size() > 1)
        combined.insert(combined.end(), arguments.begin() + 1, arguments.end());

    // The terminating row that GOption needs. It comes after findGivenOptions and configArguments,
    // which walk the list as options.
    entries.push_back({});
    qoru::GUnique<GOptionContext> context(g_option_context_new(nullptr));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
    StringList strv = toStrv(combined);
    char** argv = strv.release();
    qoru::GUniqueOut<GError> parseError;
    // --help is answered inside this call, which prints the text and ends the process.
    bool parsed = g_option_context_parse_strv(context.get(), &argv, &parseError.out());
    // What GOption did not take stays after the program's name. argv[0] is tested first, so that
    // argv[1] is not read past the end of an empty list. The text is copied because the list is
    // freed next.
    std::string unexpected = parsed && argv[0] && argv[1] ? argv[1] : "";
    g_strfreev(argv);
    if (!parsed) {
        error = parseError->message;
        return false;
    }
    if (!unexpected.empty()) {
        error = "unexpected argument '" + unexpected + "'";
        return false;
    }

    take(raw.config, options.configFile);
    take(raw.checkCatalog, options.checkCatalogFile);
    options.ipv6Only = raw.ipv6Only;
    take(raw.listen, options.listen);
    take(raw.path, options.path);
    take(raw.cert, options.certFile);
    take(raw.key, options.keyFile);
    take(raw.catalog, options.catalogFile);
    take(raw.events, options.eventsFile);
    if (raw.simulate && !readRate(raw.simulate, options.simulateRate, error))
        return false;
    // Giving the option replaces the default names altogether, and an empty text leaves none.
    if (raw.functions)
        options.functions = splitNames(raw.functions);
    options.functionsOnly = raw.functionsOnly;
    // --debug implies --verbose.
    options.verbose = raw.verbose || raw.debug;
    options.debug = raw.debug;
    options.version = raw.version;
    // The list is null, not empty, when the option was not given.
    for (char** origin = raw.allowOrigin; origin && *origin; ++origin)
        options.allowedOrigins.push_back(*origin);
    for (char** name = raw.serverName; name && *name; ++name)
        options.serverNames.push_back(*name);
    // Printing the version or checking a catalogue starts no service, so the settings below are
    // neither read nor checked. Such a run works even with, say, a --cert that lacks its --key; a
    // bad --simulate has already been refused above.
    if (options.version || !options.checkCatalogFile.empty())
        return true;
    options.busyLoop = raw.busyLoop;
    options.initialState = raw.initialState;
    options.eventIds = raw.eventIds;
    take(raw.deviceId, options.deviceId);
    std::span<const LimitOption> limits = limitOptions();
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

    // Both or neither. checkListenAddress relies on this when it looks at the certificate alone.
    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    // The empty path is tested first, so that path[0] is a real character.
    if (options.path.empty() || options.path[0] != '/') {
        error = "--path: must start with \"/\"";
        return false;
    }
    if (options.path == "/") {
        error = "--path: \"/\" is the event viewer page's; choose another path";
        return false;
    }
    // These come last because they compare options with each other, so all of them must have been
    // copied by now.
    if (!checkListenAddress(options, error) || !checkOrigins(options, error))
        return false;
    fault = OptionsFault::None;
    return true;
}

} // namespace qorud
