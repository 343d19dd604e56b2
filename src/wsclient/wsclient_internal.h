// Functions of the WebSocket client that its files and the unit tests share, but that the library
// does not export: the reference count, the close step, the timer and signal handlers, the
// upgrade request of the Unix-socket path and the parser of its response head.
#pragma once

#include <qoru/qoru.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {

// Reference count (client.cpp). The release that takes the count to 0 destroys the client.
void wsc_ref(wsclient* client);
void wsc_unref(wsclient* client);
void wsc_destroy(wsclient* client);

// The close step: the first close request since the last connect attempt began closes the
// connection (and the stream of a Unix-socket connection); every request removes the timers.
void wsc_close_step(wsclient* client);
// Idle callback queued by wsclient_close: the close step, repeated until the client is
// disconnected.
gboolean wsc_close_idle(gpointer client);

// Connection establishment (connect.cpp).
void wsc_on_authenticate(SoupSession* session, SoupMessage* msg, SoupAuth* auth, gboolean retrying,
                         gpointer client);
// soup_message_headers_foreach callback: appends "name: value\r\n" to the client's handshake.
void wsc_append_header(const char* name, const char* value, gpointer client);

// Timers and connection events (events.cpp).
gboolean wsc_idle_timeout(gpointer client);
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
inline constexpr char kUsingCerts[] = "WS: %i Using certs at: %s";                     // debug log
inline constexpr char kCertDatabaseFailed[] = "Failed to build cert database from %s: %s"; // warning log
inline constexpr char kStrangeIdleTimeout[] = "####################### strange!!!!!!!!!!!!!!!!!!!"; // puts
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
inline constexpr char kIdleTimeout[] = "wsc idle timeout: %p";          // debug log
inline constexpr char kReconnect[] = "wsc_reconnect: %p";               // debug log
inline constexpr char kBinaryIgnored[] = "wsc ignoring binary message of %zu bytes: %p"; // debug log
inline constexpr char kLateClosed[] = "wsc closed notice of a former connection: %p";    // debug log
} // namespace text

// The value printed with the last failed read of the response head.
inline constexpr int kLastReadAgainValue = 19;
// Reads of the response head that may fail before the attempt gives up.
inline constexpr int kResponseReadAttempts = 10;
// The longest response head the Unix-socket path accepts, blank line included.
inline constexpr size_t kResponseHeadLimit = 1024;
// The room that lines 1 and 2 of the upgrade request get at least.
inline constexpr size_t kHandshakeStartSize = 400;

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

// ---- shared steps of the client's files ---------------------------------------------------------

// Removes an armed timer (its id in *timer) and releases its reference.
void stopTimer(wsclient* client, guint* timer);
// Arms the reconnection timer when a delay is set and none is armed.
void armReconnectTimer(wsclient* client);
// Arms the idle timer when an idle time-out is set.
void armIdleTimer(wsclient* client);
// Drops the client's session together with its "authenticate" handler.
void releaseSession(wsclient* client);
// Connects the handlers of the client's current connection; they hold one reference on the
// client and one on the connection until "closed".
void connectConnectionHandlers(wsclient* client, bool withClosing);

// Builds the upgrade request for `requestPath` with the request headers of `headers` into the
// client's handshake buffer, sized for any path.
void buildUpgradeRequest(wsclient* client, const char* requestPath, SoupMessageHeaders* headers);

// The Unix-socket path of the connect step (unix_connect.cpp).
int connectUnixSocket(wsclient* client, char** protocols, wsclient_callback callback);

} // namespace qoru::wsc
