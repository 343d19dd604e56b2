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

// One option: its name, whether a change takes effect at once, how its value reads in a line, and
// how its value is taken from the options read.
struct OptionRow {
    const char* name;
    bool live;
    std::function<std::string(const Options&)> text;
    std::function<void(Options& to, const Options& from)> take;
};

template <typename T> OptionRow row(const char* name, bool live, T Options::*member, std::string (*text)(const T&))
{
    return {name, live, [=](const Options& o) { return text(o.*member); },
            [=](Options& to, const Options& from) { to.*member = from.*member; }};
}

std::string asFlag(const bool& on)
{
    return flag(on);
}
std::string asRate(const double& rate)
{
    return number(rate);
}
std::string asMode(const unsigned& mode)
{
    return octal(mode);
}
std::string asText(const std::string& text)
{
    return quoted(text);
}
std::string asList(const std::vector<std::string>& names)
{
    return joined(names);
}

// The limits have rows of their own (limitOptions()). An option without a row here still counts:
// a change of it is told as waiting for a restart (applyReload compares the whole options). The
// options of files that qorud's own code reads again on every SIGHUP (the access files) are live.
const std::vector<OptionRow>& optionRows()
{
    static const std::vector<OptionRow> rows = {
        row("listen", false, &Options::listen, asText),
        row("ipv6-only", false, &Options::ipv6Only, asFlag),
        row("path", false, &Options::path, asText),
        row("cert", false, &Options::certFile, asText),
        row("key", false, &Options::keyFile, asText),
        row("catalog", true, &Options::catalogFile, asText),
        row("events", false, &Options::eventsFile, asText),
        row("simulate", true, &Options::simulateRate, asRate),
        row("functions", false, &Options::functions, asList),
        row("functions-only", false, &Options::functionsOnly, asFlag),
        row("verbose", true, &Options::verbose, asFlag),
        row("debug", true, &Options::debug, asFlag),
        row("allow-origin", true, &Options::allowedOrigins, asList),
        row("busy-loop", false, &Options::busyLoop, asFlag),
        row("initial-state", false, &Options::initialState, asFlag),
        row("event-ids", false, &Options::eventIds, asFlag),
        row("device-id", false, &Options::deviceId, asText),
        row("socket-mode", false, &Options::socketMode, asMode),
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
    // Whatever differs beyond the rows is an option without a row: it waits for a restart too.
    Options probe = running;
    for (const OptionRow& row : optionRows())
        row.take(probe, read);
    probe.limits = read.limits;
    probe.configFile = read.configFile;
    if (!(probe == read))
        lines.push_back("other options changed: take effect at the next restart");
    for (const LimitOption& option : limitOptions()) {
        std::string before = limitText(running, option.name);
        std::string after = limitText(read, option.name);
        if (before == after)
            continue;
        auto given = read.limits.find(option.name);
        if (given == read.limits.end()) {
            lines.push_back(std::string(option.name) + " no longer given: keeps " + before + " until the next restart");
            continue;
        }
        running.limits[option.name] = given->second;
        lines.push_back(std::string(option.name) + " changed from " + before + " to " + after);
    }
    return lines;
}

} // namespace qorud
