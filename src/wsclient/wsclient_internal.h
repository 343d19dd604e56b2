// Functions of the WebSocket client that its files and the unit tests share, but that the library
// does not export: the reference count, the close step, the timer and signal handlers, the
// upgrade request of the Unix-socket path and the parser of its response head.
#pragma once

#include <qoru/qoru.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

extern "C" {

// Reference count (client.cpp). The release that takes the count to 0 destroys the client.
void wsc_ref(wsclient* client);
void wsc_unref(wsclient* client);
void wsc_destroy(wsclient* client);

// The close step: the first close request since the last connect attempt began closes the
// connection (and the stream of a Unix-socket connection) or cancels the pending attempt; every
// request removes the timers.
void wsc_close_step(wsclient* client);
// Idle callback queued by wsclient_close (its data is the close's own record): the close step,
// then a wait without polling until the client is disconnected. A close asked for during an
// earlier attempt does nothing.
gboolean wsc_close_idle(gpointer close);

// Connection establishment (connect.cpp).
void wsc_on_authenticate(SoupSession* session, SoupMessage* msg, SoupAuth* auth, gboolean retrying, gpointer client);
// soup_message_headers_foreach callback: appends "name: value\r\n" to the client's handshake.
void wsc_append_header(const char* name, const char* value, gpointer client);

// Timers and connection events (events.cpp).
gboolean wsc_idle_timeout(gpointer client);
// The handshake timer: cancels a connect attempt that has not ended within its time.
gboolean wsc_handshake_timeout(gpointer client);
gboolean wsc_reconnect(gpointer client);
gboolean wsc_on_connected_idle(gpointer client);
void wsc_on_text_message(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer client);
void wsc_on_connection_closing(SoupWebsocketConnection* connection, gpointer client);
void wsc_on_connection_closed(SoupWebsocketConnection* connection, gpointer client);

} // extern "C"

namespace qoru::wsc {

// Texts the client prints (g_printerr unless noted) or logs; the values they take are given where
// they are used.
namespace text {
inline constexpr char kUsingCerts[] = "WS: %i Using certs at: %s";                                  // debug log
inline constexpr char kCertDatabaseFailed[] = "Failed to build cert database from %s: %s";          // warning log
inline constexpr char kStrangeIdleTimeout[] = "####################### strange!!!!!!!!!!!!!!!!!!!"; // warning log
inline constexpr char kMessageFailed[] = "Failed to create message to %s\n";
inline constexpr char kSocketConnectFailed[] = "Connection to %s failed: %s\n";
inline constexpr char kEnumerationError[] = "%s\n";
inline constexpr char kNoConnectionStream[] = "Failed to create connection\n";
inline constexpr char kWriteFailed[] = "Failed to write headers, wrote %i/%i: %s\n";
inline constexpr char kReadFailed[] = "Failed to read headers: rlen %i %s %i\n";
inline constexpr char kReadFailedLast[] = "Failed to read headers: rlen %i %s %i (Again=%i)\n";
inline constexpr char kHandshakeError[] = "Handshake error: %s\n";
inline constexpr char kUnixClientFailed[] = "websocket connection client fail!\n";
inline constexpr char kUnixClientFailedTarget[] = "Failed to create client to %s %s\n";
inline constexpr char kGotError[] = "Got error: %s\n";
inline constexpr char kIdleTimeout[] = "wsc idle timeout: %p";                           // debug log
inline constexpr char kReconnect[] = "wsc_reconnect: %p";                                // debug log
inline constexpr char kBinaryIgnored[] = "wsc ignoring binary message of %zu bytes: %p"; // debug log
inline constexpr char kLateClosed[] = "wsc closed notice of a former connection: %p";    // debug log
inline constexpr char kBadRequestPath[] = "Refusing to connect to %s: a CR, LF or NUL in its address\n";
inline constexpr char kHandshakeTimedOut[] =
    "WS: connect to %s took longer than handshake-timeout (%u s)";                                   // warning log
inline constexpr char kUntrusted[] = "WS: %s: the server's certificate is not trusted (flags 0x%x)"; // warning log
inline constexpr char kOverIncomingLimit[] =
    "WS: %s: incoming message over max-incoming-payload (%llu bytes), closed"; // warning log
inline constexpr char kQueueFull[] =
    "WS: %s: a text sent while connecting was dropped: over %zu bytes wait already"; // warning log
inline constexpr char kHandshakeTimedOutError[] = "The WebSocket handshake took longer than %u s";
inline constexpr char kUntrustedError[] = "The server's TLS certificate is not trusted: %s";
inline constexpr char kNoServerCertificate[] = "the server sent none";
inline constexpr char kSocketConnectFailedError[] = "Connection to %s failed: %s";
inline constexpr char kUnixFailedError[] = "The WebSocket connection over the Unix socket failed";
} // namespace text

// The value printed with the last failed read of the response head.
inline constexpr int kLastReadAgainValue = 19;
// Reads of the response head that may fail before the attempt gives up.
inline constexpr int kResponseReadAttempts = 10;
// The longest response head the Unix-socket path accepts, blank line included.
inline constexpr size_t kResponseHeadLimit = 1024;
// The room that lines 1 and 2 of the upgrade request get at least.
inline constexpr size_t kHandshakeStartSize = 400;

// How long a connect attempt may take, from its start to the upgrade's answer, when the host sets
// nothing: long enough for a loaded device, short enough that a server that accepts and never
// answers does not hold the client (and a host waiting on it) for good.
inline constexpr uint32_t kDefaultHandshakeTimeout = 10;
// The largest incoming message a new client takes: libsoup's own default, so hosts see what they
// always saw; a host that expects larger answers raises it.
inline constexpr uint64_t kDefaultMaxIncomingPayload = 128 * 1024;

// What texts sent while a connect attempt is pending may hold together until the connection is
// up: far more than a host's requests of one attempt, little next to a device's memory.
inline constexpr size_t kMaxQueuedBytes = 1024 * 1024;

// The CA bundle a new client trusts.
inline constexpr char kDefaultCaFile[] = "/etc/ssl/certs/ca-certificates.crt";
// Normal closure.
inline constexpr gushort kCloseNormal = 1000;

// ---- pure cores: no I/O -----------------------------------------------------------------------

// A "unix:SOCKET:PATH" address cut at the first ':' after "unix:". An address without that ':'
// (or with nothing after it) asks for the request path "/".
struct UnixAddress {
    std::string socketPath;
    std::string requestPath;
};
UnixAddress splitUnixAddress(std::string_view address);

// Where the response head in `data` ends: the offset just past the empty line that closes it (an
// LF, an optional CR, an LF), or nothing while that line has not arrived.
std::optional<size_t> findResponseHeadEnd(std::string_view data);

// A response head as read from the wire. The status is set only when the status line has a
// space; the headers are read only when it has a second one, which starts the reason phrase.
struct ResponseHead {
    bool hasStatus = false;
    unsigned code = 0;
    std::optional<std::string> reason;
    std::vector<std::pair<std::string, std::string>> headers;
};
ResponseHead parseResponseHead(std::string_view head);

// Sets the status and appends the headers of `head` to the response of `msg`.
void applyResponseHead(const ResponseHead& head, SoupMessage* msg);

// ---- what the client keeps beyond the public record ---------------------------------------------

struct UnixAttempt;

// Why a pending attempt was cancelled.
enum class AttemptEnd { Running, CloseRequested, TimedOut, Untrusted };

// The client object as the library allocates it: the public record first, so that a wsclient*
// is the address of this record, then what hosts do not see (the public record's layout stays).
struct ClientObject {
    wsclient base;
    GCancellable* attempt = nullptr; // cancels the pending connect attempt; none while none is pending
    AttemptEnd attemptEnd = AttemptEnd::Running;
    GSocket* attemptSocket = nullptr; // the session attempt's socket, once it is connected
    guint64 attemptSerial = 0;        // counts connect attempts; a queued close belongs to one of them
    gint parkedCloses = 0;            // queued closes that ran and hold their reference until "disconnected"
    uint32_t handshakeTimeout = kDefaultHandshakeTimeout;    // seconds; 0: none
    guint handshakeTimer = 0;                                // holds a reference while armed
    guint64 maxIncomingPayload = kDefaultMaxIncomingPayload; // bytes; 0: no limit
    UnixAttempt* unixAttempt = nullptr;                      // the pending Unix-socket attempt, which holds a reference
    std::vector<std::string> queuedTexts;                    // sent while connecting, in order
    size_t queuedBytes = 0;
    std::string bearerToken;                      // sent as "Authorization: Bearer"; empty: none
    GTlsCertificate* clientCertificate = nullptr; // offered to a wss:// server; none: NULL
    GTlsConnection* attemptTls = nullptr;         // the session attempt's TLS connection, during its handshake
    GTlsCertificateFlags tlsFaults = GTlsCertificateFlags(0); // what the check of the server's certificate found
    bool noServerCertificate = false;                         // the server sent no certificate at all
};
static_assert(std::is_standard_layout_v<ClientObject>);

inline ClientObject* objectOf(wsclient* client)
{
    return reinterpret_cast<ClientObject*>(client);
}

// One wsclient_close: the attempt it was asked in.
struct QueuedClose {
    wsclient* client;
    guint64 attemptSerial;
};

// ---- shared steps of the client's files ---------------------------------------------------------

// The seconds a connect attempt may take: the handshake time-out, or the idle time-out when that
// is shorter (each bounds the waits of a handshake); 0: none.
uint32_t handshakeLimit(wsclient* client);
// The error an attempt that was cancelled ends with (time-out, untrusted certificate); none after
// a close request, or while nothing cancelled it.
GError* cancelledAttemptError(wsclient* client);
// Starts the bookkeeping of a pending attempt: its cancellable and its handshake timer.
void beginAttempt(wsclient* client);
// Ends it: drops the cancellable and stops the timer.
void endAttempt(wsclient* client);
// Whether an attempt is pending and nothing has cancelled it yet.
bool attemptRunning(wsclient* client);
// Ends the pending attempt, if any, for `why`; its end reports back from the main loop.
void cancelAttempt(wsclient* client, AttemptEnd why);
// The error of an attempt that a server's untrusted certificate ended, naming what the check found.
GError* untrustedError(wsclient* client);
// The value of the Authorization header the client's credentials make (bearer token, or Basic
// from user and password), or empty for none.
std::string authorizationValue(wsclient* client);
// Releases the references of the queued closes that wait for the disconnected state. The caller
// holds a reference of its own across the call.
void releaseParkedCloses(wsclient* client);
// Sends the texts queued while connecting on the connection that is now open, in order.
void sendQueuedTexts(wsclient* client);
// Drops them: the attempt ended without a connection, or a close was asked for.
void dropQueuedTexts(wsclient* client);
// Applies the client's incoming message limit to its connection.
void applyIncomingLimit(wsclient* client);
// Whether a request address may be sent: no CR, LF or NUL in it.
bool isSendableAddress(std::string_view address);

// Removes an armed timer (its id in *timer) and releases its reference.
void stopTimer(wsclient* client, guint* timer);
// Arms the reconnection timer when a delay is set and none is armed.
void armReconnectTimer(wsclient* client);
// Arms the idle timer when an idle time-out is set.
void armIdleTimer(wsclient* client);
// Drops the client's handshake message together with its handlers.
void releaseMessage(wsclient* client);
// Drops the client's session together with its "authenticate" handler.
void releaseSession(wsclient* client);
// Connects the handlers of the client's current connection; they hold one reference on the
// client and one on the connection until "closed".
void connectConnectionHandlers(wsclient* client, bool withClosing);

// Builds the upgrade request for `requestPath` with the request headers of `headers` into the
// client's handshake buffer, sized for any path.
void buildUpgradeRequest(wsclient* client, const char* requestPath, SoupMessageHeaders* headers);

// The Unix-socket path of the connect step (unix_connect.cpp). Returns 0 when the attempt failed
// at once; otherwise the outcome comes later, through the callback, as on the session path.
int connectUnixSocket(wsclient* client, char** protocols);

} // namespace qoru::wsc
