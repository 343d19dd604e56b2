// The rights of a principal (which topics it may subscribe to, which functions it may notify),
// the reading of Authorization headers, and the record of failures that slows a guessing peer.
#include "service/access.h"

#include "notifications/filter_match.h"
#include "server_fixture.h"
#include "service/filter_expression.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qoru::service::Authorization;
using qoru::service::FailureRecord;
using qoru::service::topicAllowed;

// ---- topic rights --------------------------------------------------------------------------------

struct TopicCase {
    const char* description;
    // Levels are separated by "/", and "*" takes the place of one level's name.
    const char* requested;
    // The rights are alternatives: one that covers the request is enough, and an empty list covers
    // only a request that matches nothing.
    std::vector<std::string> readable;
    bool allowed;
};

TEST(TopicRights, EdgesOfWildcardsLevelsAndNameSpaces)
{
    const TopicCase cases[] = {
        {"the same topic", "tns1:Device/tns1:Trigger", {"tns1:Device/tns1:Trigger"}, true},
        {"a deeper topic", "tns1:Device/tns1:Trigger/tns1:Relay", {"tns1:Device/tns1:Trigger"}, true},
        {"the parent of the right", "tns1:Device", {"tns1:Device/tns1:Trigger"}, false},
        {"a sibling", "tns1:Device/tns1:Status", {"tns1:Device/tns1:Trigger"}, false},
        {"a name that only starts like the right", "tns1:Device/tns1:TriggerX", {"tns1:Device/tns1:Trigger"}, false},
        {"a wildcard right takes any name", "tns1:Device/tns1:Trigger", {"tns1:Device/*"}, true},
        {"a wildcard right needs its level", "tns1:Device", {"tns1:Device/*"}, false},
        {"a wildcard request under a wildcard right", "tns1:Device/*/Relay", {"tns1:Device/*"}, true},
        {"a wildcard request where the right names the level", "tns1:Device/*", {"tns1:Device/tns1:Trigger"}, false},
        {"every topic", "*", {"tns1:Device"}, false},
        {"every topic, with the right to all", "*", {"*"}, true},
        {"the right to all takes any topic", "tns1:VideoSource/Motion", {"*"}, true},
        {"no right at all", "tns1:Device", {}, false},
        {"a right of no level allows nothing", "tns1:Device", {""}, false},
        {"name spaces are not compared", "Device/Trigger", {"tns1:Device/tns1:Trigger"}, true},
        {"other name spaces neither", "tnsx:Device/y:Trigger", {"tns1:Device/tns1:Trigger"}, true},
        {"a trailing slash adds no level", "tns1:Device/", {"tns1:Device/*"}, false},
        {"an empty level is a name of its own", "tns1:Device//Relay", {"tns1:Device/Trigger"}, false},
        {"one of several rights", "tns1:VideoSource", {"tns1:Device", "tns1:VideoSource"}, true},
        {"an empty request matches nothing", "", {}, true},
    };
    for (const TopicCase& c : cases)
        EXPECT_EQ(topicAllowed(c.requested, c.readable), c.allowed) << c.description;
}

// The topic of subscribe as the filter expression writes it, as a matcher of events.
qoru::notifications::FilterMatcher matcherOf(const std::string& topic)
{
    // The request's array holds plain char pointers, hence the cast. They point into the caller's
    // string, which outlives the request built here.
    char* topics[] = {const_cast<char*>(topic.c_str())};
    _qoru__subscribe request = {};
    request.__sizetopics = 1;
    request.topics = topics;
    // The expression's text is a temporary that lives until the matcher has been constructed from
    // it.
    return qoru::notifications::FilterMatcher(qoru::service::buildFilterExpression(request, 0).text.c_str());
}

// Every topic of 1 to `depth` levels over `names`.
std::vector<std::vector<std::string>> topicsOver(const std::vector<std::string>& names, size_t depth)
{
    std::vector<std::vector<std::string>> all;
    // Goes depth first over one shared vector. It is a std::function because the lambda has to
    // call itself by name. With three names and depth 3 it yields 3 + 9 + 27 = 39 topics.
    std::function<void(std::vector<std::string>&)> grow = [&](std::vector<std::string>& levels) {
        // The empty start is not a topic; every longer prefix is recorded on the way down.
        if (!levels.empty())
            all.push_back(levels);
        if (levels.size() == depth)
            return;
        for (const std::string& name : names) {
            levels.push_back(name);
            grow(levels);
            // Takes the name off again, so that the next one stands at the same level instead of
            // below it.
            levels.pop_back();
        }
    };
    std::vector<std::string> start;
    grow(start);
    return all;
}

std::string joined(const std::vector<std::string>& levels)
{
    std::string text;
    for (const std::string& level : levels)
        text += (text.empty() ? "" : "/") + level;
    return text;
}

// The rights agree with the event system's own matching: over every topic of up to three levels
// of two names and the wildcard, a request is allowed exactly when no event of up to four levels
// that it matches escapes the right. A rule that is too wide lets events outside the rights
// through; one that is too narrow refuses what the rights allow.
TEST(TopicRights, AgreeWithTheMatchingOfEvents)
{
    // These 39 topics serve both as rights and as requests.
    auto expressions = topicsOver({"A", "B", "*"}, 3);
    std::vector<std::unique_ptr<event, decltype(&event_free)>> events;
    // 3 + 9 + 27 + 81 = 120 events. "C" appears in no expression, so only a wildcard can match it,
    // and the fourth level gives events deeper than the longest expression. Without these two, a
    // right that is too wide could pass unnoticed.
    for (const auto& levels : topicsOver({"A", "B", "C"}, 4)) {
        event* ev = event_new();
        // An event carries its topic as one key per level: A/B becomes topic0=A and topic1=B, the
        // form that the filter expressions test.
        for (size_t i = 0; i < levels.size(); ++i)
            event_add_key(ev, ("topic" + std::to_string(i)).c_str(), "tns1", levels[i].c_str(), EVENT_TYPE_STRING);
        // From here the vector owns the event and frees it with event_free.
        events.emplace_back(ev, event_free);
    }
    // Matcher i belongs to expression i. They are built once here because the loops below use each
    // of them for many pairs.
    std::vector<qoru::notifications::FilterMatcher> matchers;
    for (const auto& levels : expressions)
        matchers.push_back(matcherOf(joined(levels)));

    // r picks the right and q the request, 39 * 39 = 1521 pairs, each tried on the 120 events.
    for (size_t r = 0; r < expressions.size(); ++r) {
        for (size_t q = 0; q < expressions.size(); ++q) {
            bool escapes = false;
            for (const auto& ev : events)
                escapes = escapes || (matchers[q].matches(ev.get()) && !matchers[r].matches(ev.get()));
            std::string right = joined(expressions[r]);
            std::string requested = joined(expressions[q]);
            EXPECT_EQ(topicAllowed(requested, {right}), !escapes) << requested << " under the right " << right;
        }
    }
}

TEST(TopicRights, SubscribeNamesTheFirstMemberBeyondThem)
{
    char relay[] = "tns1:Device/tns1:Trigger/tns1:Relay";
    char video[] = "tns1:VideoSource";
    // Topics and filters hold the same two entries in the same order: relay lies within the right,
    // video does not. A count of 1 therefore stays within the rights, and a count of 2 adds the
    // member beyond them at index 1.
    char* topics[] = {relay, video};
    qoru__NotificationInfo filters[2] = {};
    filters[0].topic = relay;
    filters[1].topic = video;
    const std::vector<std::string> readable = {"tns1:Device/*"};

    struct Case {
        const char* description;
        int32_t topicCount;
        int32_t filterCount;
        // The path of the offending member as the client wrote it, or nullopt when the whole
        // request is within the rights.
        std::optional<std::string> beyond;
    };
    const Case cases[] = {
        {"all within", 1, 1, std::nullopt},
        {"a topic beyond", 2, 1, "params.topics[1]"},
        {"a filter beyond", 1, 2, "params.filters[1].topic"},
        {"topics are named before filters", 2, 2, "params.topics[1]"},
        {"nothing asked", 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        _qoru__subscribe request = {};
        // The arrays stay the same for all rows; the counts alone decide how much of them the
        // request shows.
        request.__sizetopics = c.topicCount;
        request.topics = topics;
        request.__sizefilters = c.filterCount;
        request.filters = filters;
        EXPECT_EQ(qoru::service::subscribeBeyond(request, readable), c.beyond) << c.description;
    }
    // A filter without a topic matches nothing, so it asks for nothing beyond.
    qoru__NotificationInfo untopical = {};
    _qoru__subscribe request = {};
    request.__sizefilters = 1;
    request.filters = &untopical;
    // The list of rights is empty here, so the result can come only from the filter having no
    // topic.
    EXPECT_EQ(qoru::service::subscribeBeyond(request, {}), std::nullopt);
}

// Unlike topics, function names are compared whole, with their name space: neither the shorter
// "qoru:notif" nor the bare "notify" allows "qoru:notify". "*" allows any name, wherever it stands
// in the list.
TEST(FunctionRights, NamedOrAny)
{
    EXPECT_TRUE(qoru::service::functionAllowed("qoru:notify", {"qoru:notify"}));
    EXPECT_TRUE(qoru::service::functionAllowed("qoru:notify", {"other", "*"}));
    EXPECT_FALSE(qoru::service::functionAllowed("qoru:notify", {"qoru:notif", "notify"}));
    EXPECT_FALSE(qoru::service::functionAllowed("qoru:notify", {}));
}

// ---- Authorization headers --------------------------------------------------------------------

TEST(AuthorizationHeader, ReadsBasicAndBearerAndRefusesTheRest)
{
    using Kind = Authorization::Kind;
    struct Case {
        const char* description;
        // A null pointer means that the request had no such header, which is Kind::None and not an
        // error.
        const char* value;
        Kind kind;
        const char* user;
        const char* secret;
    };
    // The decoded pair is split at its first colon, so the password "a:b:c" keeps its own colons.
    // The user must not be empty, while the password may be. A token may hold "=" only as padding
    // after other characters.
    const Case cases[] = {
        {"none", nullptr, Kind::None, "", ""},
        {"Basic", "Basic YWxpY2U6c2VjcmV0", Kind::Basic, "alice", "secret"},
        {"the scheme in any case", "bAsIc YWxpY2U6c2VjcmV0", Kind::Basic, "alice", "secret"},
        {"a password with colons", "Basic YWxpY2U6YTpiOmM=", Kind::Basic, "alice", "a:b:c"},
        {"an empty password", "Basic YWxpY2U6", Kind::Basic, "alice", ""},
        {"no colon", "Basic YWxpY2U=", Kind::Malformed, "", ""},
        {"no user", "Basic OnNlY3JldA==", Kind::Malformed, "", ""},
        {"a NUL in the pair", "Basic YWwAaWNlOnNlY3JldA==", Kind::Malformed, "", ""},
        {"not base64", "Basic !!!!", Kind::Malformed, "", ""},
        {"no credentials after the scheme", "Basic ", Kind::Malformed, "", ""},
        {"Bearer", "Bearer abc-DEF._~+/123==", Kind::Bearer, "", "abc-DEF._~+/123=="},
        {"a token with a blank", "Bearer abc def", Kind::Malformed, "", ""},
        {"a token of padding only", "Bearer ==", Kind::Malformed, "", ""},
        {"another scheme", "Digest username=\"alice\"", Kind::Malformed, "", ""},
        {"a scheme without its blank", "BasicYWxpY2U6c2VjcmV0", Kind::Malformed, "", ""},
    };
    for (const Case& c : cases) {
        Authorization read = qoru::service::readAuthorization(c.value);
        EXPECT_EQ(read.kind, c.kind) << c.description;
        // Malformed rows expect both user and secret to be empty, so no half-read pair gets out
        // beside the refusal.
        EXPECT_EQ(read.user, c.user) << c.description;
        EXPECT_EQ(read.secret, c.secret) << c.description;
    }
}

// ---- failures -----------------------------------------------------------------------------------

constexpr int64_t kMs = 1000;
// The longest wait, 8 seconds: the record counts in microseconds, and kMs is one millisecond in
// that unit.
constexpr int64_t kMax = 8000 * kMs;

// The record is handed the time with each call and reads no clock, so the test steps through many
// seconds without waiting.
TEST(FailureRecord, WaitsGrowFromTheThirdFailureUpToTheBound)
{
    FailureRecord record;
    int64_t now = 1000000 * kMs;
    std::vector<int64_t> waits;
    for (int i = 0; i < 10; ++i) {
        // Asked before this round's failure is recorded, so entry i of waits is the wait after i
        // failures.
        int64_t at = record.answerAt("192.0.2.7", now, kMax);
        waits.push_back((at - now) / kMs);
        // Moves the time on to the granted moment. Otherwise the next request would count as
        // arriving in parallel and be queued behind this one.
        now = at;
        bool log = false;
        record.failed("192.0.2.7", now, 10000 * kMs, log);
    }
    // Three failures give 250 ms and each further one doubles it, up to 8000 ms after eight. The
    // ninth would give 16000 ms and is cut to kMax.
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 250, 500, 1000, 2000, 4000, 8000, 8000}));
    // Another peer is not held, nor is the same one once it has logged in.
    EXPECT_EQ(record.answerAt("192.0.2.8", now, kMax), now);
    // A login wipes the peer's run, although nine or more failures stood against it a moment ago.
    record.succeeded("192.0.2.7");
    EXPECT_EQ(record.answerAt("192.0.2.7", now, kMax), now);
    // With the wait off, nobody waits.
    for (int i = 0; i < 5; ++i) {
        bool log = false;
        record.failed("192.0.2.9", now, 10000 * kMs, log);
    }
    // A bound of 0 switches the wait off even though five failures are on record for this peer.
    EXPECT_EQ(record.answerAt("192.0.2.9", now, 0), now);
}

// Asking for an answer time also reserves it. Without that, a peer could send many guesses at once
// and have them all answered after a single wait.
TEST(FailureRecord, RequestsInParallelWaitOneAfterTheOther)
{
    FailureRecord record;
    int64_t now = 1000000 * kMs;
    bool log = false;
    for (int i = 0; i < 4; ++i)
        record.failed("192.0.2.7", now, 10000 * kMs, log);
    // Four failures: each answer waits 500 ms, and three that arrive together are spread out.
    EXPECT_EQ(record.answerAt("192.0.2.7", now, kMax) - now, 500 * kMs);
    // The same question at the same moment gives a later time, because the first call has taken
    // the slot at 500 ms.
    EXPECT_EQ(record.answerAt("192.0.2.7", now, kMax) - now, 1000 * kMs);
    EXPECT_EQ(record.answerAt("192.0.2.7", now, kMax) - now, 1500 * kMs);
}

TEST(FailureRecord, LogsOncePerWindowAndForgetsOldRuns)
{
    FailureRecord record;
    int64_t now = 1000000 * kMs;
    const int64_t window = 10000 * kMs;
    std::vector<bool> logged;
    // Offsets in milliseconds around the window of 10000: 9999 still falls within it, 10000 opens
    // the next one, and 10001 is the second failure of that new window.
    for (int64_t offset : {0, 1, 2, 9999, 10000, 10001}) {
        // Reset each time, so that a true can come only from this call.
        bool log = false;
        record.failed("192.0.2.7", now + offset * kMs, window, log);
        logged.push_back(log);
    }
    EXPECT_EQ(logged, (std::vector<bool>{true, false, false, false, true, false}));

    // A run that stopped long ago starts again from its first failure.
    bool log = false;
    // The last failure came at 10001 ms, so the gap is kForgetAfter plus 9999 ms. The count
    // returned is 1 and not 7, because the old run is forgotten.
    EXPECT_EQ(record.failed("192.0.2.7", now + FailureRecord::kForgetAfter + 20000 * kMs, window, log), 1u);
    EXPECT_TRUE(log);
}

TEST(FailureRecord, RemembersABoundedNumberOfPeers)
{
    FailureRecord record;
    int64_t now = 1000000 * kMs;
    bool log = false;
    // Each peer fails one microsecond after the one before, which gives the record a clear order
    // of age. The loop offers 100 peers more than it may hold.
    for (size_t i = 0; i < FailureRecord::kMaxPeers + 100; ++i)
        record.failed("peer " + std::to_string(i), now + int64_t(i), 10000 * kMs, log);
    EXPECT_LE(record.size(), FailureRecord::kMaxPeers);
    // The newest are kept.
    for (int i = 0; i < 2; ++i)
        record.failed("peer " + std::to_string(FailureRecord::kMaxPeers + 99), now + 5000, 10000 * kMs, log);
    // The newest peer failed once in the loop and twice just now, which makes three, the first
    // count that brings a wait. Had its entry been dropped, the count would be two and the answer
    // would be due at once.
    EXPECT_GT(record.answerAt("peer " + std::to_string(FailureRecord::kMaxPeers + 99), now + 5000, kMax), now + 5000);
}

// ---- over the server's connections --------------------------------------------------------------

class AccessServerTest : public qoru::test::ServerFixture {
protected:
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    void SetUp() override { start("ws://127.0.0.1:0"); }

    // What the callback was given, without the pointers.
    struct Seen {
        std::string peer;
        // For user, token and certificate this notes only whether one was given, not what it said.
        bool loopback, secure, unixPeer, user, token, certificate;
    };

    // Grants reading "tns1:A" (and below it), nothing else, while m_grant holds.
    static qoru_principal* on_access(void* self, const qoru_credentials* c)
    {
        auto* test = static_cast<AccessServerTest*>(self);
        // Noted before the decision, so refused attempts count as well.
        test->m_seen.push_back({c->peer ? c->peer : "", c->loopback != 0, c->secure != 0, c->unix_peer != 0,
                                c->user != nullptr, c->token != nullptr, c->cert_subject != nullptr});
        // A null principal is how the callback refuses.
        if (!test->m_grant)
            return nullptr;
        // A new principal for each call. It is handed to the caller and not released here.
        qoru_principal* principal = qoru_principal_new("reader");
        qoru_principal_add_read(principal, "tns1:A");
        return principal;
    }

    // Broadcasts a notify whose notifications have `topics` (nullopt: none), with `marker` as data.
    static void broadcastNotify(const std::vector<std::optional<std::string>>& topics, const std::string& marker)
    {
        // The notifications point into these strings. A deque leaves its elements in place as it
        // grows; a vector could move them and leave earlier topic pointers dangling.
        std::deque<std::string> texts;
        std::vector<qoru__Notification> notifications(topics.size());
        // The data is JSON, so the marker needs its quotes to be a string.
        std::string data = "\"" + marker + "\"";
        for (size_t i = 0; i < topics.size(); ++i) {
            notifications[i].topic = topics[i] ? texts.emplace_back(*topics[i]).data() : nullptr;
            notifications[i].data = data.data();
        }
        _qoru__notify record = {};
        record.__sizenotifications = int32_t(notifications.size());
        record.notifications = notifications.data();
        apireq* source = apireq_new();
        source->request_info = &_qoru__notify_info;
        // The request only points at the record on this stack, so the broadcast and the release
        // below must both happen before this function returns.
        source->request_data = &record;
        ws_notify_all_req(nullptr, source);
        apireq_free(source);
    }

    bool m_grant = true;
    // One entry per call of on_access, in order; tests compare its size to tell whether the host
    // was asked.
    std::vector<Seen> m_seen;
};

TEST_F(AccessServerTest, BroadcastsReachAConnectionOnlyWithinItsRights)
{
    // Made before the host decided access: it has no principal, so no right while it decides.
    auto [earlier, earlierKey] = connectClient();
    // Without a topic filter and with the same function as the reader, so that rights alone make
    // the difference between the two connections.
    subscribe(earlierKey, nullptr, {"qoru:notify"});
    qoru_set_access_callback(this, on_access);

    auto [reader, readerKey] = connectClient();
    // Only the reader's upgrade reached the callback. This has to be an ASSERT, as the next lines
    // read the first entry.
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_TRUE(m_seen[0].peer.starts_with("127.0.0.1:")) << m_seen[0].peer;
    EXPECT_TRUE(m_seen[0].loopback);
    EXPECT_FALSE(m_seen[0].secure || m_seen[0].unixPeer || m_seen[0].user || m_seen[0].token || m_seen[0].certificate);
    subscribe(readerKey, nullptr, {"qoru:notify"});

    // The three that must be withheld go first, so one that slipped through would be the reader's
    // first message in place of "inside". A single topic beyond the rights holds back the whole
    // notify, not just that notification.
    broadcastNotify({"tns1:B"}, "outside");
    broadcastNotify({"tns1:A", "tns1:B"}, "partly outside");
    broadcastNotify({std::nullopt}, "without a topic");
    broadcastNotify({"tns1:A/tns1:Deeper", "tns1:A"}, "inside");
    ASSERT_TRUE(reader->waitForMessages(1));
    EXPECT_NE(reader->messages()[0].find("\"inside\""), std::string::npos) << reader->messages()[0];

    // Once the host no longer decides, broadcasts go as they always did; the earlier connection
    // got none of those before.
    qoru_set_access_callback(nullptr, nullptr);
    broadcastNotify({"tns1:B"}, "after");
    // The earlier connection's first message is "after", which shows that none of the four
    // broadcasts before reached it.
    ASSERT_TRUE(earlier->waitForMessages(1));
    EXPECT_NE(earlier->messages()[0].find("\"after\""), std::string::npos) << earlier->messages()[0];
    ASSERT_TRUE(reader->waitForMessages(2));
    // Exactly two, "inside" and "after": waitForMessages alone would also be content with more.
    EXPECT_EQ(reader->messages().size(), 2u);
}

TEST_F(AccessServerTest, ARefusedUpgradeMakesNoConnection)
{
    qoru_set_access_callback(this, on_access);
    m_grant = false;
    auto& client = newClient();
    EXPECT_FALSE(client.connect(wsUrl("ws")));
    EXPECT_EQ(m_seen.size(), 1u);
    // The refusal comes before the connection is entered in the table, so nothing is left to clean
    // up.
    EXPECT_EQ(g_hash_table_size(ws_app_data.connections), 0u);
}

// ---- a host's own page on the library's server -----------------------------------------------

class HostPageTest : public AccessServerTest {
protected:
    void SetUp() override
    {
        // The base has to start the server first, since the handler is added to it on the next
        // line.
        AccessServerTest::SetUp();
        soup_server_add_handler(ws_app_data.server, "/page", on_page, this, nullptr);
    }

    // The record of failures outlives the server: later tests start from nothing.
    void TearDown() override
    {
        qoru::service::forgetFailures();
        AccessServerTest::TearDown();
    }

    static void on_page(SoupServer* server, SoupMessage* message, const char*, GHashTable*, SoupClientContext* client,
                        gpointer self)
    {
        // Leaves the decision to the library. on_allowed runs only if the request is granted; a
        // refusal is answered without it.
        qoru_check_request(server, message, client, on_allowed, self);
    }

    // Answers with the principal's name ("nobody" without one).
    static void on_allowed(void* self, SoupServer*, SoupMessage* message, const qoru_principal* principal)
    {
        // Counted here and not in on_page, so m_served tells granted requests from those that
        // merely arrived.
        ++static_cast<HostPageTest*>(self)->m_served;
        const char* name = principal ? qoru_principal_get_name(principal) : "nobody";
        // The name belongs to the principal, so libsoup is told to copy it; the message may be
        // sent after the principal is gone.
        soup_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, name, std::strlen(name));
        soup_message_set_status(message, SOUP_STATUS_OK);
    }

    struct Answer {
        guint status = 0;
        std::string body;
        bool basicChallenge = false;
    };

    // Sends one GET to the page and waits for its answer. A null authorization leaves the header
    // out.
    Answer get(const char* authorization)
    {
        qoru::GRef<SoupSession> session = qoru::adoptGRef(soup_session_new());
        std::string url = wsUrl("http", "/page");
        qoru::GRef<SoupMessage> message = qoru::adoptGRef(soup_message_new("GET", url.c_str()));
        if (authorization)
            soup_message_headers_replace(message->request_headers, "Authorization", authorization);
        bool done = false;
        // Queueing hands a reference over to the session. Without this extra one, the session and
        // the GRef would both release the same reference, and the message is still read below.
        g_object_ref(message.get()); // the session takes one
        soup_session_queue_message(
            session.get(), message.get(),
            [](SoupSession*, SoupMessage*, gpointer done) { *static_cast<bool*>(done) = true; }, &done);
        EXPECT_TRUE(qoru::test::runUntil([&] { return done; }));
        Answer answer{message->status_code, std::string(message->response_body->data, message->response_body->length)};
        // Joins repeated headers into one list, so the Basic challenge is found beside others. It
        // gives null if there is no such header, which counts as no challenge.
        const char* challenges = soup_message_headers_get_list(message->response_headers, "WWW-Authenticate");
        answer.basicChallenge = challenges && std::strstr(challenges, "Basic realm=\"qoru\"");
        return answer;
    }

    unsigned m_served = 0;
};

TEST_F(HostPageTest, APageIsDecidedAsTheUpgradeIs)
{
    struct Row {
        const char* description;
        bool callback, grant;
        const char* authorization;
        guint status;
        const char* body;
    };
    const Row rows[] = {
        {"no access callback: served, with no principal", false, false, nullptr, 200, "nobody"},
        {"granted: served with the principal", true, true, "Basic dXNlcjpwYXNz", 200, "reader"},
        {"refused: 401 with the Basic challenge", true, false, "Basic dXNlcjp3cm9uZw==", 401, ""},
        {"malformed credentials: refused without asking the host", true, true, "Basic !!", 401, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        // Set anew for each row, because the first one needs the state without any callback.
        qoru_set_access_callback(row.callback ? this : nullptr, row.callback ? on_access : nullptr);
        // A refusal in one row must not delay the answer in the next.
        qoru::service::forgetFailures();
        m_grant = row.grant;
        // m_seen and m_served grow over the rows, so the checks below use differences.
        size_t asked = m_seen.size();
        unsigned served = m_served;
        Answer answer = get(row.authorization);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, row.body);
        EXPECT_EQ(m_served - served, row.status == 200 ? 1u : 0u);
        EXPECT_EQ(answer.basicChallenge, row.status == 401);
        // The first row has no authorization to compare. It also has no callback, so the && stops
        // before strcmp could get a null pointer.
        bool hostAsked = row.callback && std::strcmp(row.authorization, "Basic !!") != 0;
        // An ASSERT, since back() below needs an entry.
        ASSERT_EQ(m_seen.size() - asked, hostAsked ? 1u : 0u);
        if (hostAsked) {
            EXPECT_TRUE(m_seen.back().user && m_seen.back().loopback);
        }
    }
}

TEST_F(HostPageTest, FailuresOnThePageSlowThePeersUpgradesToo)
{
    // One record of failures: passwords guessed through the page are not free for the WebSocket.
    qoru_set_access_callback(this, on_access);
    m_grant = false;
    // Three is the smallest number of failures that makes the next answer wait; with two the
    // upgrade would be refused at once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get("Basic dXNlcjp3cm9uZw==").status, 401u);
    int64_t before = g_get_monotonic_time();
    auto& client = newClient();
    EXPECT_FALSE(client.connect(wsUrl("ws")));
    // Only a lower limit is checked, so a slow machine cannot fail the test.
    EXPECT_GE(g_get_monotonic_time() - before, FailureRecord::kFirstDelay);
    EXPECT_EQ(m_served, 0u);
}

} // namespace
