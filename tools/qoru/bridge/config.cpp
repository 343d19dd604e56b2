/*
 * Builds the bridge's configuration from two sources, a key file and the command line.
 * parseBridgeOptions only collects what was typed into BridgeOptions. loadConfig starts from the
 * defaults, lays the file's values over them through readConfigText, then those options, and last
 * makes the checks that need the merged result. Devices from both sources go through addDevice and
 * brokers through parseBrokerUrl, so the same rules hold for either. A failure comes back as false
 * with the reason in `error`.
 */
#include "config.h"

#include "glib_ptr.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qorucli::bridge {

namespace {

// The trailing space belongs to the prefix: "[device lamp]" gives the name "lamp", while a group
// called "[devices]" does not match.
constexpr char kDevicePrefix[] = "device ";

constexpr const char* kSummary =
    "Carries the events of every device into an MQTT broker: topic PREFIX/NAME/TOPIC-PATH, the\n"
    "notification as payload, property states retained. The last event id the broker acknowledged\n"
    "is kept per device in the state file, and every reconnect resumes from it.\n"
    "\n"
    "Signals: SIGHUP reloads the device list, SIGUSR1 prints a status line per device, SIGTERM\n"
    "writes the state file and ends.";

// A missing key, a value GLib cannot read and an empty value all come back as an empty string, so
// callers that must tell "absent" from "empty" ask g_key_file_has_key themselves.
std::string stringOf(GKeyFile* file, const char* group, const char* key)
{
    qoru::GUnique<char> value(g_key_file_get_string(file, group, key, nullptr));
    return value ? std::string(value.get()) : std::string();
}

// An absent key is success and leaves `target` alone, which is how the defaults survive. A value
// that is present must lie between 0 and 4294967295, and `target` is written only once it has
// passed.
bool readCount(GKeyFile* file, const char* group, const char* key, uint32_t& target, std::string& error)
{
    if (!g_key_file_has_key(file, group, key, nullptr))
        return true;
    qoru::GUniqueOut<GError> failure;
    // Read as 64 bits so that the range check sees the real number: 4294967296 is refused here,
    // where a direct narrowing would turn it into 0.
    gint64 value = g_key_file_get_int64(file, group, key, &failure.out());
    if (failure || value < 0 || value > G_MAXUINT32) {
        error = std::string("[") + group + "] " + key + ": not a count";
        return false;
    }
    target = uint32_t(value);
    return true;
}

// A device's name is a topic level and a line of the state file: printable, no '/'.
bool checkDeviceName(const std::string& name, std::string& error)
{
    // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would be
    // negative there and be taken for control characters.
    bool printable =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
    if (name.empty() || !printable || name.find('/') != std::string::npos) {
        error = "device name \"" + name + "\": empty, or with a '/' or a control character";
        return false;
    }
    return true;
}

// A name already in the list has its entry replaced as a whole, in the same position, so names
// stay unique. A `--device` entry carries only name and URL; when it replaces a device of the
// file, that device's user, password, token and cafile go with it.
bool addDevice(BridgeConfig& config, DeviceConfig device, std::string& error)
{
    if (!checkDeviceName(device.name, error))
        return false;
    if (!isClientUrl(device.url)) {
        error = "device " + device.name + ": not a ws://, wss:// or unix: URL: " + device.url;
        return false;
    }
    auto same = [&](const DeviceConfig& other) { return other.name == device.name; };
    auto found = std::find_if(config.devices.begin(), config.devices.end(), same);
    if (found != config.devices.end())
        *found = std::move(device);
    else
        config.devices.push_back(std::move(device));
    return true;
}

bool readBrokerUrls(const std::string& list, BrokerConfig& broker, std::string& error)
{
    qoru::GUnique<char*> parts(g_strsplit(list.c_str(), ";", -1));
    for (char** part = parts.get(); *part; ++part) {
        // g_strstrip works in place and returns the pointer it was given, so the piece still
        // belongs to `parts`, which frees it.
        std::string text = g_strstrip(*part);
        if (text.empty())
            continue;
        BrokerUrl url;
        if (!parseBrokerUrl(text, url, error))
            return false;
        broker.urls.push_back(url);
    }
    return true;
}

} // namespace

// `url` is written only on success. Scheme, host and port are all that is taken from the text.
bool parseBrokerUrl(const std::string& text, BrokerUrl& url, std::string& error)
{
    qoru::GUniqueOut<GError> failure;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &failure.out());
    if (!uri) {
        error = "broker URL " + text + ": " + failure->message;
        return false;
    }
    std::string scheme = g_uri_get_scheme(uri);
    // This pointer belongs to `uri`. The host has to be copied into `parsed` before the unref
    // below.
    const char* host = g_uri_get_host(uri);
    int port = g_uri_get_port(uri);
    bool known = scheme == "mqtt" || scheme == "mqtts";
    BrokerUrl parsed{host ? host : "", port, scheme == "mqtts"};
    g_uri_unref(uri);
    if (!known || parsed.host.empty()) {
        error = "broker URL " + text + ": not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
        return false;
    }
    if (parsed.port <= 0)
        parsed.port = parsed.tls ? 8883 : 1883;
    url = parsed;
    return true;
}

// Values go straight into `config` as they are read, so after a false return it may be partly
// filled and should not be used.
bool readConfigText(const std::string& text, BridgeConfig& config, std::string& error)
{
    qoru::GUnique<GKeyFile> file(g_key_file_new());
    qoru::GUniqueOut<GError> failure;
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &failure.out())) {
        error = failure->message;
        return false;
    }
    GKeyFile* keys = file.get();
    if (std::string stateFile = stringOf(keys, "bridge", "state-file"); !stateFile.empty())
        config.stateFile = stateFile;
    // The chain stops at the first bad count, so `error` names that key and is not overwritten by
    // a later one.
    if (!readCount(keys, "bridge", "max-inflight", config.maxInflight, error)
        || !readCount(keys, "bridge", "max-queued", config.maxQueued, error)
        || !readCount(keys, "bridge", "state-flush-ms", config.stateFlushMs, error)
        || !readCount(keys, "bridge", "max-backoff-ms", config.maxBackoffMs, error)
        || !readCount(keys, "bridge", "device-keepalive", config.deviceKeepalive, error))
        return false;

    BrokerConfig& broker = config.broker;
    if (!readBrokerUrls(stringOf(keys, "broker", "urls"), broker, error))
        return false;
    if (std::string id = stringOf(keys, "broker", "client-id"); !id.empty())
        broker.clientId = id;
    // Tested by presence, unlike client-id: "prefix=" in the file really sets an empty prefix
    // instead of keeping the default.
    if (g_key_file_has_key(keys, "broker", "prefix", nullptr))
        broker.prefix = stringOf(keys, "broker", "prefix");
    broker.user = stringOf(keys, "broker", "user");
    broker.caFile = stringOf(keys, "broker", "cafile");
    if (std::string path = stringOf(keys, "broker", "password-file");
        !path.empty() && !readPasswordFile(path, "password-file", broker.password, error))
        return false;
    // Seeded with the current value, since readCount leaves it untouched when the key is absent.
    // The detour through `number` is needed because the field is an int.
    uint32_t number = uint32_t(broker.qos);
    if (!readCount(keys, "broker", "qos", number, error))
        return false;
    if (number > 1) {
        error = "[broker] qos: 0 or 1";
        return false;
    }
    broker.qos = int(number);
    number = uint32_t(broker.keepalive);
    if (!readCount(keys, "broker", "keepalive", number, error))
        return false;
    // Small values are raised, not refused: 0 and 3 both become 5, while 30 stays 30.
    broker.keepalive = int(std::max<uint32_t>(number, 5));

    // Groups that do not start with the device prefix are passed over without an error.
    gsize count = 0;
    qoru::GUnique<char*> groups(g_key_file_get_groups(keys, &count));
    for (gsize i = 0; i < count; ++i) {
        const char* group = groups.get()[i];
        if (strncmp(group, kDevicePrefix, strlen(kDevicePrefix)) != 0)
            continue;
        DeviceConfig device;
        device.name = group + strlen(kDevicePrefix);
        device.url = stringOf(keys, group, "url");
        device.caFile = stringOf(keys, group, "cafile");
        device.user = stringOf(keys, group, "user");
        if (std::string path = stringOf(keys, group, "password-file");
            !path.empty() && !readPasswordFile(path, "password-file", device.password, error))
            return false;
        device.token = stringOf(keys, group, "token");
        if (!device.token.empty() && !device.user.empty()) {
            error = std::string("[") + group + "] token: either a token or a user, not both";
            return false;
        }
        if (!addDevice(config, std::move(device), error))
            return false;
    }
    return true;
}

// argv[0] is taken as the program name, so the real arguments start at argv[1].
bool parseBridgeOptions(int argc, char** argv, BridgeOptions& options, std::string& error)
{
    char* configFile = nullptr;
    char** devices = nullptr;
    char** brokers = nullptr;
    char* stateFile = nullptr;
    char* prefix = nullptr;
    char* clientId = nullptr;
    // -1 stands for "not given". An explicit 0 therefore still reaches loadConfig, which refuses
    // it.
    int maxInflight = -1;
    int maxQueued = -1;
    // The entries hold the addresses of the locals above, which GLib fills during the parse. The
    // empty entry at the end terminates the table.
    const GOptionEntry entries[] = {
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &configFile, "the bridge's configuration (GKeyFile)", "FILE"},
        {"device", 0, 0, G_OPTION_ARG_STRING_ARRAY, &devices, "a device to carry (repeatable)", "NAME=URL"},
        {"broker", 0, 0, G_OPTION_ARG_STRING_ARRAY, &brokers, "an MQTT broker, tried in turn (repeatable)",
         "mqtt://HOST:PORT"},
        {"state-file", 0, 0, G_OPTION_ARG_FILENAME, &stateFile, "where the last acknowledged ids are kept", "FILE"},
        {"prefix", 0, 0, G_OPTION_ARG_STRING, &prefix, "the first topic level (default qoru)", "PREFIX"},
        {"client-id", 0, 0, G_OPTION_ARG_STRING, &clientId, "the MQTT client id (default qoru-bridge)", "ID"},
        {"max-inflight", 0, 0, G_OPTION_ARG_INT, &maxInflight,
         "unacknowledged publishes per device before it is stopped (default 100)", "N"},
        {"max-queued", 0, 0, G_OPTION_ARG_INT, &maxQueued,
         "notifications waiting per device before it is stopped (default 10000)", "N"},
        {},
    };
    qoru::GUnique<GOptionContext> context(g_option_context_new("- carry device events into MQTT"));
    g_option_context_set_summary(context.get(), kSummary);
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    qoru::GUniqueOut<GError> failure;
    // GLib removes the options it recognised from argc and argv; what is left beyond argv[0] is
    // reported as unexpected below.
    bool parsed = g_option_context_parse(context.get(), &argc, &argv, &failure.out());
    // Copies the array and frees GLib's. An option that was never given leaves a null pointer,
    // which gives an empty list.
    auto list = [](char** texts) {
        std::vector<std::string> out;
        for (char** text = texts; text && *text; ++text)
            out.emplace_back(*text);
        g_strfreev(texts);
        return out;
    };
    auto take = [](char* text) {
        std::string out = text ? text : "";
        g_free(text);
        return out;
    };
    // Everything is moved out before `parsed` is looked at, so that GLib's strings are freed on
    // the error returns too.
    options.configFile = take(configFile);
    options.devices = list(devices);
    options.brokers = list(brokers);
    options.stateFile = take(stateFile);
    options.prefix = take(prefix);
    options.clientId = take(clientId);
    options.maxInflight = maxInflight;
    options.maxQueued = maxQueued;
    if (!parsed) {
        error = failure->message;
        return false;
    }
    if (argc > 1) {
        error = std::string("unexpected argument: ") + argv[1];
        return false;
    }
    // With a config file, devices and brokers may come from there, so only a run without one must
    // name both.
    if (options.configFile.empty() && (options.devices.empty() || options.brokers.empty())) {
        error = "bridge needs --config FILE, or --device NAME=URL and --broker URL";
        return false;
    }
    return true;
}

bool loadConfig(const BridgeOptions& options, BridgeConfig& config, std::string& error)
{
    // Starting afresh matters on a reload: devices removed from the file must disappear, and the
    // broker URLs, which are appended, must not pile up.
    config = BridgeConfig();
    if (!options.configFile.empty()) {
        qoru::GUniqueOut<GError> failure;
        gchar* contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(options.configFile.c_str(), &contents, &length, &failure.out())) {
            error = failure->message;
            return false;
        }
        std::string text(contents, length);
        g_free(contents);
        if (!readConfigText(text, config, error)) {
            error = options.configFile + ": " + error;
            return false;
        }
    }
    for (const std::string& entry : options.devices) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            error = "--device " + entry + ": not NAME=URL";
            return false;
        }
        if (!addDevice(config, {entry.substr(0, equals), entry.substr(equals + 1)}, error))
            return false;
    }
    // Brokers on the command line replace the file's list instead of extending it. The file's
    // user, password, cafile and qos stay in force for them.
    if (!options.brokers.empty()) {
        config.broker.urls.clear();
        for (const std::string& text : options.brokers) {
            BrokerUrl url;
            if (!parseBrokerUrl(text, url, error))
                return false;
            config.broker.urls.push_back(url);
        }
    }
    if (!options.stateFile.empty())
        config.stateFile = options.stateFile;
    if (!options.prefix.empty())
        config.broker.prefix = options.prefix;
    if (!options.clientId.empty())
        config.broker.clientId = options.clientId;
    if (options.maxInflight >= 0)
        config.maxInflight = uint32_t(options.maxInflight);
    if (options.maxQueued >= 0)
        config.maxQueued = uint32_t(options.maxQueued);

    // Checked only after the merge, because either source may supply the value. A configuration
    // without devices passes.
    if (config.broker.urls.empty()) {
        error = "no broker: [broker] urls or --broker";
        return false;
    }
    if (config.stateFile.empty()) {
        error = "no state file: [bridge] state-file or --state-file";
        return false;
    }
    // With max-inflight 0, DeviceLink::nextToSend would never hand out an entry, and nothing would
    // be published.
    if (config.maxInflight == 0 || config.maxQueued == 0) {
        error = "max-inflight and max-queued must be at least 1";
        return false;
    }
    return true;
}

// Only the beginning is compared, in lower case; what follows the scheme is not examined here.
bool isClientUrl(const std::string& url)
{
    return url.starts_with("ws://") || url.starts_with("wss://") || url.starts_with("unix:");
}

bool readPasswordFile(const std::string& path, const char* option, std::string& password, std::string& error)
{
    qoru::GUniqueOut<GError> failure;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &failure.out())) {
        error = std::string(option) + ": " + failure->message;
        return false;
    }
    std::string text(contents, length);
    g_free(contents);
    // Without a line end, find_first_of gives npos and the whole text is taken. "abc\r\n" gives
    // "abc", spaces are kept, and an empty first line gives an empty password, still with a true
    // return.
    password = text.substr(0, text.find_first_of("\r\n"));
    return true;
}

} // namespace qorucli::bridge
