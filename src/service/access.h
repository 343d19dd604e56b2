// Who may connect, and what each connection may do, as the host's access callback decides: the
// check of each upgrade request (its credentials read from the Authorization header and the
// transport, a refusal with its challenge, the growing wait of a peer that keeps failing), the
// principals the callback returns, and the rights that subscribe, notify and broadcasts are held
// to. The matching of rights and the record of failures are pure, and tested without a server.
#pragma once

#include <qoru/qoru.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct qoru_principal {
    std::string name;
    std::vector<std::string> read;   // topics as subscribe writes them
    std::vector<std::string> notify; // function names; "*": any
};

namespace qoru::service {

// ---- rights -------------------------------------------------------------------------------------

// Whether every event that topic expression `requested` (as subscribe's "topics" write it) can
// match is matched by one of `readable`. Topics match level by level, from the first, on the
// level's name without its name-space prefix; a level "*" matches any name, and a topic matches
// events with more levels too. So "tns1:Device/*" allows "Device/Trigger" and "Device/Trigger/Relay"
// and "Device/*/Relay", not "Device" nor "*/Trigger".
bool topicAllowed(std::string_view requested, const std::vector<std::string>& readable);

// Whether function `function` is one of `allowed` (or `allowed` holds "*").
bool functionAllowed(std::string_view function, const std::vector<std::string>& allowed);

// The member of a subscribe request that asks for more than `readable` allows, as its path
// ("params.topics[1]", "params.filters[0].topic"), or nothing when all of it is allowed.
std::optional<std::string> subscribeBeyond(const _qoru__subscribe& subscribe, const std::vector<std::string>& readable);

// ---- credentials --------------------------------------------------------------------------------

// What an Authorization header carries.
struct Authorization {
    enum class Kind { None, Basic, Bearer, Malformed };
    Kind kind = Kind::None;
    std::string user;
    std::string secret; // the Basic password, or the bearer token
};

// Reads the value of an Authorization header (null: none): "Basic BASE64(user:password)" or
// "Bearer TOKEN", the scheme in any case. Anything else is Malformed (also a user with a NUL, or
// a Basic value without its ":").
Authorization readAuthorization(const char* value);

// ---- failures -----------------------------------------------------------------------------------

// The failures of each peer in a row, and when it may next be answered. Times in microseconds.
class FailureRecord {
public:
    // Peers remembered at most; past it the one seen longest ago is forgotten.
    static constexpr size_t kMaxPeers = 4096;
    // A peer that has not failed for this long starts again from nothing.
    static constexpr int64_t kForgetAfter = int64_t(15) * 60 * 1000000;
    // The wait from the third failure in a row, doubled with each further one.
    static constexpr int64_t kFirstDelay = 250 * 1000;
    static constexpr unsigned kFreeFailures = 2;

    // When a request of `peer` that came at `now` may be answered (`now` itself when it need not
    // wait): one wait after the later of `now` and the last answer it was given a time for, so
    // that requests in parallel wait one after the other. `maxDelay` bounds one wait (0: none).
    int64_t answerAt(const std::string& peer, int64_t now, int64_t maxDelay);
    // One more failure of `peer`; returns how many in a row, and whether to log it (the first,
    // then once in every `logWindow`).
    unsigned failed(const std::string& peer, int64_t now, int64_t logWindow, bool& log);
    // `peer` logged in: its run of failures ends.
    void succeeded(const std::string& peer);

    size_t size() const { return m_peers.size(); }

private:
    struct Peer {
        unsigned failures = 0;
        int64_t lastFailure = 0;
        int64_t lastAnswer = 0;
        int64_t lastLog = 0;
    };
    void forgetOld(int64_t now);

    std::unordered_map<std::string, Peer> m_peers;
};

// ---- requests over connections ------------------------------------------------------------------

// Whether the connection that `request` came in on may subscribe to what it asks; if not, the
// request is answered with -32001 naming the member, and false returned (the handler returns 1).
bool allowSubscribe(apireq* request, const _qoru__subscribe& subscribe);

// The same for a notify request.
bool allowNotify(apireq* request);

// Forgets every peer's failures (tests; the server's stop).
void forgetFailures();

} // namespace qoru::service
