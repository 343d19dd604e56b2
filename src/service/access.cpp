/*
 * Decides which peers may open a connection or fetch a host's page, and what a connection may
 * subscribe to, notify or receive afterwards. Upgrades enter through the registered gate and pages
 * through qoru_check_request; both meet in checkRequest, which may hold a message back after
 * repeated failures before decide asks the host's callback. The principal that the callback
 * returns hangs on the message, and adoptPrincipal moves it to the connection, where
 * allowSubscribe, allowNotify and mayReceive look it up. Both ways in share one record of
 * failures. Without a callback the gate is inactive and requests pass unchecked.
 */
#include "access.h"

#include "glib_ptr.h"
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "refusal.h"
#include "websockets/access_gate.h"
#include "websockets/listener.h"
#include "websockets/origin.h"
#include "websockets/peer_credentials.h"
#include "websockets/websockets_internal.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qoru::service {

namespace {

constexpr char kLevelSeparator = '/';
constexpr char kNameSpaceSeparator = ':';
// Stands for exactly one level, whatever its name; it does not stretch over several.
constexpr std::string_view kAnyLevel = "*";
constexpr std::string_view kAnyFunction = "*";

// The JSON-RPC error of a request beyond the connection's rights.
constexpr int kNotAllowedCode = -32001;
constexpr std::string_view kNotAllowed = "not allowed: ";

// Where an upgrade request keeps its principal until its connection takes it.
constexpr const char* kPrincipalKey = "qoru-principal";

// The challenges of a refusal with 401.
constexpr const char* kBasicChallenge = "Basic realm=\"qoru\"";
constexpr const char* kBearerChallenge = "Bearer realm=\"qoru\"";
constexpr guint kForbidden = 403;

// The names of a topic's levels as the filter expression writes them: split at "/" (one at the
// end adds no level), each without its name-space prefix.
std::vector<std::string_view> levelNames(std::string_view topic)
{
    // "tns1:Device/tns1:Trigger/" gives Device and Trigger, while "a//b" keeps its empty middle
    // level. The names are views into the topic's text, which must outlive them.
    std::vector<std::string_view> names;
    while (!topic.empty()) {
        size_t slash = topic.find(kLevelSeparator);
        std::string_view level = topic.substr(0, slash);
        topic = slash == std::string_view::npos ? std::string_view() : topic.substr(slash + 1);
        size_t colon = level.find(kNameSpaceSeparator);
        names.push_back(colon == std::string_view::npos ? level : level.substr(colon + 1));
    }
    return names;
}

// Whether every event that `requested` matches is matched by `readable`.
bool topicWithin(const std::vector<std::string_view>& requested, std::string_view readable)
{
    // A filter also covers what lies below it: Device/Trigger covers Device/Trigger/Relay, but not
    // Device alone.
    std::vector<std::string_view> filter = levelNames(readable);
    // A filter of no level matches nothing, and a topic of fewer levels matches events it lacks.
    if (filter.empty() || filter.size() > requested.size())
        return false;
    for (size_t i = 0; i < filter.size(); ++i) {
        if (filter[i] == kAnyLevel)
            continue;
        // A requested "*" would match names that the filter's level excludes, so it passes only
        // where the filter has "*" too.
        if (requested[i] == kAnyLevel || requested[i] != filter[i])
            return false;
    }
    return true;
}

bool isBase64(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=';
    });
}

// RFC 6750's token68: what a bearer token may be made of.
bool isToken68(std::string_view text)
{
    // Padding may stand at the end only: "ab==" passes, "a=b" does not. Empty text and text of
    // nothing but "=" give npos and are refused.
    size_t end = text.find_last_not_of('=');
    if (end == std::string_view::npos)
        return false;
    // strchr also finds the NUL that ends its list, so the text must not contain one; a token cut
    // from a C string cannot.
    return std::all_of(text.begin(), text.begin() + end + 1,
                       [](char c) { return g_ascii_isalnum(c) || std::strchr("-._~+/", c); });
}

// The scheme is compared without regard to case and must be followed by a space. The size test
// comes first because it keeps value[scheme.size()] in range.
bool startsWithScheme(std::string_view value, std::string_view scheme)
{
    return value.size() > scheme.size() && g_ascii_strncasecmp(value.data(), scheme.data(), scheme.size()) == 0
        && value[scheme.size()] == ' ';
}

// ---- the principal of a connection ------------------------------------------------------------

void freePrincipal(gpointer data)
{
    qoru_principal_free(static_cast<qoru_principal*>(data));
}

// The principal of the connection that `request` came in on; `overConnection` false for a
// request that the host pushed itself.
const qoru_principal* principalOf(const apireq* request, bool& overConnection)
{
    // For a request from a connection, send_user_data carries the connection's number, not a
    // pointer to it.
    overConnection = (request->flags & APIREQ_FLAG_CONNECTION) && request->send_user_data;
    if (!overConnection)
        return nullptr;
    // The number is looked up afresh, so a connection that has gone gives null instead of a stale
    // pointer. The principal found stays the connection's property.
    const ws_conn_data* record = findConnection(&ws_app_data, GPOINTER_TO_UINT(request->send_user_data));
    if (!record || !record->connection)
        return nullptr;
    return static_cast<const qoru_principal*>(g_object_get_data(G_OBJECT(record->connection), kPrincipalKey));
}

// ---- deciding an upgrade ----------------------------------------------------------------------

FailureRecord& failures()
{
    // Made on first use and never deleted, so no destructor runs on it at exit.
    static FailureRecord* record = new FailureRecord;
    return *record;
}

// The kind of credential a request presented, for the log line (never the secret, nor the name a
// user may have typed a password into).
std::string credentialKind(const Authorization& authorization, const PeerCredentials* transport)
{
    // The parts are joined by commas, for example "Basic, client certificate" or "no credentials,
    // uid 1000".
    std::string kind;
    switch (authorization.kind) {
    case Authorization::Kind::None:
        kind = "no credentials";
        break;
    case Authorization::Kind::Basic:
        kind = "Basic";
        break;
    case Authorization::Kind::Bearer:
        kind = "bearer token";
        break;
    case Authorization::Kind::Malformed:
        kind = "malformed Authorization";
        break;
    }
    if (transport && !transport->certSubject.empty())
        kind += ", client certificate";
    if (transport && transport->unixPeer)
        kind += ", uid " + std::to_string(transport->uid);
    return kind;
}

// The one Authorization header of `message`; more than one is malformed.
Authorization authorizationOf(SoupMessage* message)
{
    if (headerCount(message->request_headers, "Authorization") > 1)
        return {Authorization::Kind::Malformed, {}, {}};
    return readAuthorization(soup_message_headers_get_one(message->request_headers, "Authorization"));
}

// Asks the host; a principal goes onto the message for its connection. Returns the refusal's
// status, or 0 when the request may go on.
guint decide(SoupMessage* message, const std::string& peer)
{
    const Settings& options = settings();
    const PeerCredentials* transport = peerCredentialsOf(message);
    Authorization authorization = authorizationOf(message);
    // The failure record is keyed by the transport's identity if there is one, else by the peer's
    // address. checkRequest must choose its key the same way, or the failures counted here would
    // never delay that peer.
    std::string identity = transport ? transport->identity : peer;

    qoru_principal* principal = nullptr;
    // Loaded once, so that the test and the call see the same callback. If the host removed it
    // while the request waited, no principal results and the request is refused.
    qoru_access_callback callback = options.accessCallback.load();
    if (authorization.kind != Authorization::Kind::Malformed && callback) {
        // Every string in here is borrowed from peer, authorization or transport and is good for
        // the duration of the callback only. Fields that do not apply stay null or zero.
        qoru_credentials credentials = {};
        credentials.peer = peer.c_str();
        if (authorization.kind == Authorization::Kind::Basic) {
            credentials.user = authorization.user.c_str();
            credentials.password = authorization.secret.c_str();
        }
        if (authorization.kind == Authorization::Kind::Bearer)
            credentials.token = authorization.secret.c_str();
        if (transport) {
            credentials.secure = transport->secure;
            credentials.loopback = transport->loopback;
            if (!transport->certSubject.empty()) {
                credentials.cert_subject = transport->certSubject.c_str();
                credentials.cert_common_name =
                    transport->certCommonName.empty() ? nullptr : transport->certCommonName.c_str();
            }
            credentials.unix_peer = transport->unixPeer;
            credentials.uid = transport->uid;
            credentials.gid = transport->gid;
        }
        principal = callback(options.accessUserData, &credentials);
    }
    // The secret goes as soon as the host has seen it.
    std::fill(authorization.secret.begin(), authorization.secret.end(), '\0');

    if (principal) {
        failures().succeeded(identity);
        // The message now owns the principal and frees it at its own end, unless adoptPrincipal
        // takes it away first.
        g_object_set_data_full(G_OBJECT(message), kPrincipalKey, principal, freePrincipal);
        return 0;
    }

    // A peer known by its certificate or its user id that sent no password or token has nothing
    // to try again with: 403. One that sent them is asked again.
    bool forbidden = authorization.kind == Authorization::Kind::None && transport
        && (transport->unixPeer || !transport->certSubject.empty());
    guint status = forbidden ? kForbidden : guint(SOUP_STATUS_UNAUTHORIZED);
    bool log = false;
    // The log flag comes back true for the first failure of a row and then at most once per repeat
    // window, so a peer that keeps trying cannot flood the log; the count covers the silent
    // failures too.
    unsigned count = failures().failed(identity, g_get_monotonic_time(),
                                       int64_t(limits::kRepeatWindowSeconds) * G_USEC_PER_SEC, log);
    if (log) {
        std::string detail = credentialKind(authorization, transport) + ", " + std::to_string(status) + ", "
            + std::to_string(count) + (count == 1 ? " failure" : " failures in a row");
        limits::logLimit(limits::Limit::AuthFailureDelay, {0, peer}, detail);
    }
    return status;
}

// Goes on with a request that the host let through: an upgrade's handshake, or a host's page.
using Proceed = std::function<void()>;

// Answers a request that the host refused, or goes on with one it let through.
void conclude(SoupMessage* message, const std::string& peer, const Proceed& proceed)
{
    guint status = decide(message, peer);
    if (status == 0) {
        proceed();
        return;
    }
    soup_message_set_status(message, status);
    if (status == SOUP_STATUS_UNAUTHORIZED) {
        // Appended, not replaced, so that the answer offers both schemes side by side.
        soup_message_headers_append(message->response_headers, "WWW-Authenticate", kBasicChallenge);
        soup_message_headers_append(message->response_headers, "WWW-Authenticate", kBearerChallenge);
    }
    soup_message_headers_replace(message->response_headers, "Connection", "close");
}

// A request that waits for its peer's turn, paused.
struct Waiting {
    // The references keep server and message alive during the pause. Either the timer or the
    // "finished" signal ends the wait, and whichever comes first must cancel the other, because
    // both hold this object's address.
    GRef<SoupServer> server;
    GRef<SoupMessage> message;
    std::string peer;
    Proceed proceed;
    guint timer = 0;
    gulong finished = 0;
};

void endWaiting(Waiting* waiting)
{
    // Both handles are skipped when already zero, so this works from the timer, from the signal
    // and after a partial clean-up.
    g_clear_handle_id(&waiting->timer, g_source_remove);
    g_clear_signal_handler(&waiting->finished, waiting->message.get());
    delete waiting;
}

// The peer went away while its request waited.
void on_waiting_finished(SoupMessage*, gpointer data)
{
    // The host is never asked about this request and no failure is counted, but the turn that
    // answerAt gave it stays used, so later requests of the peer still queue behind it.
    endWaiting(static_cast<Waiting*>(data));
}

gboolean on_turn_due(gpointer data)
{
    auto* waiting = static_cast<Waiting*>(data);
    // This source is removed by the return value below; clearing its id keeps endWaiting from
    // removing it a second time.
    waiting->timer = 0;
    // Disconnected before anything is answered: if the message finished during the calls below,
    // on_waiting_finished would delete the object still in use here.
    g_clear_signal_handler(&waiting->finished, waiting->message.get());
    conclude(waiting->message.get(), waiting->peer, waiting->proceed);
    // Resumed only after conclude has set the refusal or gone on with the request, so that the
    // server does not continue with an undecided message.
    soup_server_unpause_message(waiting->server.get(), waiting->message.get());
    endWaiting(waiting);
    return G_SOURCE_REMOVE;
}

// Decides `message` from `peer` and calls `proceed` once if the host lets it through: at once, or
// after the peer's wait with the message paused meanwhile. A refusal leaves its status on the message.
void checkRequest(SoupServer* server, SoupMessage* message, const std::string& peer, Proceed proceed)
{
    const PeerCredentials* transport = peerCredentialsOf(message);
    int64_t now = g_get_monotonic_time();
    // Asking for the time also reserves it, so this must be called once per request.
    int64_t at = failures().answerAt(transport ? transport->identity : peer, now,
                                     int64_t(settings().authFailureDelay) * G_USEC_PER_SEC);
    if (at <= now) {
        conclude(message, peer, proceed);
        return;
    }
    auto* waiting = new Waiting{GRef<SoupServer>(server), GRef<SoupMessage>(message), peer, std::move(proceed)};
    soup_server_pause_message(server, message);
    waiting->finished = g_signal_connect(message, "finished", G_CALLBACK(on_waiting_finished), waiting);
    // Microseconds are rounded up to whole milliseconds, so the timer is never set short of the
    // turn: 1500 becomes 2, not 1.
    waiting->timer = g_timeout_add(guint((at - now + 999) / 1000), on_turn_due, waiting);
}

void checkUpgrade(SoupServer* server, SoupMessage* message, SoupClientContext* client, const std::string& peer,
                  ProceedUpgrade proceed)
{
    // The client context is held until the handshake goes on.
    checkRequest(server, message, peer, [server, message, client = GRef<SoupClientContext>(client), proceed] {
        // Server and message are captured as plain pointers because Waiting holds references to
        // both for as long as the request waits.
        proceed(server, message, client.get());
    });
}

bool gateActive()
{
    return settings().accessCallback.load() != nullptr;
}

void adoptPrincipal(SoupMessage* message, SoupWebsocketConnection* connection)
{
    // Stealing takes the pointer without running its free function, so the principal has one owner
    // throughout. A message without a principal leaves the connection without one.
    if (gpointer principal = g_object_steal_data(G_OBJECT(message), kPrincipalKey))
        g_object_set_data_full(G_OBJECT(connection), kPrincipalKey, principal, freePrincipal);
}

bool mayReceive(SoupWebsocketConnection* connection, const std::vector<std::string>& topics)
{
    const auto* principal = connection
        ? static_cast<const qoru_principal*>(g_object_get_data(G_OBJECT(connection), kPrincipalKey))
        : nullptr;
    // A connection without a principal receives nothing, not even for an empty list of topics.
    if (!principal)
        return false;
    return std::all_of(topics.begin(), topics.end(), [&](const std::string& topic) {
        // The empty topic is refused here on its own, since topicAllowed accepts it as one that
        // matches nothing.
        return !topic.empty() && topicAllowed(topic, principal->read);
    });
}

constexpr AccessGate kGate = {gateActive, checkUpgrade, adoptPrincipal, mayReceive};

// Runs during static initialisation, so no other code has to install the gate. kGate is a
// compile-time constant and therefore complete by then.
[[maybe_unused]] const bool registered = (registerAccessGate(&kGate), true);

} // namespace

bool topicAllowed(std::string_view requested, const std::vector<std::string>& readable)
{
    std::vector<std::string_view> levels = levelNames(requested);
    if (levels.empty())
        return true; // matches nothing
    return std::any_of(readable.begin(), readable.end(),
                       [&](const std::string& filter) { return topicWithin(levels, filter); });
}

// Names are compared whole and with case; "*" counts only as an entry of its own, not as a pattern
// inside a name.
bool functionAllowed(std::string_view function, const std::vector<std::string>& allowed)
{
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& name) { return name == kAnyFunction || name == function; });
}

std::optional<std::string> subscribeBeyond(const _qoru__subscribe& subscribe, const std::vector<std::string>& readable)
{
    // Gives the path of the first topic beyond the rights, such as "params.topics[2]", for use in
    // the error text. Null arrays and null entries are passed over because they ask for nothing.
    for (int32_t i = 0; subscribe.topics && i < subscribe.__sizetopics; ++i) {
        if (subscribe.topics[i] && !topicAllowed(subscribe.topics[i], readable))
            return "params.topics[" + std::to_string(i) + "]";
    }
    // A filter's key values only narrow what its topic matches; one without a topic matches nothing.
    for (int32_t i = 0; subscribe.filters && i < subscribe.__sizefilters; ++i) {
        const char* topic = subscribe.filters[i].topic;
        if (topic && !topicAllowed(topic, readable))
            return "params.filters[" + std::to_string(i) + "].topic";
    }
    return std::nullopt;
}

Authorization readAuthorization(const char* value)
{
    if (!value)
        return {};
    std::string_view text = value;
    Authorization malformed{Authorization::Kind::Malformed, {}, {}};
    if (startsWithScheme(text, "Basic")) {
        std::string_view encoded = text.substr(6);
        // With nothing but spaces left the search gives npos; the minimum turns that into the full
        // length, and the empty rest then fails isBase64.
        encoded.remove_prefix(std::min(encoded.find_first_not_of(' '), encoded.size()));
        if (!isBase64(encoded))
            return malformed;
        gsize length = 0;
        GUnique<char> decoded(reinterpret_cast<char*>(g_base64_decode(std::string(encoded).c_str(), &length)));
        std::string_view pair(decoded.get(), length);
        size_t colon = pair.find(':');
        Authorization basic{Authorization::Kind::Basic, {}, {}};
        // Only the first colon separates, so "ann:a:b" is user "ann" with password "a:b"; the
        // password may be empty, the user not. A NUL is refused because the host gets C strings
        // and would see the text cut short.
        if (colon != std::string_view::npos && colon > 0 && pair.find('\0') == std::string_view::npos) {
            basic.user = pair.substr(0, colon);
            basic.secret = pair.substr(colon + 1);
        }
        // Wipes the decoded password before the memory goes back.
        std::memset(decoded.get(), 0, length);
        // The user is still empty exactly when the pair was refused above.
        return basic.user.empty() ? malformed : basic;
    }
    if (startsWithScheme(text, "Bearer")) {
        std::string_view token = text.substr(7);
        token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
        if (!isToken68(token))
            return malformed;
        return {Authorization::Kind::Bearer, {}, std::string(token)};
    }
    // Other schemes end here, and so does a scheme name with nothing after it.
    return malformed;
}

// Gives the time at which the peer's next request may be decided, in the microseconds of the
// monotonic clock, and books that time. A peer without a record, or with no more than
// kFreeFailures failures, is answered at once.
int64_t FailureRecord::answerAt(const std::string& peer, int64_t now, int64_t maxDelay)
{
    auto it = m_peers.find(peer);
    if (it == m_peers.end() || it->second.failures <= kFreeFailures)
        return now;
    Peer& record = it->second;
    // The first failure past the free ones waits kFirstDelay, the second twice that, the third
    // four times. The test above keeps the subtraction from wrapping, and the limit of 30 bounds
    // the shift.
    unsigned doublings = std::min(record.failures - kFreeFailures - 1, 30u);
    int64_t delay = kFirstDelay << doublings;
    // A maximum of 0 adds no delay at all; it does not mean an unlimited one.
    if (maxDelay)
        delay = std::min(delay, maxDelay);
    else
        delay = 0;
    // Counting from the last booked answer makes parallel requests queue: with a delay of 4
    // seconds, two arriving together are decided after 4 and 8 seconds, so opening many
    // connections gains nothing.
    int64_t at = std::max(now, record.lastAnswer) + delay;
    record.lastAnswer = at;
    return at;
}

unsigned FailureRecord::failed(const std::string& peer, int64_t now, int64_t logWindow, bool& log)
{
    // Room is made before the lookup below, which inserts a new peer.
    forgetOld(now);
    Peer& record = m_peers[peer];
    // After a silence longer than kForgetAfter the row starts again from zero, with its booked
    // answer and log time cleared too.
    if (record.failures && now - record.lastFailure > kForgetAfter)
        record = Peer{};
    ++record.failures;
    record.lastFailure = now;
    log = record.failures == 1 || now - record.lastLog >= logWindow;
    if (log)
        record.lastLog = now;
    return record.failures;
}

void FailureRecord::succeeded(const std::string& peer)
{
    // Drops the booked answer along with the count, so the next request is not delayed. Requests
    // already paused keep their timers.
    m_peers.erase(peer);
}

void FailureRecord::forgetOld(int64_t now)
{
    // Old entries are cleared out only when the table is full, so ordinary failures cost no scan.
    if (m_peers.size() < kMaxPeers)
        return;
    std::erase_if(m_peers, [&](const auto& entry) { return now - entry.second.lastFailure > kForgetAfter; });
    if (m_peers.size() < kMaxPeers)
        return;
    // If no entry is old enough, the peer whose last failure lies furthest back is given up, which
    // keeps the table bounded however many peers fail.
    auto oldest = std::min_element(m_peers.begin(), m_peers.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
    });
    m_peers.erase(oldest);
}

// Returns false after refuseRequest has been called with the error, so the caller must not go on
// with the request. Requests that the host pushed itself are not restricted.
bool allowSubscribe(apireq* request, const _qoru__subscribe& subscribe)
{
    if (!gateActive())
        return true;
    bool overConnection = false;
    const qoru_principal* principal = principalOf(request, overConnection);
    if (!overConnection)
        return true;
    // A connection without a principal, such as one opened before the callback was set, is held to
    // an empty list: any topic that could match something is refused. Being static, the list can
    // be passed by reference like principal->read, without a copy.
    static const std::vector<std::string> kNothing;
    std::optional<std::string> beyond = subscribeBeyond(subscribe, principal ? principal->read : kNothing);
    if (!beyond)
        return true;
    refuseRequest(request, kNotAllowedCode, std::string(kNotAllowed).append(*beyond));
    return false;
}

bool allowNotify(apireq* request)
{
    if (!gateActive())
        return true;
    bool overConnection = false;
    const qoru_principal* principal = principalOf(request, overConnection);
    if (!overConnection)
        return true;
    // This is the full type name with its prefix, so rights must be granted in that form. Without
    // type information the name is empty, and "*" still covers it.
    const char* function = request->request_info ? request->request_info->type_name : "";
    if (principal && functionAllowed(function, principal->notify))
        return true;
    refuseRequest(request, kNotAllowedCode, std::string(kNotAllowed).append("notify of ").append(function));
    return false;
}

void forgetFailures()
{
    // Puts an empty record in place of the old one, so every peer starts without failures or
    // booked answers.
    failures() = FailureRecord{};
}

} // namespace qoru::service

extern "C" {

// The caller owns the result until it returns it from the access callback; from then on it is
// freed with the message or connection that carries it. A null name is stored as "".
QORU_API qoru_principal* qoru_principal_new(const char* name)
{
    auto* principal = new qoru_principal;
    principal->name = name ? name : "";
    return principal;
}

// The topic is copied and serves as a filter: name-space prefixes are ignored in comparisons, "*"
// stands for one level, and deeper topics are included.
QORU_API void qoru_principal_add_read(qoru_principal* principal, const char* topic)
{
    g_return_if_fail(principal && topic);
    principal->read.emplace_back(topic);
}

QORU_API void qoru_principal_add_notify(qoru_principal* principal, const char* function)
{
    g_return_if_fail(principal && function);
    principal->notify.emplace_back(function);
}

// Null is accepted. A principal already returned from the access callback must not be freed here,
// since its message or connection does that.
QORU_API void qoru_principal_free(qoru_principal* principal)
{
    delete principal;
}

QORU_API const char* qoru_principal_get_name(const qoru_principal* principal)
{
    g_return_val_if_fail(principal, nullptr);
    return principal->name.c_str();
}

// Gives null past the end, so a caller can count up from 0 until it sees null. The text belongs to
// the principal, and adding another topic may move it.
QORU_API const char* qoru_principal_get_read(const qoru_principal* principal, size_t index)
{
    g_return_val_if_fail(principal, nullptr);
    return index < principal->read.size() ? principal->read[index].c_str() : nullptr;
}

QORU_API const char* qoru_principal_get_notify(const qoru_principal* principal, size_t index)
{
    g_return_val_if_fail(principal, nullptr);
    return index < principal->notify.size() ? principal->notify[index].c_str() : nullptr;
}

QORU_API void qoru_check_request(SoupServer* server, SoupMessage* message, SoupClientContext* client,
                                 qoru_request_allowed allowed, void* user_data)
{
    g_return_if_fail(server && message && client && allowed);
    if (!qoru::service::gateActive()) {
        // No principal exists while no callback is set, so the function given must cope with a
        // null one.
        allowed(user_data, server, message, nullptr);
        return;
    }
    std::string peer = qoru::peerAddressText(soup_client_context_get_remote_address(client));
    // The function given runs before this call returns or later from a timer, and not at all if
    // the request is refused or its peer leaves; user_data must stay valid for that long. The
    // principal it receives still belongs to the message.
    qoru::service::checkRequest(server, message, peer, [=] {
        allowed(user_data, server, message,
                static_cast<const qoru_principal*>(g_object_get_data(G_OBJECT(message), qoru::service::kPrincipalKey)));
    });
}

QORU_API void qoru_set_access_callback(void* user_data, qoru_access_callback callback)
{
    // Stored before the callback, so that whoever loads the new callback finds its user data
    // already in place. A null callback switches the gate off.
    qoru::settings().accessUserData = user_data;
    qoru::settings().accessCallback = callback;
}

QORU_API void qoru_set_client_ca_file(const char* ca_file)
{
    qoru::settings().clientCaFile = ca_file ? ca_file : "";
}

} // extern "C"
