/*
 * Turns the text of one device message into MQTT publishes by scanning the JSON in place, without
 * building a document. readDeviceMessage has RapidJSON check the whole text first, so the small
 * scanners need only find where a value begins and ends. Its params go on to notificationsOf,
 * which cuts them into notifications, and carry makes the topic and payload of one of these.
 * Values and elements come back as views into the caller's text, which must outlive them;
 * unescaped strings, topics and payloads are copies.
 */
#include "message.h"

#include "json_text.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstdio>

namespace qorucli::bridge {

namespace {

constexpr size_t npos = std::string_view::npos;

size_t skipSpace(std::string_view text, size_t pos)
{
    // The four characters JSON counts as white space, and no others. At the end of the text this
    // gives text.size(), so callers check the bound before they read.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    return pos;
}

// Past the string whose opening quote is at `pos`.
size_t skipString(std::string_view text, size_t pos)
{
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\')
            ++pos;
        else if (text[pos] == '"')
            return pos + 1;
    }
    return npos;
}

// Past the object or array whose opening bracket is at `pos`: brackets counted outside strings.
size_t skipNested(std::string_view text, size_t pos)
{
    // Well-formed text has its brackets matched; a depth counter suffices for the extent.
    int depth = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (c == '"') {
            // Strings are jumped whole, so a bracket inside one never reaches the counter.
            pos = skipString(text, pos);
            if (pos == npos)
                return npos;
            continue;
        }
        // In {"a":[1]} the depth runs 1, 2, 1, 0 and the result is 9, the length of the text. The
        // two kinds of bracket share one counter, which relies on the text being well formed.
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            return pos + 1;
        ++pos;
    }
    return npos;
}

void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        // Two bytes: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

std::optional<uint32_t> hex4(std::string_view text, size_t pos)
{
    if (pos + 4 > text.size())
        return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data() + pos, text.data() + pos + 4, value, 16);
    // from_chars stops quietly at the first character that is no hex digit: "12G4" would yield
    // 0x12. Comparing the end makes sure all four digits were used.
    if (error != std::errc() || end != text.data() + pos + 4)
        return std::nullopt;
    return value;
}

// The text of the JSON string literal `literal`, quotes included.
std::optional<std::string> unescape(std::string_view literal)
{
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
        return std::nullopt;
    std::string out;
    // The bound leaves out the closing quote and keeps the read after a backslash inside the
    // literal.
    for (size_t pos = 1; pos + 1 < literal.size(); ++pos) {
        char c = literal[pos];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = literal[++pos];
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            std::optional<uint32_t> code = hex4(literal, pos + 1);
            if (!code)
                return std::nullopt;
            // Leaves `pos` on the last hex digit; the loop's own increment steps past it.
            pos += 4;
            if (*code >= 0xD800 && *code < 0xDC00 && literal.substr(pos + 1, 2) == "\\u") {
                std::optional<uint32_t> low = hex4(literal, pos + 3);
                if (low && *low >= 0xDC00 && *low < 0xE000) {
                    *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    pos += 6;
                }
            }
            appendUtf8(out, *code);
            break;
        }
        // Covers the escapes that stand for the character itself: quote, backslash and slash.
        default:
            out += e;
            break;
        }
    }
    return out;
}

// Visits the members of an object: name literal and value text. False when `object` is not one.
template <typename Visit> bool forEachMember(std::string_view object, Visit visit)
{
    size_t pos = skipSpace(object, 0);
    if (pos >= object.size() || object[pos] != '{')
        return false;
    pos = skipSpace(object, pos + 1);
    if (pos < object.size() && object[pos] == '}')
        return true;
    while (pos < object.size()) {
        if (object[pos] != '"')
            return false;
        size_t nameEnd = skipString(object, pos);
        if (nameEnd == npos)
            return false;
        std::string_view name = object.substr(pos, nameEnd - pos);
        pos = skipSpace(object, nameEnd);
        if (pos >= object.size() || object[pos] != ':')
            return false;
        size_t valueStart = skipSpace(object, pos + 1);
        // A nested value is passed over as a whole, so its inner members are not taken for members
        // of this object.
        size_t valueEnd = skipValue(object, valueStart);
        if (valueEnd == npos)
            return false;
        // The visitor returns true to end the walk early; what follows that member is then not
        // looked at.
        if (visit(name, object.substr(valueStart, valueEnd - valueStart)))
            return true;
        pos = skipSpace(object, valueEnd);
        if (pos < object.size() && object[pos] == ',') {
            pos = skipSpace(object, pos + 1);
            continue;
        }
        return pos < object.size() && object[pos] == '}';
    }
    return false;
}

// The source items of a notification's data, each as one topic level "NAME=VALUE".
std::vector<std::string> sourceLevels(std::optional<std::string_view> data)
{
    std::vector<std::string> levels;
    // A missing step on the way to Source.SimpleItem leaves the list empty, and the topic then
    // gets no extra level.
    std::optional<std::string_view> source = data ? memberOf(*data, "Source") : std::nullopt;
    std::optional<std::string_view> items = source ? memberOf(*source, "SimpleItem") : std::nullopt;
    if (!items)
        return levels;
    for (std::string_view item : elementsOf(*items)) {
        std::optional<std::string> name = stringMemberOf(item, "Name");
        std::optional<std::string> value = stringMemberOf(item, "Value");
        // An item lacking either string is left out. Slashes are escaped to keep the item within
        // one level: name "A/B" with value "1" gives "A%2FB=1".
        if (name && value)
            levels.push_back(escapeTopicText(*name, true) + "=" + escapeTopicText(*value, true));
    }
    return levels;
}

} // namespace

std::optional<EventId> parseEventId(std::string_view text)
{
    size_t dash = text.find('-');
    // Both halves must be there and the dash must be single: "x7-42" passes, while "x7-", "-42"
    // and "a-b-1" do not.
    if (dash == npos || dash == 0 || dash + 1 >= text.size() || text.find('-', dash + 1) != npos)
        return std::nullopt;
    EventId id{std::string(text.substr(0, dash))};
    const char* begin = text.data() + dash + 1;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(begin, end, id.seq);
    // Refuses trailing characters, as in "42x", and numbers too large for 64 bits.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return id;
}

bool isCarried(const std::optional<EventId>& last, const EventId& id)
{
    // Sequence numbers are compared only within one epoch. With "a-10" as the last, "a-7" and
    // "a-10" count as carried, "a-11" and "b-3" do not.
    return last && last->epoch == id.epoch && id.seq <= last->seq;
}

size_t skipValue(std::string_view text, size_t pos)
{
    pos = skipSpace(text, pos);
    if (pos >= text.size())
        return npos;
    char c = text[pos];
    if (c == '"')
        return skipString(text, pos);
    if (c == '{' || c == '[')
        return skipNested(text, pos);
    size_t end = pos;
    // A number, true, false or null runs to the next delimiter and its spelling is not checked
    // here. Trailing space stays out of the value, which lets readDeviceMessage compare the id
    // text directly.
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && text[end] != ' '
           && text[end] != '\t' && text[end] != '\n' && text[end] != '\r')
        ++end;
    return end == pos ? npos : end;
}

namespace {

// The first value of each of `names` in `object`, found in one pass that ends once all are found.
template <size_t N>
std::array<std::optional<std::string_view>, N> membersOf(std::string_view object,
                                                         const std::array<std::string_view, N>& names)
{
    std::array<std::optional<std::string_view>, N> found;
    size_t left = N;
    forEachMember(object, [&](std::string_view literal, std::string_view value) {
        for (size_t i = 0; i < N; ++i) {
            // Names the bridge asks for are plain ASCII; an escaped name is never one of them.
            if (!found[i] && literal.size() == names[i].size() + 2 && literal.substr(1, names[i].size()) == names[i]) {
                // A slot once filled is not written again, so the first of duplicate members wins.
                // Slots follow the order of `names`, on which the structured bindings in the
                // callers depend.
                found[i] = value;
                --left;
                break;
            }
        }
        return left == 0;
    });
    return found;
}

// A string value unescaped, or nothing when the value is absent or no string.
std::optional<std::string> stringValue(std::optional<std::string_view> value)
{
    if (!value || value->empty() || value->front() != '"')
        return std::nullopt;
    return unescape(*value);
}

} // namespace

// Walks the object from its start on each call; code that needs several members gets them from
// membersOf in one pass.
std::optional<std::string_view> memberOf(std::string_view object, std::string_view name)
{
    return membersOf<1>(object, {name})[0];
}

std::optional<std::string> stringMemberOf(std::string_view object, std::string_view name)
{
    return stringValue(memberOf(object, name));
}

std::vector<std::string_view> elementsOf(std::string_view array)
{
    std::vector<std::string_view> elements;
    size_t pos = skipSpace(array, 0);
    if (pos >= array.size() || array[pos] != '[')
        return elements;
    pos = skipSpace(array, pos + 1);
    if (pos < array.size() && array[pos] == ']')
        return elements;
    while (pos < array.size()) {
        size_t end = skipValue(array, pos);
        // Drops the elements already collected: a broken array gives nothing rather than a part.
        // "[1,]" ends here too, since no value starts at the bracket.
        if (end == npos)
            return {};
        elements.push_back(array.substr(pos, end - pos));
        pos = skipSpace(array, end);
        if (pos < array.size() && array[pos] == ',') {
            pos = skipSpace(array, pos + 1);
            continue;
        }
        if (pos < array.size() && array[pos] == ']')
            return elements;
        return {};
    }
    return {};
}

DeviceMessage readDeviceMessage(std::string_view text, std::string_view requestId)
{
    // Checked without a document: iterative, so that no nesting takes the stack, and strict on
    // encoding and on anything after the value.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::Reader reader;
    // Accepts each parse event and stores nothing; only the verdict of the parser is wanted.
    rapidjson::BaseReaderHandler<> ignore;
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
    if (!reader.Parse<kFlags>(stream, ignore))
        return {DeviceMessage::Kind::Unreadable, rapidjson::GetParseError_En(reader.GetParseErrorCode())};
    // RapidJSON accepts any JSON value at the root, such as an array or a number, so the object is
    // checked for separately.
    size_t start = skipSpace(text, 0);
    if (start >= text.size() || text[start] != '{')
        return {DeviceMessage::Kind::Unreadable, "not a JSON object"};

    auto [id, result, error, method, params] =
        membersOf<5>(text, {std::string_view("id"), "result", "error", "method", "params"});
    // Compared as raw JSON text: for request id 1, the string "1" in quotes is no match. `result`
    // is looked at before `error` and wins if both are present.
    if (id && *id == requestId) {
        if (result)
            return {DeviceMessage::Kind::Result, *result};
        if (error)
            return {DeviceMessage::Kind::Error, *error};
    }
    // A message with an id is never taken as a notification, whatever its method.
    if (!id && stringValue(method) == "notify")
        return {DeviceMessage::Kind::Notification, params.value_or("{}")};
    return {};
}

std::vector<std::string_view> notificationsOf(std::string_view params)
{
    std::optional<std::string_view> list = memberOf(params, "notifications");
    return list ? elementsOf(*list) : std::vector<std::string_view>{};
}

std::string escapeTopicText(std::string_view text, bool slashToo)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&](char c) {
        // Room for '%', two hex digits and the closing NUL. The cast to unsigned char keeps bytes
        // from 0x80 up from being sign-extended into more digits.
        char buffer[4];
        snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
        out += buffer;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // libmosquitto refuses a topic with a control character (U+0001-U+001F, U+007F-U+009F) as
        // malformed UTF-8: its bytes are escaped too, those of U+0080-U+009F both.
        bool c1Control = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F
            && static_cast<unsigned char>(text[i + 1]) >= 0x80;
        // U+0085 is C2 85 and becomes "%C2%85"; C2 A9 is a printable character and stays. The
        // increment consumes the second byte, which would otherwise be written again.
        if (c1Control) {
            escape(text[i]);
            escape(text[++i]);
        } else if (c == '+' || c == '#' || c < 0x20 || c == 0x7F || c == '%' || (slashToo && c == '/')) {
            escape(text[i]);
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<Carried> carry(std::string_view notification, std::string_view prefix, std::string_view device)
{
    auto [topicValue, idValue, data, deviceId, propertyValue] =
        membersOf<5>(notification, {std::string_view("topic"), "eventId", "data", "deviceId", "property"});
    std::optional<std::string> topic = stringValue(topicValue);
    if (!topic || topic->empty())
        return std::nullopt;

    Carried carried;
    // An id that is absent or does not parse leaves eventId empty; the notification is still
    // carried.
    if (std::optional<std::string> id = stringValue(idValue))
        carried.eventId = parseEventId(*id);

    std::string mqttTopic;
    // An empty prefix adds no slash, as the topic would otherwise begin with an empty level. The
    // prefix may span several levels, the device name is held to one: "p/q", "d/1" and topic "a/b"
    // give "p/q/d%2F1/a/b".
    if (!prefix.empty()) {
        mqttTopic += escapeTopicText(prefix, false);
        mqttTopic += '/';
    }
    mqttTopic += escapeTopicText(device, true);
    mqttTopic += '/';
    mqttTopic += escapeTopicText(*topic, false);
    for (const std::string& level : sourceLevels(data)) {
        mqttTopic += '/';
        mqttTopic += level;
    }

    std::string payload;
    if (deviceId) {
        payload = notification;
    } else {
        // The member is spliced in behind the opening brace and the rest stays byte for byte:
        // {"topic":"a"} from device d becomes {"deviceId":"d","topic":"a"}.
        size_t open = notification.find('{');
        size_t inner = skipSpace(notification, open + 1);
        bool empty = inner < notification.size() && notification[inner] == '}';
        payload = notification.substr(0, open + 1);
        payload += "\"deviceId\":";
        qoru::appendJsonString(payload, device);
        if (!empty)
            payload += ',';
        payload += notification.substr(open + 1);
    }

    std::optional<std::string> property = stringValue(propertyValue);
    bool state = property && (*property == "INIT" || *property == "CHANGED");
    bool deleted = property && *property == "DELETED";
    carried.replay = property && *property == "INIT";
    // The topic is copied, not moved, because a DELETED state needs it again below. That second
    // publish clears the retained message only if its topic equals the one the state was retained
    // under.
    carried.publishes.push_back({mqttTopic, std::move(payload), state});
    if (deleted)
        carried.publishes.push_back({std::move(mqttTopic), std::string(), true});
    return carried;
}

} // namespace qorucli::bridge
