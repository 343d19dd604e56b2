#include "options.h"

#include "glib_ptr.h"

#include <cstring>

namespace qorucli {

namespace {

constexpr const char* kSummary =
    "Talks to a qoru event service over WebSocket.\n"
    "\n"
    "Commands:\n"
    "  supported URL        prints what the service supports (the getSupported result)\n"
    "  subscribe URL        subscribes and prints the params of each notification that comes\n"
    "  notify URL JSON      sends a notify request whose params are JSON, prints the result\n"
    "  bridge               carries every device's events into MQTT (see qoru bridge --help)\n"
    "\n"
    "URL is ws://HOST:PORT/PATH, wss://HOST:PORT/PATH or unix:SOCKET:PATH. Every result and\n"
    "notification is one JSON value on a line of its own on standard output.\n"
    "\n"
    "The password for --user comes from --password-file or from the environment variable\n"
    "QORU_PASSWORD, never from the command line.";

constexpr const char* kExitStatus =
    "Exit status:\n"
    "  0  done (also when the reader of the output went away, as with | head)\n"
    "  1  failure: no connection, a refused request, output that cannot be written\n"
    "  2  usage error\n"
    "  3  no message came for --idle-timeout (-W) seconds";

constexpr const char* kPasswordVariable = "QORU_PASSWORD";

// GOption's targets of one parse.
struct RawOptions {
    char** topics = nullptr;
    char** filters = nullptr;
    char** functions = nullptr;
    int count = 0;
    char* user = nullptr;
    char* passwordFile = nullptr;
    char* caFile = nullptr;
    gboolean insecure = FALSE;
    int idleTimeout = 0;
    int reconnectDelay = 0;
    gboolean version = FALSE;

    ~RawOptions()
    {
        for (char** list : {topics, filters, functions})
            g_strfreev(list);
        for (char* text : {user, passwordFile, caFile})
            g_free(text);
    }
};

std::vector<std::string> listOf(char** texts)
{
    std::vector<std::string> list;
    for (char** text = texts; text && *text; ++text)
        list.emplace_back(*text);
    return list;
}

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

bool isClientUrl(const std::string& url)
{
    return url.starts_with("ws://") || url.starts_with("wss://") || url.starts_with("unix:");
}

// The password file's first line (a final line feed is not part of the password).
bool readPasswordFile(const char* path, std::string& password, std::string& error)
{
    qoru::GUniqueOut<GError> failure;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, &failure.out())) {
        error = std::string("--password-file: ") + failure->message;
        return false;
    }
    std::string text(contents, length);
    g_free(contents);
    size_t end = text.find_first_of("\r\n");
    password = text.substr(0, end);
    return true;
}

bool checkSeconds(const char* option, int value, uint32_t& target, std::string& error)
{
    if (value < 0) {
        error = std::string(option) + ": not a number of seconds: " + std::to_string(value);
        return false;
    }
    target = uint32_t(value);
    return true;
}

bool readCredentials(const RawOptions& raw, Options& options, std::string& error)
{
    const char* fromEnvironment = g_getenv(kPasswordVariable);
    if (!raw.user) {
        if (raw.passwordFile) {
            error = "--password-file needs --user";
            return false;
        }
        return true;
    }
    options.user = raw.user;
    if (raw.passwordFile)
        return readPasswordFile(raw.passwordFile, options.password, error);
    if (fromEnvironment) {
        options.password = fromEnvironment;
        return true;
    }
    error = std::string("--user needs a password: --password-file FILE or ") + kPasswordVariable;
    return false;
}

} // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error)
{
    RawOptions raw;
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
        {"idle-timeout", 'W', 0, G_OPTION_ARG_INT, &raw.idleTimeout,
         "wait at most S seconds for each message, then end (exit status 3)", "S"},
        {"reconnect", 0, 0, G_OPTION_ARG_INT, &raw.reconnectDelay,
         "connect again S seconds after a failed or lost connection", "S"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &raw.version, "print the version and exit", nullptr},
        {},
    };

    qoru::GUnique<GOptionContext> context(g_option_context_new("COMMAND URL [JSON]"));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_set_description(context.get(), kExitStatus);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    qoru::GUniqueOut<GError> failure;
    if (!g_option_context_parse(context.get(), &argc, &argv, &failure.out())) {
        error = failure->message;
        return false;
    }
    if (raw.version) {
        options.showVersion = true;
        return true;
    }

    if (argc < 3 || !readCommand(argv[1], options.command)) {
        error = "expected COMMAND URL: supported, subscribe or notify, then the service's URL";
        return false;
    }
    options.url = argv[2];
    if (!isClientUrl(options.url)) {
        error = "not a ws://, wss:// or unix: URL: " + options.url;
        return false;
    }
    int expected = options.command == Command::Notify ? 4 : 3;
    if (argc != expected) {
        error = options.command == Command::Notify ? "notify takes URL and JSON" : "too many arguments";
        return false;
    }
    if (options.command == Command::Notify)
        options.notifyParams = argv[3];

    bool subscribeOptions = raw.topics || raw.filters || raw.functions || raw.count;
    if (subscribeOptions && options.command != Command::Subscribe) {
        error = "--topic, --filter, --function and --count belong to subscribe";
        return false;
    }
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

    if (raw.insecure && raw.caFile) {
        error = "--insecure and --cafile contradict each other";
        return false;
    }
    options.insecure = raw.insecure;
    // The TLS backend takes only an absolute path.
    if (raw.caFile)
        options.caFile = qoru::GUnique<char>(g_canonicalize_filename(raw.caFile, nullptr)).get();

    return checkSeconds("--idle-timeout", raw.idleTimeout, options.idleTimeout, error)
        && checkSeconds("--reconnect", raw.reconnectDelay, options.reconnectDelay, error)
        && readCredentials(raw, options, error);
}

} // namespace qorucli
