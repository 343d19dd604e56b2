// What the bridge is told: the devices, the broker, the state file and its bounds, from a
// GKeyFile (`--config FILE`) and the command line, the command line winning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorucli::bridge {

struct DeviceConfig {
    std::string name; // names the device in topics and in the state file
    std::string url;  // ws://, wss:// or unix:SOCKET:PATH
    std::string caFile;
    std::string user;
    std::string password; // from password-file; never logged
    std::string token;    // a bearer token; never logged

    bool operator==(const DeviceConfig&) const = default;
};

struct BrokerUrl {
    std::string host;
    int port = 1883;
    bool tls = false;

    bool operator==(const BrokerUrl&) const = default;
};

struct BrokerConfig {
    std::vector<BrokerUrl> urls; // tried in turn
    std::string clientId = "qoru-bridge";
    std::string prefix = "qoru";
    int qos = 1;
    std::string user;
    std::string password; // from password-file; never logged
    std::string caFile;   // mqtts://: the CAs to trust; empty: the system's
    int keepalive = 30;   // seconds between MQTT pings when nothing else is sent
};

// A device whose broker does not keep up is stopped from reading once it has this many publishes
// unacknowledged, or this many notifications waiting to be published. The defaults bound a device
// to a few megabytes and outlast a broker restart of several seconds at a hundred events a second.
inline constexpr uint32_t kDefaultMaxInflight = 100;
inline constexpr uint32_t kDefaultMaxQueued = 10000;
// How often acknowledged ids are written to the state file, at most.
inline constexpr uint32_t kDefaultStateFlushMs = 200;
// The cap of the reconnection back-off on both sides.
inline constexpr uint32_t kDefaultMaxBackoffMs = 5000;

struct BridgeConfig {
    std::string stateFile;
    BrokerConfig broker;
    std::vector<DeviceConfig> devices;
    uint32_t maxInflight = kDefaultMaxInflight;
    uint32_t maxQueued = kDefaultMaxQueued;
    uint32_t stateFlushMs = kDefaultStateFlushMs;
    uint32_t maxBackoffMs = kDefaultMaxBackoffMs;
    uint32_t deviceKeepalive = 20; // seconds between WebSocket pings to a device; 0: none
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (1883 and 8883 by default).
bool parseBrokerUrl(const std::string& text, BrokerUrl& url, std::string& error);

// Reads a config file's text into `config`; files named in it (password-file) are read relative
// to the working directory. False with `error` set on a bad file.
bool readConfigText(const std::string& text, BridgeConfig& config, std::string& error);

// What the command line gives besides the file.
struct BridgeOptions {
    std::string configFile;
    std::vector<std::string> devices; // NAME=URL
    std::vector<std::string> brokers; // URL
    std::string stateFile;
    std::string prefix;
    std::string clientId;
    int maxInflight = -1; // -1: not given
    int maxQueued = -1;
};

// The command line after "bridge". False with `error` set on a usage error.
bool parseBridgeOptions(int argc, char** argv, BridgeOptions& options, std::string& error);

// The whole configuration: the file (when given), then the command line over it. Called again on
// SIGHUP.
bool loadConfig(const BridgeOptions& options, BridgeConfig& config, std::string& error);

// Whether `url` is one the WebSocket client connects to: ws://, wss:// or unix:SOCKET:PATH.
bool isClientUrl(const std::string& url);

// The first line of the password file `path` (a line feed is not part of the password). On
// failure, `error` says why, after `option` (the option or key that named the file).
bool readPasswordFile(const std::string& path, const char* option, std::string& password, std::string& error);

} // namespace qorucli::bridge
