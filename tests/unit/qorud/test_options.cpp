// qorud's options from the command line and from a configuration file: every option of the table
// is a key of the file and means there what it means on the command line, the command line wins,
// a file that cannot be read or that names what is not an option is refused, and the origins and
// addresses that could never work are refused before anything starts.
#include "limit_options.h"
#include "options.h"
#include "test_support.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using qoru::test::TempDir;
using qorud::OptionKey;
using qorud::Options;
using qorud::OptionsFault;

namespace {

struct Parsed {
    bool ok = false;
    Options options;
    std::string error;
    OptionsFault fault = OptionsFault::None;
};

Parsed parse(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "qorud");
    Parsed parsed;
    parsed.ok = qorud::parseOptions(arguments, parsed.options, parsed.error, &parsed.fault);
    return parsed;
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text)
{
    std::string path = dir.file(name);
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    return path;
}

// A value that each option takes, and what else the command line must say for it to be taken;
// an option not listed gets "x" (a file name or a name, for most options).
struct Sample {
    std::vector<std::string> values; // several for a repeatable option
    std::vector<std::string> alongside = {};
};

const std::map<std::string, Sample>& samples()
{
    static const std::map<std::string, Sample> table = {
        {"listen", {{"ws://[::1]:0"}}},
        {"ipv6-only", {{}, {"--listen=ws://[::]:0"}}},
        {"path", {{"/events"}}},
        {"cert", {{"c.pem"}, {"--key=k.pem", "--listen=wss://127.0.0.1:0"}}},
        {"key", {{"k.pem"}, {"--cert=c.pem", "--listen=wss://127.0.0.1:0"}}},
        {"events", {{"-"}}},
        {"simulate", {{"2.5"}}},
        {"functions", {{"a:one,b:two"}}},
        {"allow-origin", {{"https://console.example:8443", "http://[::1]:8080"}}},
        {"socket-mode", {{"0600"}}},
    };
    return table;
}

// Every option of the table is read from the file as the command line reads it: the same value
// gives the same options, and they are not the defaults (the key did something). An option whose
// sample value its own check refuses must be refused the same way from both.
TEST(ConfigFile, EveryOptionIsAKeyThatMeansWhatTheOptionMeans)
{
    TempDir dir;
    const Options defaults;
    for (const OptionKey& key : qorud::optionKeys()) {
        if (key.name == "config")
            continue;
        SCOPED_TRACE(key.name);
        auto found = samples().find(key.name);
        bool numeric = false;
        for (const qorud::LimitOption& limit : qorud::limitOptions())
            numeric = numeric || key.name == limit.name;
        Sample sample = found != samples().end() ? found->second : numeric ? Sample{{"7"}} : Sample{{"x"}};
        if (!key.takesValue)
            sample.values.clear();

        std::vector<std::string> command = sample.alongside;
        std::string fileValue;
        if (!key.takesValue) {
            command.push_back("--" + key.name);
            fileValue = "true";
        }
        for (const std::string& value : sample.values) {
            command.push_back("--" + key.name + "=" + value);
            fileValue += (fileValue.empty() ? "" : ";") + value;
        }
        std::string file = writeFile(dir, "qorud.conf", "[qorud]\n" + key.name + "=" + fileValue + "\n");
        std::vector<std::string> fromFile = sample.alongside;
        fromFile.push_back("--config=" + file);

        Parsed byCommand = parse(command);
        Parsed byFile = parse(fromFile);
        ASSERT_EQ(byFile.ok, byCommand.ok) << byFile.error << " / " << byCommand.error;
        if (!byCommand.ok) {
            EXPECT_EQ(byFile.error, byCommand.error);
            continue;
        }
        EXPECT_EQ(byFile.options.configFile, file);
        byFile.options.configFile.clear();
        EXPECT_TRUE(byFile.options == byCommand.options);
        EXPECT_FALSE(byCommand.options == parse(sample.alongside).options);
    }
}

TEST(ConfigFile, TheCommandLineOverridesTheFile)
{
    TempDir dir;
    std::string file =
        writeFile(dir, "qorud.conf",
                  "# a comment\n[qorud]\nlisten=ws://[::]:8080\nallow-origin=https://a.example;https://b.example\n"
                  "max-send-backlog=4096\nverbose=true\nsimulate=3\n");
    Parsed parsed =
        parse({"--config", file, "--listen", "ws://127.0.0.1:0", "--allow-origin=https://c.example", "--simulate=0"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.listen, "ws://127.0.0.1:0");
    // A repeatable option on the command line replaces the file's whole list.
    EXPECT_EQ(parsed.options.allowedOrigins, std::vector<std::string>{"https://c.example"});
    EXPECT_EQ(parsed.options.simulateRate, 0);
    // What the command line does not give comes from the file.
    EXPECT_EQ(parsed.options.limits.at("max-send-backlog"), 4096u);
    EXPECT_TRUE(parsed.options.verbose);
}

TEST(ConfigFile, FilesThatCannotBeUsedAreRefused)
{
    TempDir dir;
    struct Case {
        const char* description;
        const char* text; // null: no such file
        OptionsFault fault;
        const char* error; // a fragment
    };
    const Case cases[] = {
        {"no such file", nullptr, OptionsFault::Unreadable, "No such file"},
        {"not a key file", "listen=ws://127.0.0.1:0\n", OptionsFault::Usage, "--config"},
        {"a key that is no option", "[qorud]\nmax-send-backlogg=1\n", OptionsFault::Usage,
         "[qorud] max-send-backlogg: no such option"},
        {"another group", "[qorud]\n[mosquitto]\nport=1883\n", OptionsFault::Usage, "unknown group [mosquitto]"},
        {"a flag that is not true or false", "[qorud]\nverbose=yes\n", OptionsFault::Usage,
         "verbose: a flag takes true or false"},
        {"a file that names another", "[qorud]\nconfig=/etc/qoru/other.conf\n", OptionsFault::Usage, "names no other"},
        {"a value the option refuses", "[qorud]\nmax-send-backlog=lots\n", OptionsFault::Usage,
         "--max-send-backlog: not a whole number: 'lots'"},
        {"an address that cannot listen", "[qorud]\nlisten=ftp://127.0.0.1:21\n", OptionsFault::Usage, "--listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string file = c.text ? writeFile(dir, "qorud.conf", c.text) : dir.file("missing.conf");
        Parsed parsed = parse({"--config", file});
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.fault, c.fault);
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    }
    // An empty file, or one of comments alone, leaves every default.
    Parsed empty = parse({"--config", writeFile(dir, "qorud.conf", "# nothing yet\n")});
    ASSERT_TRUE(empty.ok) << empty.error;
    empty.options.configFile.clear();
    EXPECT_TRUE(empty.options == Options{});
}

// The checks of the command line that would otherwise let qorud start and never work as asked.
TEST(Options, RefusesWhatCouldNeverWork)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* error; // a fragment; empty: accepted
    };
    const Case cases[] = {
        {{"--listen", "ws://127.0.0.1:0"}, ""},
        {{"--listen", "ws://[::]:0", "--ipv6-only"}, ""},
        {{"--listen", "ws://localhost:0"}, ""},
        {{"--listen", "127.0.0.1:8080"}, "is not a ws://, wss://, http:// or https:// URL"},
        {{"--listen", "ftp://127.0.0.1:21"}, "is not a ws://"},
        {{"--listen", "ws://camera.local:0"}, "host 'camera.local' is not an IP address"},
        {{"--listen", "ws://0:0"}, "host '0' is not a dotted IPv4 address"},
        {{"--listen", "ws://[::1"}, "'[' without its ']'"},
        {{"--listen", "ws://127.0.0.1:0", "--ipv6-only"}, "--ipv6-only is for an IPv6 address"},
        {{"--allow-origin", "*"}, ""},
        {{"--allow-origin", "https://console.example:8443"}, ""},
        {{"--allow-origin", "http://127.0.0.1:8080"}, ""},
        {{"--allow-origin", "http://[::1]:8080"}, ""},
        {{"--allow-origin", "http://localhost"}, ""},
        {{"--allow-origin", "example.com"}, "'example.com' is not an origin"},
        {{"--allow-origin", "https://example.com/"}, "is not an origin"},
        {{"--allow-origin", "https://example.com/page"}, "is not an origin"},
        {{"--allow-origin", "HTTPS://example.com"}, "is not an origin"},
        {{"--allow-origin", "https://Example.com"}, "is not an origin"},
        {{"--allow-origin", "https://example.com:"}, "is not an origin"},
        {{"--allow-origin", "https://example.com:0"}, "is not an origin"},
        {{"--allow-origin", "https://example.com:65536"}, "is not an origin"},
        {{"--allow-origin", "https://"}, "is not an origin"},
        {{"--allow-origin", "://example.com"}, "is not an origin"},
        {{"--allow-origin", "http://[::1"}, "is not an origin"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments)
            joined += argument + " ";
        SCOPED_TRACE(joined);
        Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.ok, *c.error == '\0') << parsed.error;
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        if (!parsed.ok) {
            EXPECT_EQ(parsed.fault, OptionsFault::Usage);
        }
    }
}

// A service serves the device's events, not invented ones, unless asked to.
TEST(Options, SimulatesNothingByDefault)
{
    Parsed parsed = parse({});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.options.simulateRate, 0);
}

} // namespace
