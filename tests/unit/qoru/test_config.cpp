// The bridge's configuration: the file's groups and keys as documented, the command line over the
// file, and the files it refuses with a reason.
#include "config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

using namespace qorucli::bridge;

namespace {

TEST(BridgeConfig, ReadsTheDocumentedFile)
{
    // The password has to be in a real file, because the configuration text only names its path
    // and readConfigText opens it.
    gchar* passwordFile = nullptr;
    int fd = g_file_open_tmp("qoru-bridge-pw-XXXXXX", &passwordFile, nullptr);
    ASSERT_GE(fd, 0);
    // The count is checked so that a short write fails here and not later as a wrong password.
    ASSERT_EQ(write(fd, "s3cret\nignored\n", 15), 15);
    close(fd);
    std::string text = std::string(
                           "[bridge]\nstate-file=/var/lib/qoru/bridge.state\nmax-inflight=7\n"
                           "[broker]\nurls=mqtt://broker-a.site:1883;mqtts://broker-b.site\n"
                           "client-id=site-a-bridge\nprefix=site\nqos=1\nuser=u\npassword-file=")
        + passwordFile + "\ncafile=/etc/ca.pem\n[device cam-7]\nurl=wss://cam-7.local/ws\ncafile=/etc/site-ca.pem\n"
        + "[device door]\nurl=unix:/run/qoru.sock:/ws\n";
    BridgeConfig config;
    std::string error;
    // The temporary file is removed only after this call, since the password is read from it
    // during parsing.
    ASSERT_TRUE(readConfigText(text, config, error)) << error;
    g_unlink(passwordFile);
    g_free(passwordFile);

    EXPECT_EQ(config.stateFile, "/var/lib/qoru/bridge.state");
    EXPECT_EQ(config.maxInflight, 7u);
    // The text sets no max-queued, so the default has to stand.
    EXPECT_EQ(config.maxQueued, kDefaultMaxQueued);
    ASSERT_EQ(config.broker.urls.size(), 2u);
    EXPECT_EQ(config.broker.urls[0], (BrokerUrl{"broker-a.site", 1883, false}));
    // This URL gives no port: mqtts supplies 8883 and sets the last field to true, where the first
    // URL kept its own 1883 and false.
    EXPECT_EQ(config.broker.urls[1], (BrokerUrl{"broker-b.site", 8883, true}));
    EXPECT_EQ(config.broker.clientId, "site-a-bridge");
    EXPECT_EQ(config.broker.prefix, "site");
    EXPECT_EQ(config.broker.password, "s3cret") << "the first line, without its line feed";
    ASSERT_EQ(config.devices.size(), 2u);
    EXPECT_EQ(config.devices[0].name, "cam-7");
    // A device's cafile is its own; the broker's /etc/ca.pem must not show up here.
    EXPECT_EQ(config.devices[0].caFile, "/etc/site-ca.pem");
    EXPECT_EQ(config.devices[1].url, "unix:/run/qoru.sock:/ws");
}

TEST(BridgeConfig, RefusesWhatItCannotCarry)
{
    struct Case {
        const char* description;
        const char* text;
        // Only a part is compared, so an error can be reworded as long as it still names what was
        // refused.
        const char* reason; // a part of the error
    };
    // Several texts leave out the broker URLs, the devices or the state file, yet the error must
    // be about the bad value and not about what is absent.
    const Case cases[] = {
        {"not a key file", "url=x", "Key file"},
        {"a broker URL of another scheme", "[broker]\nurls=http://b:1883\n", "mqtt://"},
        {"QoS 2", "[broker]\nqos=2\n", "qos"},
        {"a device URL of another scheme", "[device a]\nurl=http://a/ws\n", "not a ws://"},
        {"a device name with a slash", "[device a/b]\nurl=ws://a/ws\n", "device name"},
        {"a negative bound", "[bridge]\nmax-queued=-1\n", "max-queued"},
        {"a password file that is not there", "[broker]\npassword-file=/nonexistent/pw\n", "password-file"},
        {"a token beside a user", "[device a]\nurl=ws://a/ws\nuser=u\ntoken=t\n", "token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Both are new for each case, so a reason left from the case before cannot satisfy the
        // search below.
        BridgeConfig config;
        std::string error;
        EXPECT_FALSE(readConfigText(c.text, config, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(BridgeConfig, TheCommandLineGoesOverTheFile)
{
    gchar* file = nullptr;
    int fd = g_file_open_tmp("qoru-bridge-conf-XXXXXX", &file, nullptr);
    ASSERT_GE(fd, 0);
    const char text[] = "[bridge]\nstate-file=/a\n[broker]\nurls=mqtt://a\n[device cam]\nurl=ws://old/ws\n";
    // The array's size counts the terminating NUL, which must not reach the file, hence the minus
    // one.
    ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    close(fd);

    BridgeOptions options;
    options.configFile = file;
    // The file already has cam, so it takes the new URL in place and door is added after it: two
    // devices, not three.
    options.devices = {"cam=ws://new/ws", "door=unix:/s:/ws"};
    options.brokers = {"mqtt://b:1884"};
    options.maxQueued = 5;
    BridgeConfig config;
    std::string error;
    ASSERT_TRUE(loadConfig(options, config, error)) << error;
    g_unlink(file);
    g_free(file);
    ASSERT_EQ(config.devices.size(), 2u);
    EXPECT_EQ(config.devices[0].url, "ws://new/ws") << "a device named again is replaced, not doubled";
    ASSERT_EQ(config.broker.urls.size(), 1u);
    EXPECT_EQ(config.broker.urls[0], (BrokerUrl{"b", 1884, false}));
    // The options set no state file, so the file's value stays.
    EXPECT_EQ(config.stateFile, "/a");
    EXPECT_EQ(config.maxQueued, 5u);

    // Brokers and a state file are given, so the device without "=" is the one thing left to
    // refuse.
    BridgeOptions bad;
    bad.devices = {"no-url"};
    bad.brokers = {"mqtt://b"};
    bad.stateFile = "/s";
    EXPECT_FALSE(loadConfig(bad, config, error));
    EXPECT_NE(error.find("NAME=URL"), std::string::npos) << error;
}

} // namespace
