/*
 * Compiles a format text into a list of pieces and applies that list to the notifications of a
 * notify message. compileFormat resolves the escapes up front, so formatNotifications only walks
 * finished pieces. formatNotifications decodes the params with a single apireq, and the helpers
 * below it borrow that same request for the nested decoding and encoding that some fields need. A
 * field that is absent from a notification adds empty text, so the rest of its line is still made.
 */
#include "output.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"

#include <memory>

namespace qorucli {

namespace {

using Request = std::unique_ptr<apireq, decltype(&apireq_free)>;

// Leaves `kind` untouched when the letter is unknown; compileFormat passes an uninitialised
// variable and reads it only after true.
bool readPercent(char c, FormatPiece::Kind& kind)
{
    struct Field {
        char letter;
        FormatPiece::Kind kind;
    };
    // A new letter needs a row here, a case in formatOne and a mention in compileFormat's error
    // text.
    constexpr Field kFields[] = {
        {'t', FormatPiece::Kind::Topic},   {'j', FormatPiece::Kind::Json}, {'p', FormatPiece::Kind::Property},
        {'i', FormatPiece::Kind::EventId}, {'d', FormatPiece::Kind::Data}, {'s', FormatPiece::Kind::Timestamp},
    };
    for (const Field& field : kFields) {
        if (field.letter == c) {
            kind = field.kind;
            return true;
        }
    }
    return false;
}

bool readBackslash(char c, char& out)
{
    switch (c) {
    case 'n':
        out = '\n';
        return true;
    case 't':
        out = '\t';
        return true;
    case '\\':
        out = '\\';
        return true;
    default:
        return false;
    }
}

// Extends the last piece if it is text, so a run of literals stays one piece: "ab%t" becomes Text
// "ab" and Topic.
void appendText(Format& format, char c)
{
    if (format.empty() || format.back().kind != FormatPiece::Kind::Text)
        format.push_back({FormatPiece::Kind::Text, {}});
    format.back().text += c;
}

// A missing property and a value outside the three known ones both give empty text.
const char* propertyName(const int32_t* property)
{
    if (!property)
        return "";
    switch (*property) {
    case qoru__Property__INIT:
        return "INIT";
    case qoru__Property__CHANGED:
        return "CHANGED";
    case qoru__Property__DELETED:
        return "DELETED";
    default:
        return "";
    }
}

// The data's simple items (Source, then Key, then Data) as "name=value" separated by spaces.
std::string dataItems(apireq* request, const char* data)
{
    if (!data)
        return {};
    qoru::GUniqueOut<GError> failure;
    auto* message =
        static_cast<qoru__ttMessage*>(JSON_decode(request, data, -1, &qoru__ttMessage_info, &failure.out()));
    // Data that does not decode costs only this field; the reason is dropped and the line goes on.
    if (!message)
        return {};
    std::string items;
    for (const qoru__ttItemList* list : {message->Source, message->Key, message->Data}) {
        // The null test sits in the loop condition, so an absent group is passed over.
        for (int32_t i = 0; list && i < list->__sizeSimpleItem; ++i) {
            const qoru__ttSimpleItem& item = list->SimpleItem[i];
            // `items` spans all three groups, so the separator also falls between groups: a=1 in
            // Source and b=2 in Data give "a=1 b=2".
            if (!items.empty())
                items += ' ';
            items += std::string(item.Name ? item.Name : "") + "=" + (item.Value ? item.Value : "");
        }
    }
    return items;
}

std::string notificationJson(apireq* request, const qoru__Notification& notification)
{
    if (JSON_encode(request, &notification, &qoru__Notification_info, 0, nullptr) < 0 || !request->out_text)
        return "{}";
    // The encoder leaves its text in the request, which is used again for later pieces, hence the
    // copy.
    std::string json(request->out_text, size_t(request->out_end - request->out_text));
    // The encoded text may end in line feeds, which would break the rule of one line per
    // notification.
    while (!json.empty() && json.back() == '\n')
        json.pop_back();
    return json;
}

std::string formatOne(apireq* request, const Format& format, const qoru__Notification& notification)
{
    std::string line;
    for (const FormatPiece& piece : format) {
        switch (piece.kind) {
        case FormatPiece::Kind::Text:
            line += piece.text;
            break;
        case FormatPiece::Kind::Topic:
            line += notification.topic ? notification.topic : "";
            break;
        case FormatPiece::Kind::Json:
            line += notificationJson(request, notification);
            break;
        case FormatPiece::Kind::Property:
            line += propertyName(notification.property);
            break;
        case FormatPiece::Kind::EventId:
            line += notification.eventId ? notification.eventId : "";
            break;
        case FormatPiece::Kind::Data:
            line += dataItems(request, notification.data);
            break;
        case FormatPiece::Kind::Timestamp:
            line += notification.timestamp ? notification.timestamp : "";
            break;
        }
    }
    return line;
}

} // namespace

bool compileFormat(const std::string& text, Format& format, std::string& error)
{
    format.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%' && c != '\\') {
            appendText(format, c);
            continue;
        }
        // Checked before the next character is taken, since an escape needs two.
        if (i + 1 == text.size()) {
            error = std::string("-F: the format ends in a lone ") + c;
            return false;
        }
        // Advancing `i` uses up the second character, so "%%t" yields the literal text "%t" and
        // not a topic.
        char next = text[++i];
        FormatPiece::Kind kind;
        char literal;
        if (c == '%' && next == '%') {
            appendText(format, '%');
        } else if (c == '%' && readPercent(next, kind)) {
            format.push_back({kind, {}});
        } else if (c == '\\' && readBackslash(next, literal)) {
            appendText(format, literal);
        } else {
            error = std::string("-F: unknown escape ") + c + next + " (known: %t %j %p %i %d %s %% \\n \\t \\\\)";
            return false;
        }
    }
    return true;
}

std::vector<std::string> formatNotifications(const Format& format, const std::string& params, std::string& error)
{
    Request request(apireq_new(), apireq_free);
    qoru::GUniqueOut<GError> failure;
    auto* notify = static_cast<_qoru__notify*>(
        JSON_decode(request.get(), params.c_str(), gssize(params.size()), &_qoru__notify_info, &failure.out()));
    if (!notify) {
        // `failure` can be empty even though decoding failed, hence the fallback text.
        error = failure ? failure->message : "not a notify record";
        return {};
    }
    std::vector<std::string> lines;
    // A record may carry a single notification, an array or both; the single one comes first. With
    // neither, the result is empty and `error` stays as it was.
    if (notify->notification)
        lines.push_back(formatOne(request.get(), format, *notify->notification));
    for (int32_t i = 0; i < notify->__sizenotifications; ++i)
        lines.push_back(formatOne(request.get(), format, notify->notifications[i]));
    return lines;
}

} // namespace qorucli
