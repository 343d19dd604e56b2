#include "reload.h"

#include "limit_options.h"

#include <functional>
#include <sstream>

namespace qorud {

namespace {

std::string quoted(const std::string& text)
{
    return text.empty() ? "none" : "'" + text + "'";
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ",") + name;
    return quoted(text);
}

std::string flag(bool on)
{
    return on ? "on" : "off";
}

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string octal(unsigned mode)
{
    std::ostringstream text;
    text << "0" << std::oct << mode;
    return text.str();
}

// One option as a text that tells a change, and whether a change takes effect at once.
struct OptionRow {
    const char* name;
    bool live;
    std::function<std::string(const Options&)> text;
    std::function<void(Options& applied, const Options& read)> take; // for a live one
};

const std::vector<OptionRow>& optionRows()
{
    static const std::vector<OptionRow> rows = {
        {"listen", false, [](const Options& o) { return quoted(o.listen); }, nullptr},
        {"ipv6-only", false, [](const Options& o) { return flag(o.ipv6Only); }, nullptr},
        {"path", false, [](const Options& o) { return quoted(o.path); }, nullptr},
        {"cert", false, [](const Options& o) { return quoted(o.certFile); }, nullptr},
        {"key", false, [](const Options& o) { return quoted(o.keyFile); }, nullptr},
        {"catalog", true, [](const Options& o) { return quoted(o.catalogFile); },
         [](Options& a, const Options& r) { a.catalogFile = r.catalogFile; }},
        {"events", false, [](const Options& o) { return quoted(o.eventsFile); }, nullptr},
        {"simulate", true, [](const Options& o) { return number(o.simulateRate); },
         [](Options& a, const Options& r) { a.simulateRate = r.simulateRate; }},
        {"functions", false, [](const Options& o) { return joined(o.functions); }, nullptr},
        {"functions-only", false, [](const Options& o) { return flag(o.functionsOnly); }, nullptr},
        {"verbose", true, [](const Options& o) { return flag(o.verbose); },
         [](Options& a, const Options& r) { a.verbose = r.verbose; }},
        {"debug", true, [](const Options& o) { return flag(o.debug); },
         [](Options& a, const Options& r) { a.debug = r.debug; }},
        {"allow-origin", true, [](const Options& o) { return joined(o.allowedOrigins); },
         [](Options& a, const Options& r) { a.allowedOrigins = r.allowedOrigins; }},
        {"busy-loop", false, [](const Options& o) { return flag(o.busyLoop); }, nullptr},
        {"initial-state", false, [](const Options& o) { return flag(o.initialState); }, nullptr},
        {"event-ids", false, [](const Options& o) { return flag(o.eventIds); }, nullptr},
        {"device-id", false, [](const Options& o) { return quoted(o.deviceId); }, nullptr},
        {"socket-mode", false, [](const Options& o) { return octal(o.socketMode); }, nullptr},
    };
    return rows;
}

std::string limitText(const Options& options, const char* name)
{
    auto it = options.limits.find(name);
    return it == options.limits.end() ? "the default" : std::to_string(it->second);
}

} // namespace

std::vector<std::string> applyReload(Options& running, const Options& read)
{
    std::vector<std::string> lines;
    for (const OptionRow& row : optionRows()) {
        std::string before = row.text(running);
        std::string after = row.text(read);
        if (before == after)
            continue;
        if (row.live) {
            row.take(running, read);
            lines.push_back(std::string(row.name) + " changed from " + before + " to " + after);
        } else {
            lines.push_back(std::string(row.name) + " changed from " + before + " to " + after
                                   + ": takes effect at the next restart");
        }
    }
    for (const LimitOption& option : limitOptions()) {
        std::string before = limitText(running, option.name);
        std::string after = limitText(read, option.name);
        if (before == after)
            continue;
        auto given = read.limits.find(option.name);
        if (given == read.limits.end()) {
            lines.push_back(std::string(option.name) + " no longer given: keeps " + before
                                   + " until the next restart");
            continue;
        }
        running.limits[option.name] = given->second;
        lines.push_back(std::string(option.name) + " changed from " + before + " to " + after);
    }
    return lines;
}

} // namespace qorud
