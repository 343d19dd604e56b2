/*
 * Turns the command line into the Options that main builds its request and session from, or into
 * one error text that main prints before ending with the usage status. GLib's option parser first
 * fills a RawOptions, whose fields still show what was given and what was not. parseOptions then
 * settles the command and the URL, because the checks that follow depend on them, and hands the
 * rest to small readers, one per subject. Each reader refuses options that do not fit together and
 * copies what it accepts into Options. The first failure ends the parse, so after a false result
 * Options may be half filled and only the error counts.
 */
#include "options.h"

#include "bridge/config.h"
#include "glib_ptr.h"

#include <cstring>
#include <limits>

namespace qorucli {

namespace {

// Help prints this above the option list and kExitStatus below it. The 10 s is written out by
// hand, so it has to change together with kDefaultAnswerMs.
constexpr const char* kSummary =
    "Talks to a qoru event service over WebSocket.\n"
    "\n"
    "Commands:\n"
    "  supported URL        prints what the service supports (the getSupported result)\n"
    "  subscribe URL        subscribes and prints the params of each notification that comes\n"
    "  notify URL JSON      sends a notify request whose params are JSON; prints nothing\n"
    "  notify URL - | -l    sends one notify request per line of standard input\n"
    "  bridge               carries every device's events into MQTT (see qoru bridge --help)\n"
    "\n"
    "URL is ws://HOST:PORT/PATH, wss://HOST:PORT/PATH or unix:SOCKET:PATH. Every result and\n"
    "the params of every notification is one JSON value on a line of its own on standard output;\n"
    "with -v or -F, subscribe prints one line per notification instead. supported and notify wait\n"
    "at most 10 s for their answer unless -W says otherwise.\n"
    "\n"
    "-F FORMAT: %t topic, %j the notification as JSON, %p property state, %i event id, %d data\n"
    "items as k=v, %s timestamp, %% a percent sign, \\n line feed, \\t tab, \\\\ backslash; a line\n"
    "feed ends each line. -v is -F '%t %j' and also prints the subscription id on standard error.\n"
    "\n"
    "The password for --user comes from --password-file or from the environment variable\n"
    "QORU_PASSWORD, the token for --token from --password-file or QORU_TOKEN, never from the\n"
    "command line.";

constexpr const char* kExitStatus =
    "Exit status:\n"
    "  0  done (also when the reader of the output went away, as with | head)\n"
    "  1  failure: no connection, a refused request, output that cannot be written\n"
    "  2  usage error\n"
    "  3  no message came for --idle-timeout (-W) seconds";

constexpr const char* kPasswordVariable = "QORU_PASSWORD";
constexpr const char* kTokenVariable = "QORU_TOKEN";
// How long supported and notify wait for their answer when -W does not say.
constexpr uint32_t kDefaultAnswerMs = 10 * 1000;
// The longest -W: what a 32-bit count of milliseconds holds, rounded down.
constexpr double kMaxIdleSeconds = 4294967.0;
// What -W holds when it is not given.
constexpr double kIdleNotGiven = std::numeric_limits<double>::lowest();

// GOption's targets of one parse.
struct RawOptions {
    // A null pointer means that the option was not given, and the checks in parseOptions and its
    // readers rest on that. GLib allocates the strings and the null-terminated arrays, and this
    // struct owns them.
    char** topics = nullptr;
    char** filters = nullptr;
    char** functions = nullptr;
    int count = 0;
    char* user = nullptr;
    char* passwordFile = nullptr;
    char* caFile = nullptr;
    // The flags are gboolean, not bool, because GLib writes a whole int through the pointer it is
    // given.
    gboolean insecure = FALSE;
    // Zero is a value the user may give here, so "not given" needs a mark of its own. For count
    // and reconnectDelay zero means the same as leaving the option out.
    double idleTimeout = kIdleNotGiven;
    int reconnectDelay = 0;
    gboolean version = FALSE;
    gboolean verbose = FALSE;
    char* format = nullptr;
    gboolean lines = FALSE;
    gboolean checkTopics = FALSE;
    gboolean token = FALSE;
    char* certFile = nullptr;
    char* keyFile = nullptr;
    char* resumeFile = nullptr;
    gboolean initialState = FALSE;
    gboolean noInitialState = FALSE;

    // Both free functions accept null, so options that were not given need no test. A new char*
    // field has to join one of these lists or it leaks. A copy of the struct would free everything
    // twice, which is why the readers take it by reference.
    ~RawOptions()
    {
        for (char** list : {topics, filters, functions})
            g_strfreev(list);
        for (char* text : {user, passwordFile, caFile, format, certFile, keyFile, resumeFile})
            g_free(text);
    }
};

// Copies a null-terminated array in the order given, duplicates included; a null array gives an
// empty list. The copies are needed because RawOptions frees its strings when parseOptions
// returns.
std::vector<std::string> listOf(char** texts)
{
    std::vector<std::string> list;
    for (char** text = texts; text && *text; ++text)
        list.emplace_back(*text);
    return list;
}

// The match is exact and case-sensitive, and `command` is left alone when nothing matches.
// "bridge" is not in the table because main hands that command over before it parses any options.
bool readCommand(const char* name, Command& command)
{
    struct Name {
        const char* text;
        Command command;
    };
    constexpr Name kCommands[] = {
        {"supported", Command::Supported},
        {"subscribe", Command::Subscribe},
        {"notify", Command::Notify},
    };
    for (const Name& entry : kCommands) {
        if (strcmp(entry.text, name) == 0) {
            command = entry.command;
            return true;
        }
    }
    return false;
}

// A ws:// or wss:// URL needs a host and, when it names a port, one that exists.
bool checkUrl(const std::string& url, std::string& error)
{
    // A Unix socket URL has no host or port to check.
    if (url.starts_with("unix:"))
        return true;
    qoru::GUniqueOut<GError> failure;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &failure.out());
    if (!uri) {
        error = "not a usable URL: " + url + ": " + failure->message;
        return false;
    }
    bool hasHost = g_uri_get_host(uri) && *g_uri_get_host(uri);
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (!hasHost) {
        error = "no host in " + url;
        return false;
    }
    // GLib gives -1 when the URL names no port, and -1 passes this test, leaving the scheme's
    // default in place.
    if (port == 0 || port > 65535) {
        error = "port out of range (1 to 65535) in " + url;
        return false;
    }
    return true;
}

// The secret's first line (a final line feed is not part of it), from the file or the variable.
bool readSecret(const RawOptions& raw, const char* variable, std::string& secret, std::string& error)
{
    // The file wins over the environment variable when both are there. If neither is, the result
    // is false with `error` untouched, and readCredentials takes an empty error to mean that no
    // source was given and writes its own text.
    if (raw.passwordFile)
        return bridge::readPasswordFile(raw.passwordFile, "--password-file", secret, error);
    // A variable that is set but empty counts as found. readCredentials then refuses it as a token
    // but accepts it as an empty password.
    if (const char* fromEnvironment = g_getenv(variable)) {
        secret = fromEnvironment;
        return true;
    }
    return false;
}

// Settles on a token, a user with a password, or neither. With neither, it succeeds and leaves the
// credentials in Options as they were.
bool readCredentials(const RawOptions& raw, Options& options, std::string& error)
{
    if (raw.user && raw.token) {
        error = "--user and --token exclude each other";
        return false;
    }
    if (raw.token) {
        if (!readSecret(raw, kTokenVariable, options.token, error)) {
            if (error.empty())
                error = std::string("--token needs a token: --password-file FILE or ") + kTokenVariable;
            return false;
        }
        // The token goes into a header line as it is (and is never echoed here).
        for (char c : options.token) {
            // The control characters are codes 0 to 31 and 127, so this also catches the line
            // breaks that would end the header early.
            if (g_ascii_iscntrl(c) || c == ' ') {
                error = "--token: the token holds a space or a control character";
                return false;
            }
        }
        // The loop above lets an empty token through. Session sends a token only when it is not
        // empty, so without this test qoru would connect with no credentials although --token was
        // given.
        if (options.token.empty()) {
            error = "--token: the token is empty";
            return false;
        }
        return true;
    }
    if (!raw.user) {
        if (raw.passwordFile) {
            error = "--password-file needs --user or --token";
            return false;
        }
        return true;
    }
    options.user = raw.user;
    // Basic authentication separates user and password with the first colon.
    if (options.user.find(':') != std::string::npos) {
        // With user "a:b" and password "c" the server would get "a:b:c" and read it as user "a"
        // with password "b:c".
        error = "--user: a user name cannot hold ':'";
        return false;
    }
    if (readSecret(raw, kPasswordVariable, options.password, error))
        return true;
    if (error.empty())
        error = std::string("--user needs a password: --password-file FILE or ") + kPasswordVariable;
    return false;
}

bool readIdleTimeout(const RawOptions& raw, Options& options, std::string& error)
{
    // Written as a negated "is acceptable" test so that NaN, which fails every comparison, is
    // refused along with negative numbers.
    if (!(raw.idleTimeout >= 0 || raw.idleTimeout == kIdleNotGiven)) {
        qoru::GUnique<char> value(g_strdup_printf("%g", raw.idleTimeout));
        error = std::string("--idle-timeout: not a number of seconds: ") + value.get();
        return false;
    }
    // Infinity ends here too. The test has to come before the conversion below, since a double too
    // large for uint32_t has no defined result; the limit itself gives 4294967000 ms, which fits.
    if (raw.idleTimeout > kMaxIdleSeconds) {
        error = "--idle-timeout: more than " + std::to_string(uint32_t(kMaxIdleSeconds)) + " s";
        return false;
    }
    // Adding 0.5 rounds to the nearest millisecond: 0.1235 s becomes 124. An explicit 0 gives 0
    // ms, for which Session arms no timer, so -W 0 lifts the 10 s bound of supported and notify. A
    // subscribe without -W keeps the value Options came with.
    if (raw.idleTimeout >= 0)
        options.idleTimeoutMs = uint32_t(raw.idleTimeout * 1000 + 0.5);
    else if (options.command != Command::Subscribe)
        options.idleTimeoutMs = kDefaultAnswerMs;
    return true;
}

// Needs options.url to be set already. A certificate without a key file is accepted, and Session
// then passes a null key path to the library.
bool readClientCertificate(const RawOptions& raw, Options& options, std::string& error)
{
    if (raw.keyFile && !raw.certFile) {
        error = "--key needs --cert";
        return false;
    }
    if (!raw.certFile)
        return true;
    if (!options.url.starts_with("wss://")) {
        error = "--cert: a client certificate is for wss:// only";
        return false;
    }
    options.certFile = raw.certFile;
    if (raw.keyFile)
        options.keyFile = raw.keyFile;
    return true;
}

bool readOutput(const RawOptions& raw, Options& options, std::string& error)
{
    if ((raw.format || raw.checkTopics) && options.command != Command::Subscribe) {
        error = "-F and --check-topics belong to subscribe";
        return false;
    }
    if (raw.format && raw.verbose) {
        error = "-v and -F exclude each other: -F '%t %j' is what -v prints";
        return false;
    }
    // -v is accepted with every command, since main also uses it to let the library's messages
    // through; only subscribe gets an output format from it below.
    options.verbose = raw.verbose;
    options.checkTopics = raw.checkTopics;
    if (raw.format)
        return compileFormat(raw.format, options.format, error);
    if (raw.verbose && options.command == Command::Subscribe)
        return compileFormat(kVerboseFormat, options.format, error);
    return true;
}

bool readCatchUp(const RawOptions& raw, Options& options, std::string& error)
{
    if ((raw.resumeFile || raw.initialState || raw.noInitialState) && options.command != Command::Subscribe) {
        error = "--resume-file, --initial-state and --no-initial-state belong to subscribe";
        return false;
    }
    if (raw.initialState && raw.noInitialState) {
        error = "--initial-state and --no-initial-state contradict each other";
        return false;
    }
    // Three states, so that "not asked" (-1) stays apart from a plain yes (1) or no (0).
    options.initialState = raw.initialState ? 1 : raw.noInitialState ? 0 : -1;
    if (raw.resumeFile)
        options.resumeFile = raw.resumeFile;
    return true;
}

} // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    RawOptions raw;
    // GLib writes through these untyped pointers, so the compiler cannot notice a field whose type
    // does not suit its G_OPTION_ARG kind. The empty entry at the end stops GLib's walk through
    // the table and must stay last.
    const GOptionEntry entries[] = {
        {"topic", 't', 0, G_OPTION_ARG_STRING_ARRAY, &raw.topics, "subscribe: a topic path (repeatable)", "T"},
        {"filter", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.filters,
         "subscribe: a filter, a NotificationInfo object (repeatable)", "JSON"},
        {"function", 0, 0, G_OPTION_ARG_STRING_ARRAY, &raw.functions,
         "subscribe: a function name whose requests to receive (repeatable)", "F"},
        {"count", 'C', 0, G_OPTION_ARG_INT, &raw.count, "subscribe: stop after N notifications", "N"},
        {"user", 0, 0, G_OPTION_ARG_STRING, &raw.user, "user name for HTTP authentication", "USER"},
        {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.passwordFile, "file holding the password", "FILE"},
        {"cafile", 0, 0, G_OPTION_ARG_FILENAME, &raw.caFile, "CA certificates to trust for wss://", "FILE"},
        {"insecure", 0, 0, G_OPTION_ARG_NONE, &raw.insecure, "do not check the server's certificate", nullptr},
        {"idle-timeout", 'W', 0, G_OPTION_ARG_DOUBLE, &raw.idleTimeout,
         "wait at most S seconds (0.1 s steps) for each message, then end (exit status 3)", "S"},
        {"reconnect", 0, 0, G_OPTION_ARG_INT, &raw.reconnectDelay,
         "connect again S seconds after a failed or lost connection", "S"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &raw.version, "print the version and exit", nullptr},
        // Output, input and credentials, as mosquitto_sub and mosquitto_pub name them.
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &raw.verbose,
         "subscribe: the topic before each notification, the subscription id on standard error", nullptr},
        {"format", 'F', 0, G_OPTION_ARG_STRING, &raw.format, "subscribe: print each notification as FORMAT", "FORMAT"},
        {"lines", 'l', 0, G_OPTION_ARG_NONE, &raw.lines, "notify: one params object per line of standard input",
         nullptr},
        {"check-topics", 0, 0, G_OPTION_ARG_NONE, &raw.checkTopics,
         "subscribe: warn of topics the service does not declare (costs one getSupported first)", nullptr},
        {"token", 0, 0, G_OPTION_ARG_NONE, &raw.token, "send a bearer token, read from --password-file or QORU_TOKEN",
         nullptr},
        {"cert", 0, 0, G_OPTION_ARG_FILENAME, &raw.certFile, "wss://: a client certificate (PEM)", "FILE"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &raw.keyFile, "wss://: the client certificate's key (PEM)", "FILE"},
        // Catching up.
        {"resume-file", 0, 0, G_OPTION_ARG_FILENAME, &raw.resumeFile,
         "subscribe: keep the id of the last event handled in FILE and resume from it on every connect", "FILE"},
        {"initial-state", 0, 0, G_OPTION_ARG_NONE, &raw.initialState,
         "subscribe: ask for the current state of what the subscription matches", nullptr},
        {"no-initial-state", 0, 0, G_OPTION_ARG_NONE, &raw.noInitialState,
         "subscribe: ask not to be sent the current state", nullptr},
        {},
    };

    qoru::GUnique<GOptionContext> context(g_option_context_new("COMMAND URL [JSON]"));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_set_description(context.get(), kExitStatus);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    qoru::GUniqueOut<GError> failure;
    // Takes the options it knows out of argv and lowers argc to match, so that afterwards argv[1]
    // is the command, argv[2] the URL and argv[3] the JSON, wherever the options stood. A lone "-"
    // is not an option to GLib and stays in place.
    if (!g_option_context_parse(context.get(), &argc, &argv, &failure.out())) {
        error = failure->message;
        return false;
    }
    // Succeeds without a command or URL, so the caller has to look at showVersion before it uses
    // anything else, as main does.
    if (raw.version) {
        options.showVersion = true;
        return true;
    }

    if (argc < 3 || !readCommand(argv[1], options.command)) {
        error = "expected COMMAND URL: supported, subscribe or notify, then the service's URL";
        return false;
    }
    options.url = argv[2];
    if (!bridge::isClientUrl(options.url)) {
        error = "not a ws://, wss:// or unix: URL: " + options.url;
        return false;
    }
    if (!checkUrl(options.url, error))
        return false;
    if (raw.lines && options.command != Command::Notify) {
        error = "-l belongs to notify";
        return false;
    }
    if (options.command == Command::Notify) {
        // The count includes the program name: "qoru notify URL" is 3, and the JSON or "-" makes
        // it 4.
        int expected = raw.lines ? 3 : 4;
        if (argc != expected) {
            error = raw.lines ? "notify -l takes the URL only" : "notify takes URL and JSON (or -, or -l)";
            return false;
        }
        // The order matters: with -l argc is 3 and there is no argv[3] to compare.
        options.notifyFromInput = raw.lines || strcmp(argv[3], "-") == 0;
        if (!options.notifyFromInput)
            options.notifyParams = argv[3];
    } else if (argc != 3) {
        error = "too many arguments";
        return false;
    }

    // Any count but 0 makes this true, a negative one included, which is refused further down.
    // --count 0 passes as if not given, and Session takes 0 as no limit.
    bool subscribeOptions = raw.topics || raw.filters || raw.functions || raw.count;
    if (subscribeOptions && options.command != Command::Subscribe) {
        error = "--topic, --filter, --function and --count belong to subscribe";
        return false;
    }
    if (!readCatchUp(raw, options, error))
        return false;
    if (raw.count < 0) {
        error = "--count: not a number of notifications: " + std::to_string(raw.count);
        return false;
    }
    if (options.command == Command::Subscribe && !raw.topics && !raw.filters && !raw.functions) {
        error = "subscribe needs something to receive: --topic, --filter or --function";
        return false;
    }
    options.topics = listOf(raw.topics);
    options.filters = listOf(raw.filters);
    options.functions = listOf(raw.functions);
    options.count = raw.count;

    // Session looks at insecure first, so a CA file given with it would be ignored without a word.
    if (raw.insecure && raw.caFile) {
        error = "--insecure and --cafile contradict each other";
        return false;
    }
    options.insecure = raw.insecure;
    // The TLS backend takes only an absolute path.
    if (raw.caFile)
        options.caFile = qoru::GUnique<char>(g_canonicalize_filename(raw.caFile, nullptr)).get();

    // Has to come before the cast, which would turn -1 into 4294967295 seconds. Zero is accepted
    // and means that Session does not connect again.
    if (raw.reconnectDelay < 0) {
        error = "--reconnect: not a number of seconds: " + std::to_string(raw.reconnectDelay);
        return false;
    }
    options.reconnectDelay = uint32_t(raw.reconnectDelay);
    // Each reader runs only if the one before it succeeded, so `error` holds the first failure.
    // Credentials come last, so a password file is opened only once everything else has been
    // accepted.
    return readIdleTimeout(raw, options, error) && readOutput(raw, options, error)
        && readClientCertificate(raw, options, error) && readCredentials(raw, options, error);
}

} // namespace qorucli
