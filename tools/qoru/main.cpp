// qoru: the command-line client of a qoru event service, built on the library's WebSocket client.
//
// One connection carries one request: getSupported, subscribe or notify (or one notify per line of
// standard input). Results and the params of notifications go to standard output, one JSON value a
// line (or one formatted line per notification); everything else goes to standard error. After a
// reconnect the request is sent again, so a subscription comes back with the connection, resuming
// after the last event handled when the service gives events ids (kept in --resume-file across
// runs). When the reader of the output goes away (`| head`), qoru ends at once with status 0.
#include "bridge/bridge.h"
#include "options.h"
#include "output.h"
#include "request.h"
#include "resume_point.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qorucli {

namespace {

// How long the close of the connection may take once qoru is done: a server that answers the close
// does so within a round trip; one that does not is not waited for much longer than that.
constexpr guint kCloseGraceMs = 100;
// The largest answer qoru takes: a device's whole catalogue comes in one getSupported result.
constexpr uint64_t kMaxAnswerBytes = 64u * 1024 * 1024;
// Notify requests of standard input that may wait for their answers at one time.
constexpr size_t kNotifyWindow = 64;
// The handshake bound of the library when -W is not shorter.
constexpr uint32_t kHandshakeSeconds = 10;

bool g_verbose = false;

// qoru's own lines on standard error. The library's g_printerr lines (its debugging texts) go
// there only with -v: qoru says what happened in its own words.
void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("qoru: ", stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

void onLibraryPrint(const gchar* text)
{
    if (g_verbose)
        fputs(text, stderr);
}

// The library's warnings are about what qoru reports itself; they are shown with -v only, as
// plain lines. Criticals are programming errors and keep GLib's default form.
GLogWriterOutput onLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_DEBUG))
        return g_log_writer_default(level, fields, count, nullptr);
    for (gsize i = 0; g_verbose && i < count; ++i) {
        if (strcmp(fields[i].key, "MESSAGE") == 0) {
            say("%s\n", static_cast<const char*>(fields[i].value));
            break;
        }
    }
    return G_LOG_WRITER_HANDLED;
}

std::string seconds(uint32_t milliseconds)
{
    return qoru::GUnique<char>(g_strdup_printf("%g", milliseconds / 1000.0)).get();
}

class Session {
public:
    Session(const Options& options, std::string request, ResumePoint resume)
        : m_options(options)
        , m_request(std::move(request))
        , m_loop(g_main_loop_new(nullptr, FALSE))
        , m_resume(std::move(resume))
        , m_tracksEvents(options.command == Command::Subscribe
                         && (!options.resumeFile.empty() || options.reconnectDelay))
    {
    }
    ~Session()
    {
        for (guint source :
             {m_interrupt, m_terminate, m_reconnectTimer, m_graceTimer, m_outputWatch, m_idleTimer, m_saveTimer}) {
            if (source)
                g_source_remove(source);
        }
        if (m_inputCancel)
            g_cancellable_cancel(m_inputCancel.get());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int run()
    {
        m_client = wsclient_setup(m_options.url.c_str(), m_options.user.empty() ? nullptr : m_options.user.c_str(),
                                  m_options.user.empty() ? nullptr : m_options.password.c_str(), &Session::onClientCall,
                                  this, 0, m_options.reconnectDelay);
        if (!m_client) {
            say("out of memory\n");
            return kExitFailed;
        }
        if (!configureClient()) {
            wsclient_free(std::exchange(m_client, nullptr));
            return kExitUsage;
        }

        m_interrupt = g_unix_signal_add(SIGINT, &Session::onSignal, this);
        m_terminate = g_unix_signal_add(SIGTERM, &Session::onSignal, this);
        // A pipe whose reader left reports an error condition on its writing end: qoru ends then,
        // not only at its next write. (A closed descriptor would report "invalid" at every turn.)
        if (fcntl(STDOUT_FILENO, F_GETFD) != -1)
            m_outputWatch =
                g_unix_fd_add(STDOUT_FILENO, GIOCondition(G_IO_ERR | G_IO_HUP), &Session::onOutputClosed, this);

        // An attempt that fails at once (nothing listens on the Unix socket) makes no callback.
        if (!wsclient_connect(m_client) && !m_done) {
            std::string why = connectFailure();
            if (!m_options.reconnectDelay) {
                say("cannot connect to %s%s\n", m_options.url.c_str(), why.c_str());
                finish(kExitFailed);
            } else {
                say("cannot connect to %s%s; trying again every %u s\n", m_options.url.c_str(), why.c_str(),
                    m_options.reconnectDelay);
            }
        }
        if (!m_done)
            g_main_loop_run(m_loop.get());

        wsclient_free(std::exchange(m_client, nullptr));
        // Let the close finish, within the grace time that finish() began (or a short one now).
        if (!m_closeDeadline)
            m_closeDeadline = g_get_monotonic_time() + gint64(kCloseGraceMs) * 1000;
        while (g_atomic_int_get(&_wsclient_cnt) > 0) {
            gint64 left = m_closeDeadline - g_get_monotonic_time();
            if (left <= 0)
                break;
            // The iteration waits for some source: this one ends the wait at the deadline.
            GSource* wake = g_timeout_source_new(guint(left / 1000) + 1);
            g_source_set_callback(wake, &Session::onWake, nullptr, nullptr);
            g_source_attach(wake, nullptr);
            g_main_context_iteration(nullptr, TRUE);
            qoru::destroySource(wake);
        }
        if (!saveResumePoint() && m_status == kExitOk)
            m_status = kExitFailed;
        return m_status;
    }

private:
    bool configureClient()
    {
        wsclient_set_max_incoming_payload(m_client, kMaxAnswerBytes);
        // A -W shorter than the handshake bound bounds the handshake too.
        uint32_t handshake = kHandshakeSeconds;
        if (m_options.idleTimeoutMs)
            handshake = MIN(handshake, MAX(1u, (m_options.idleTimeoutMs + 999) / 1000));
        wsclient_set_handshake_timeout(m_client, handshake);
        if (m_options.insecure)
            wsclient_set_cert_validation(m_client, 0, nullptr);
        else if (!m_options.caFile.empty())
            wsclient_set_cert_validation(m_client, 1, m_options.caFile.c_str());
        if (!m_options.token.empty() && !wsclient_set_bearer_token(m_client, m_options.token.c_str())) {
            say("--token: the token cannot be sent\n");
            return false;
        }
        if (!m_options.certFile.empty()) {
            qoru::GUniqueOut<GError> error;
            if (!wsclient_set_client_certificate(m_client, m_options.certFile.c_str(),
                                                 m_options.keyFile.empty() ? nullptr : m_options.keyFile.c_str(),
                                                 &error.out())) {
                say("--cert %s: %s\n", m_options.certFile.c_str(), error->message);
                return false;
            }
        }
        return true;
    }

    static void onClientCall(wsclient*, void* self, const char* data, size_t size)
    {
        auto* session = static_cast<Session*>(self);
        if (data)
            session->onMessage(data, size);
        else
            session->onStateChange();
    }

    void onStateChange()
    {
        int state = wsclient_state(m_client);
        if (state == WSCLIENT_STATE_CONNECTED) {
            m_connected = true;
            onConnected();
            return;
        }
        if (state != WSCLIENT_STATE_DISCONNECTED)
            return;

        bool wasConnected = std::exchange(m_connected, false);
        stopIdleTimer();
        if (m_finishing) {
            quit();
            return;
        }
        if (std::exchange(m_idleRestart, false)) {
            armReconnect();
            return;
        }
        std::string line = wasConnected ? "the connection to " + m_options.url + " ended: " + connectionEnd()
                                        : "cannot connect to " + m_options.url + connectFailure();
        if (!m_unanswered.empty()) {
            line += "; " + std::to_string(m_unanswered.size()) + " notify request(s) went unanswered";
            m_unanswered.clear();
            m_failures = true;
        }
        if (!m_options.reconnectDelay) {
            say("%s\n", line.c_str());
            finish(kExitFailed);
            return;
        }
        say("%s; connecting again in %u s\n", line.c_str(), m_options.reconnectDelay);
        armReconnect();
    }

    // The client comes back by itself after a failed attempt or a lost connection, but not after a
    // close qoru asked for.
    void armReconnect()
    {
        if (!m_client->reconnect_timer && !m_reconnectTimer)
            m_reconnectTimer = g_timeout_add_seconds(m_options.reconnectDelay, &Session::onReconnectTimer, this);
    }

    void onConnected()
    {
        if (m_options.command == Command::Notify && m_options.notifyFromInput) {
            // Lines read while there was no connection go now; the rest follows.
            for (auto& [line, request] : std::exchange(m_held, {}))
                sendLine(line, request);
            startInput();
            readNextLine();
            return;
        }
        if (m_options.command == Command::Subscribe && m_options.checkTopics && !std::exchange(m_checked, true)) {
            Options supported;
            supported.command = Command::Supported;
            std::string request, error;
            if (buildRequest(supported, request, error)) {
                m_checking = true;
                wsclient_send(m_client, request.c_str());
                armIdleTimer();
                return;
            }
        }
        sendRequest();
        armIdleTimer();
    }

    // Sends the request; a subscription that keeps a resume point asks to resume from it.
    void sendRequest()
    {
        m_resumedFrom = m_tracksEvents ? m_resume.id() : std::string();
        std::string error;
        if (!m_resumedFrom.empty() && !buildRequest(m_options, m_request, error, m_resumedFrom)) {
            say("%s\n", error.c_str());
            finish(kExitFailed);
            return;
        }
        wsclient_send(m_client, m_request.c_str());
    }

    // Why the attempt failed, as ": reason", from the client's error and the handshake's answer.
    std::string connectFailure()
    {
        qoru::GUniqueOut<GError> error;
        error.out() = wsclient_get_connection_error(m_client);
        SoupMessage* msg = m_client->msg;
        guint status = msg ? msg->status_code : 0;
        if (error && g_error_matches(error.get(), G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE))
            return std::string(": ") + error->message
                + " (give the CA that signed it with --cafile FILE, or --insecure to not check at all)";
        if (error && error->domain == G_IO_ERROR && error->code != G_IO_ERROR_FAILED)
            return std::string(": ") + error->message;
        switch (status) {
        case SOUP_STATUS_CANT_RESOLVE:
            return ": the host name was not found";
        case SOUP_STATUS_CANT_CONNECT:
            return ": the connection was refused (or the host cannot be reached)";
        case SOUP_STATUS_SSL_FAILED:
            return ": the TLS handshake failed";
        case SOUP_STATUS_IO_ERROR:
            return ": the server ended the connection before its answer";
        default:
            break;
        }
        if (SOUP_STATUS_IS_TRANSPORT_ERROR(status) || status == SOUP_STATUS_NONE
            || status == SOUP_STATUS_SWITCHING_PROTOCOLS)
            return error ? std::string(": ") + error->message : std::string();
        std::string answer = ": the server answered " + std::to_string(status);
        if (msg->reason_phrase && *msg->reason_phrase)
            answer += std::string(" ") + msg->reason_phrase;
        return answer;
    }

    // How an established connection ended: the fault that ended it, or the server's close.
    std::string connectionEnd()
    {
        qoru::GUniqueOut<GError> error;
        error.out() = wsclient_get_connection_error(m_client);
        if (g_error_matches(error.get(), SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_BAD_DATA))
            return "the server sent a text that is not valid UTF-8 (closed with code 1007)";
        if (error)
            return error->message;
        SoupWebsocketConnection* connection = m_client->connection;
        gushort code = connection ? soup_websocket_connection_get_close_code(connection) : 0;
        const char* reason = connection ? soup_websocket_connection_get_close_data(connection) : nullptr;
        if (code == 0 || code == SOUP_WEBSOCKET_CLOSE_ABNORMAL)
            return "the connection was lost (the server sent no close)";
        std::string line = "the server closed it with code " + std::to_string(code);
        if (reason && *reason)
            line += std::string(" (") + reason + ")";
        return line;
    }

    void onMessage(const char* data, size_t size)
    {
        if (m_finishing)
            return;
        if (m_idleTimer)
            armIdleTimer();
        Reply reply = readReply(data, size);
        switch (reply.kind) {
        case Reply::Kind::Unreadable:
            say("ignoring a message that is not JSON-RPC: %s\n", reply.json.c_str());
            return;
        case Reply::Kind::Error:
            if (m_checking) {
                say("cannot check the topics: the service refused getSupported: %s\n", reply.json.c_str());
                subscribeAfterCheck();
                return;
            }
            if (m_options.notifyFromInput) {
                answerLine(reply.json.c_str());
                return;
            }
            say("the service refused the request: %s\n", reply.json.c_str());
            finish(kExitFailed);
            return;
        case Reply::Kind::Result:
            onResult(reply.json);
            return;
        case Reply::Kind::Notification:
            if (m_options.command == Command::Subscribe)
                printNotification(reply.json);
            return;
        case Reply::Kind::Other:
            return;
        }
    }

    void onResult(const std::string& json)
    {
        if (m_checking) {
            checkTopics(json);
            subscribeAfterCheck();
            return;
        }
        switch (m_options.command) {
        case Command::Supported:
            if (printLine(json))
                finish(kExitOk);
            return;
        case Command::Subscribe:
            // A subscription's result says only that it is in place, under which id, and where
            // it stands.
            if (m_options.verbose)
                say("subscribed: %s\n", json.c_str());
            if (m_tracksEvents)
                onSubscribed(readSubscribeResult(json));
            return;
        case Command::Notify:
            // The result of a notify is always empty: like mosquitto_pub, qoru prints nothing
            // and says success with its exit status.
            if (m_options.notifyFromInput)
                answerLine(nullptr);
            else
                finish(kExitOk);
            return;
        }
    }

    void printNotification(const std::string& params)
    {
        if (m_finishing)
            return;
        if (m_options.format.empty()) {
            if (!printLine(params))
                return;
        } else {
            std::string error;
            std::vector<std::string> lines = formatNotifications(m_options.format, params, error);
            if (lines.empty() && !error.empty())
                say("ignoring a notification that cannot be read: %s\n", error.c_str());
            for (const std::string& line : lines) {
                if (!printLine(line))
                    return;
            }
        }
        // Handled: the point to resume from moves past it.
        if (m_tracksEvents) {
            m_resume.note(lastEventIdOf(params));
            scheduleSave();
        }
        if (m_options.count && ++m_received >= m_options.count)
            finish(kExitOk);
    }

    void onSubscribed(const SubscribeResult& result)
    {
        if (result.resumeRefused) {
            const char* why = result.reason == "epoch" ? "the service has restarted since"
                : result.reason == "gone"              ? "the events after it are no longer kept"
                                                       : "no reason given";
            say("could not resume after event %s: %s; events may have been missed\n", m_resumedFrom.c_str(), why);
        }
        // A subscription that did not resume starts from the newest event at its answer; one
        // that did is sent the events it missed first, and its point moves as they are handled.
        if (m_resumedFrom.empty() || result.resumeRefused) {
            m_resume.note(result.lastEventId);
            scheduleSave();
        }
    }

    // The file is written at most once a second, and at the end.
    void scheduleSave()
    {
        if (m_resume.unsaved() && !m_saveTimer)
            m_saveTimer = g_timeout_add_seconds(1, &Session::onSaveTimer, this);
    }

    static gboolean onSaveTimer(gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        session->m_saveTimer = 0;
        session->saveResumePoint();
        return G_SOURCE_REMOVE;
    }

    bool saveResumePoint()
    {
        std::string error;
        if (m_resume.save(error))
            return true;
        say("%s\n", error.c_str());
        return false;
    }

    void checkTopics(const std::string& result)
    {
        std::vector<std::string> catalogue;
        if (!readCatalogueTopics(result, catalogue)) {
            say("cannot check the topics: the getSupported result is not a catalogue\n");
            return;
        }
        for (const std::string& topic : m_options.topics) {
            if (!isDeclaredTopic(topic, catalogue))
                say("warning: the service declares no topic %s: it will match nothing\n", topic.c_str());
        }
    }

    void subscribeAfterCheck()
    {
        m_checking = false;
        sendRequest();
    }

    // ---- notify from standard input ----

    void startInput()
    {
        if (m_input)
            return;
        m_input = qoru::adoptGRef(g_data_input_stream_new(g_unix_input_stream_new(STDIN_FILENO, FALSE)));
        g_object_unref(g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(m_input.get())));
        m_inputCancel = qoru::adoptGRef(g_cancellable_new());
    }

    void readNextLine()
    {
        if (m_reading || m_inputDone || !m_connected || m_unanswered.size() >= kNotifyWindow)
            return;
        m_reading = true;
        g_data_input_stream_read_line_async(m_input.get(), G_PRIORITY_DEFAULT, m_inputCancel.get(), &Session::onLine,
                                            this);
    }

    static void onLine(GObject* source, GAsyncResult* result, gpointer self)
    {
        qoru::GUniqueOut<GError> error;
        gsize length = 0;
        char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error.out());
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_free(line);
            return;
        }
        auto* session = static_cast<Session*>(self);
        session->m_reading = false;
        session->takeLine(line, length, error.get());
        g_free(line);
    }

    void takeLine(char* line, gsize length, GError* error)
    {
        if (m_finishing)
            return;
        if (!line) {
            if (error) {
                say("cannot read standard input: %s\n", error->message);
                m_failures = true;
            }
            m_inputDone = true;
            endInputIfAnswered();
            return;
        }
        ++m_lineNumber;
        std::string params(line, length);
        if (!params.empty() && params.back() == '\r')
            params.pop_back();
        if (params.find_first_not_of(" \t") != std::string::npos) {
            std::string request, why;
            if (!buildNotifyRequest(params, request, why)) {
                say("line %zu: %s\n", m_lineNumber, why.c_str());
                m_failures = true;
            } else if (!m_connected) {
                m_held.emplace_back(m_lineNumber, std::move(request));
            } else {
                sendLine(m_lineNumber, request);
            }
        }
        readNextLine();
    }

    void sendLine(size_t line, const std::string& request)
    {
        wsclient_send(m_client, request.c_str());
        m_unanswered.push_back(line);
        if (m_unanswered.size() == 1)
            armIdleTimer();
    }

    // The service answers the requests of a connection in their order.
    void answerLine(const char* refusal)
    {
        if (m_unanswered.empty())
            return;
        size_t line = m_unanswered.front();
        m_unanswered.pop_front();
        if (refusal) {
            say("the service refused the notify of line %zu: %s\n", line, refusal);
            m_failures = true;
        }
        if (m_unanswered.empty())
            stopIdleTimer();
        readNextLine();
        endInputIfAnswered();
    }

    void endInputIfAnswered()
    {
        if (m_inputDone && m_unanswered.empty())
            finish(m_failures ? kExitFailed : kExitOk);
    }

    // ---- output ----

    // Writes one line of output. A reader that went away ends qoru with success; any other
    // write error (a full disk) with a failure. False when qoru is ending for it.
    bool printLine(const std::string& json)
    {
        bool written = fwrite(json.data(), 1, json.size(), stdout) == json.size() && fputc('\n', stdout) != EOF
            && fflush(stdout) == 0;
        if (written)
            return true;
        int failure = errno;
        if (failure == EPIPE) {
            outputClosed();
            return false;
        }
        say("cannot write the output: %s\n", g_strerror(failure));
        finish(kExitFailed);
        return false;
    }

    void outputClosed() { finish(kExitOk); }

    static gboolean onOutputClosed(gint, GIOCondition, gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        session->m_outputWatch = 0;
        session->outputClosed();
        return G_SOURCE_REMOVE;
    }

    // ---- the idle time-out (-W) ----

    // qoru keeps this bound itself, to the millisecond: only a message from the service restarts
    // it (pings and pongs do not), and its end does not wait for the server.
    void armIdleTimer()
    {
        stopIdleTimer();
        if (m_options.idleTimeoutMs && !m_finishing)
            m_idleTimer = g_timeout_add(m_options.idleTimeoutMs, &Session::onIdle, this);
    }

    void stopIdleTimer()
    {
        if (m_idleTimer)
            g_source_remove(std::exchange(m_idleTimer, 0));
    }

    static gboolean onIdle(gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        session->m_idleTimer = 0;
        session->idleTimeOut();
        return G_SOURCE_REMOVE;
    }

    void idleTimeOut()
    {
        std::string line = "no message from " + m_options.url + " for " + seconds(m_options.idleTimeoutMs) + " s";
        if (!m_options.reconnectDelay) {
            say("%s\n", line.c_str());
            finish(kExitIdleTimeout);
            return;
        }
        say("%s; connecting again in %u s\n", line.c_str(), m_options.reconnectDelay);
        m_idleRestart = true;
        m_unanswered.clear();
        wsclient_close(m_client);
    }

    // ---- the end ----

    // Closes the connection and ends the main loop once it is closed (or the grace time is over).
    void finish(int status)
    {
        if (m_finishing)
            return;
        m_finishing = true;
        m_status = status;
        stopIdleTimer();
        if (m_inputCancel)
            g_cancellable_cancel(m_inputCancel.get());
        if (m_reconnectTimer)
            g_source_remove(std::exchange(m_reconnectTimer, 0));
        m_closeDeadline = g_get_monotonic_time() + gint64(kCloseGraceMs) * 1000;
        if (wsclient_state(m_client) == WSCLIENT_STATE_DISCONNECTED) {
            quit();
            return;
        }
        wsclient_close(m_client);
        m_graceTimer = g_timeout_add(kCloseGraceMs, &Session::onGraceOver, this);
    }

    void quit()
    {
        m_done = true;
        g_main_loop_quit(m_loop.get());
    }

    static gboolean onSignal(gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        if (session->m_finishing)
            session->quit(); // a second signal: do not wait for the close
        else
            session->finish(kExitOk);
        return G_SOURCE_CONTINUE;
    }

    static gboolean onReconnectTimer(gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        session->m_reconnectTimer = 0;
        wsclient_connect(session->m_client);
        return G_SOURCE_REMOVE;
    }

    static gboolean onWake(gpointer) { return G_SOURCE_REMOVE; }

    static gboolean onGraceOver(gpointer self)
    {
        auto* session = static_cast<Session*>(self);
        session->m_graceTimer = 0;
        session->quit();
        return G_SOURCE_REMOVE;
    }

    const Options& m_options;
    std::string m_request;
    qoru::GUnique<GMainLoop> m_loop;
    wsclient* m_client = nullptr;
    bool m_connected = false;
    bool m_finishing = false;
    bool m_done = false;
    bool m_checking = false;    // the getSupported of --check-topics is out
    bool m_checked = false;     // --check-topics is done: a reconnect does not ask again
    bool m_idleRestart = false; // closed for -W, to connect again
    int m_status = kExitOk;
    int m_received = 0;
    gint64 m_closeDeadline = 0;
    // notify from standard input
    qoru::GRef<GDataInputStream> m_input;
    qoru::GRef<GCancellable> m_inputCancel;
    bool m_reading = false;
    bool m_inputDone = false;
    bool m_failures = false;
    size_t m_lineNumber = 0;
    std::deque<size_t> m_unanswered;                    // line numbers of the requests sent, oldest first
    std::vector<std::pair<size_t, std::string>> m_held; // read while there was no connection
    guint m_interrupt = 0;
    guint m_terminate = 0;
    guint m_reconnectTimer = 0;
    guint m_graceTimer = 0;
    guint m_outputWatch = 0;
    guint m_idleTimer = 0;
    ResumePoint m_resume;
    const bool m_tracksEvents; // the last event's id is kept to resume from
    std::string m_resumedFrom; // the id the current connection's subscribe resumed from
    guint m_saveTimer = 0;
};

} // namespace

} // namespace qorucli

int main(int argc, char** argv)
{
    using namespace qorucli;

    setlocale(LC_ALL, "");
    // A closed output shows as EPIPE from the write, which qoru answers itself.
    signal(SIGPIPE, SIG_IGN);
    // The bridge is a service of its own: its log lines, and the library's, go out as GLib writes
    // them. The other commands say what happened in qoru's own words.
    if (argc >= 2 && strcmp(argv[1], "bridge") == 0)
        return bridge::runBridge(argc - 1, argv + 1);

    g_set_printerr_handler(onLibraryPrint);
    g_log_set_writer_func(onLog, nullptr, nullptr);

    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        say("%s\nTry 'qoru --help'.\n", error.c_str());
        return kExitUsage;
    }
    g_verbose = options.verbose;
    if (options.showVersion) {
        printf("qoru %s\n", QORU_VERSION);
        return fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    std::string request;
    if (!options.notifyFromInput && !buildRequest(options, request, error)) {
        say("%s\n", error.c_str());
        return kExitUsage;
    }
    ResumePoint resume;
    if (!resume.load(options.resumeFile, error)) {
        say("%s\n", error.c_str());
        return kExitFailed;
    }
    return Session(options, std::move(request), std::move(resume)).run();
}
