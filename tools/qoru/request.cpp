/*
 * Builds the request text for each command and reads what comes back, using the library's type
 * descriptors in both directions. Each public function that decodes or encodes a record makes its
 * own apireq and copies its results into std::string before that request is freed, so no pointer
 * into a pool gets out. A subscribe record is put together from the options, while notify params
 * are decoded and encoded again, which checks them on the way. readReply sorts an incoming
 * message, and the JSON it hands out is what the result and params readers take. Topic matching
 * works on plain strings alone.
 */
#include "request.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"

#include <cstring>
#include <memory>

namespace qorucli {

namespace {

using Request = std::unique_ptr<apireq, decltype(&apireq_free)>;

// The texts in the request's pool, as a record's string array wants them.
char** poolStrings(apireq* request, const std::vector<std::string>& texts)
{
    // The callers set the record's count from the same vector, so a null array goes with a count
    // of 0.
    if (texts.empty())
        return nullptr;
    auto* array = static_cast<char**>(nb_malloc0(request->pool, sizeof(char*) * texts.size()));
    for (size_t i = 0; i < texts.size(); ++i)
        array[i] = nb_strdup(request->pool, texts[i].c_str());
    return array;
}

// Each filter decoded by the descriptor the service reads it with, so that a mistake is told
// here rather than by the service.
bool decodeFilters(apireq* request, const std::vector<std::string>& filters, _qoru__subscribe& record,
                   std::string& error)
{
    if (filters.empty())
        return true;
    // The record wants one contiguous array, but each filter is decoded into an object of its own,
    // so the structs are gathered here.
    auto* array = static_cast<qoru__NotificationInfo*>(
        nb_malloc0(request->pool, sizeof(qoru__NotificationInfo) * filters.size()));
    for (size_t i = 0; i < filters.size(); ++i) {
        qoru::GUniqueOut<GError> failure;
        void* filter = JSON_decode(request, filters[i].c_str(), -1, &qoru__NotificationInfo_info, &failure.out());
        if (!filter) {
            error = "--filter " + filters[i] + ": " + (failure ? failure->message : "not a filter");
            return false;
        }
        // A shallow copy: the pointers inside still lead to what was decoded with `request`, which
        // must therefore outlive the record's use.
        memcpy(&array[i], filter, sizeof(qoru__NotificationInfo));
    }
    // Set only once every filter has been decoded, so a failure leaves the record without a
    // half-filled array.
    record.__sizefilters = int32_t(filters.size());
    record.filters = array;
    return true;
}

// Expects a record that matches `type`, since the void pointer hides any mismatch from the
// compiler. The text is copied out by its start and end pointers, so it stays valid after the
// request is gone.
bool encode(apireq* request, const void* record, const api_type_info* type, std::string& text, std::string& error)
{
    request->build_mode = APIREQ_BUILD_REQUEST;
    if (api_client_build_request(request, record, type) != 0 || !request->out_text) {
        error = std::string("cannot build the ") + type->type_name + " request";
        return false;
    }
    text.assign(request->out_text, size_t(request->out_end - request->out_text));
    return true;
}

} // namespace

bool buildRequest(const Options& options, std::string& text, std::string& error, const std::string& resumeFrom)
{
    Request request(apireq_new(), apireq_free);
    switch (options.command) {
    case Command::Supported: {
        _qoru__getSupported record = {};
        return encode(request.get(), &record, &_qoru__getSupported_info, text, error);
    }
    case Command::Subscribe: {
        // Zeroed, so that every optional field not set below stays null.
        _qoru__subscribe record = {};
        record.__sizetopics = int32_t(options.topics.size());
        record.topics = poolStrings(request.get(), options.topics);
        record.__sizefunctions = int32_t(options.functions.size());
        record.functions = poolStrings(request.get(), options.functions);
        if (!resumeFrom.empty())
            record.resumeFrom = nb_strdup(request->pool, resumeFrom.c_str());
        // The record holds a pointer to this local, so it must live until encode returns. With -1
        // the pointer stays null, which differs from pointing at 0: the first leaves the choice to
        // the service, the second says no.
        int32_t initialState = options.initialState;
        if (options.initialState >= 0)
            record.initialState = &initialState;
        // The filters must be in the record before it is encoded; a bad one stops here with its
        // own message in `error`.
        return decodeFilters(request.get(), options.filters, record, error)
            && encode(request.get(), &record, &_qoru__subscribe_info, text, error);
    }
    case Command::Notify:
        return buildNotifyRequest(options.notifyParams, text, error);
    }
    // Reached only if `command` holds none of the enumerators; `error` is not set then.
    return false;
}

bool buildNotifyRequest(const std::string& params, std::string& text, std::string& error)
{
    Request request(apireq_new(), apireq_free);
    qoru::GUniqueOut<GError> failure;
    // What gets sent is the record encoded anew, not the user's own text, so bad params fail here
    // before anything goes out.
    void* record =
        JSON_decode(request.get(), params.c_str(), gssize(params.size()), &_qoru__notify_info, &failure.out());
    if (!record) {
        error = "notify params " + params + ": " + (failure ? failure->message : "not a notify record");
        return false;
    }
    return encode(request.get(), record, &_qoru__notify_info, text, error);
}

bool readCatalogueTopics(const std::string& result, std::vector<std::string>& topics)
{
    Request request(apireq_new(), apireq_free);
    qoru::GUniqueOut<GError> failure;
    auto* catalogue = static_cast<_qoru__getSupportedResponse*>(JSON_decode(
        request.get(), result.c_str(), gssize(result.size()), &_qoru__getSupportedResponse_info, &failure.out()));
    if (!catalogue)
        return false;
    // Cleared only after decoding succeeded, so on false the caller's list is unchanged.
    topics.clear();
    for (int32_t i = 0; i < catalogue->__sizetopics; ++i)
        topics.emplace_back(catalogue->topics[i]);
    // Topics are gathered from both lists and duplicates are kept; isDeclaredTopic only asks
    // whether one of them matches.
    for (int32_t i = 0; i < catalogue->__sizeinfos; ++i) {
        if (catalogue->infos[i].topic)
            topics.emplace_back(catalogue->infos[i].topic);
    }
    return true;
}

namespace {

// The level names of a topic path, name-space prefixes left out.
std::vector<std::string> levelNames(const std::string& topic)
{
    // Splits at each slash and cuts every level after its first colon: "x:A/y:B" gives "A" and
    // "B". There is always at least one name, as an empty topic gives one empty name.
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t end = topic.find('/', start);
        std::string level = topic.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = level.find(':');
        names.push_back(colon == std::string::npos ? level : level.substr(colon + 1));
        if (end == std::string::npos)
            return names;
        start = end + 1;
    }
}

} // namespace

bool isDeclaredTopic(const std::string& topic, const std::vector<std::string>& catalogue)
{
    std::vector<std::string> wanted = levelNames(topic);
    for (const std::string& declared : catalogue) {
        std::vector<std::string> levels = levelNames(declared);
        if (levels.size() < wanted.size())
            continue;
        bool matches = true;
        // "*" counts as a wildcard on the wanted side only; the loop ends at the first level that
        // differs.
        for (size_t i = 0; i < wanted.size() && matches; ++i)
            matches = wanted[i] == "*" || wanted[i] == levels[i];
        if (matches)
            return true;
    }
    return false;
}

SubscribeResult readSubscribeResult(const std::string& json)
{
    SubscribeResult result;
    Request request(apireq_new(), apireq_free);
    auto* record = static_cast<_qoru__subscribeResponse*>(
        JSON_decode(request.get(), json.c_str(), -1, &_qoru__subscribeResponse_info, nullptr));
    // An unreadable answer gives the defaults: no refusal, no reason, no event id.
    if (!record)
        return result;
    // `resumed` is optional, so only an explicit false counts as a refusal; an absent one does
    // not.
    result.resumeRefused = record->resumed && !*record->resumed;
    if (record->reason)
        result.reason = record->reason;
    if (record->lastEventId)
        result.lastEventId = record->lastEventId;
    return result;
}

std::string lastEventIdOf(const std::string& params)
{
    Request request(apireq_new(), apireq_free);
    auto* record =
        static_cast<_qoru__notify*>(JSON_decode(request.get(), params.c_str(), -1, &_qoru__notify_info, nullptr));
    std::string id;
    for (int32_t i = 0; record && i < record->__sizenotifications; ++i) {
        // A later id replaces an earlier one, but a notification without an id keeps it: ids "5",
        // "6", none give "6".
        if (record->notifications[i].eventId)
            id = record->notifications[i].eventId;
    }
    return id;
}

Reply readReply(const char* text, size_t length)
{
    api_jsonrpc_message message = {};
    qoru::GUniqueOut<GError> failure;
    if (!api_jsonrpc_parse(text, gssize(length), &message, &failure.out()))
        return {Reply::Kind::Unreadable, failure ? failure->message : "not JSON"};

    Reply reply;
    // The null test on the id must come before strcmp. An answer also needs a result or an error;
    // with both, the result wins. A message that fits neither branch stays Other with empty
    // `json`.
    if (message.id && strcmp(message.id, kRequestId) == 0 && (message.result || message.error)) {
        reply.kind = message.result ? Reply::Kind::Result : Reply::Kind::Error;
        reply.json = message.result ? message.result : message.error;
    } else if (!message.id && message.method && strcmp(message.method, "notify") == 0) {
        reply.kind = Reply::Kind::Notification;
        // Absent params become an empty object, so the readers of `json` still get something to
        // decode.
        reply.json = message.params ? message.params : "{}";
    }
    // Comes after `reply` has copied its text, since the message's strings are not to be used once
    // cleared.
    api_jsonrpc_message_clear(&message);
    return reply;
}

} // namespace qorucli
