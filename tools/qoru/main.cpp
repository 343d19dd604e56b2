// qoru: the command-line client of a qoru event service, built on the library's WebSocket client.
//
// One connection carries one request: getSupported, subscribe or notify. Results and the params
// of notifications go to standard output, one JSON value a line; everything else goes to standard
// error. After a reconnect the request is sent again, so a subscription comes back with the
// connection. When the reader of the output goes away (`| head`), qoru ends at once with status 0.
#include "bridge/bridge.h"
#include "options.h"
#include "request.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"

#include <glib-unix.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qorucli {

namespace {

// How long the close of the connection may take once qoru is done.
constexpr guint kCloseGraceSeconds = 3;
// The largest answer qoru takes: a device's whole catalogue comes in one getSupported result.
constexpr uint64_t kMaxAnswerBytes = 64u * 1024 * 1024;

class Session {
public:
    Session(const Options& options, std::string request)
        : m_options(options)
        , m_request(std::move(request))
        , m_loop(g_main_loop_new(nullptr, FALSE))
    {
    }
    ~Session()
    {
        for (guint source : {m_interrupt, m_terminate, m_reconnectTimer, m_graceTimer, m_outputWatch}) {
            if (source)
                g_source_remove(source);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int run()
    {
        m_client = wsclient_setup(m_options.url.c_str(), m_options.user.empty() ? nullptr : m_options.user.c_str(),
                                  m_options.user.empty() ? nullptr : m_options.password.c_str(), &Session::onClientCall,
                                  this, m_options.idleTimeout, m_options.reconnectDelay);
        if (!m_client) {
            g_printerr("qoru: out of memory\n");
            return kExitFailed;
        }
        wsclient_set_max_incoming_payload(m_client, kMaxAnswerBytes);
        if (m_options.insecure)
            wsclient_set_cert_validation(m_client, 0, nullptr);
        else if (!m_options.caFile.empty())
            wsclient_set_cert_validation(m_client, 1, m_options.caFile.c_str());

        m_interrupt = g_unix_signal_add(SIGINT, &Session::onSignal, this);
        m_terminate = g_unix_signal_add(SIGTERM, &Session::onSignal, this);
        // A pipe whose reader left reports an error condition on its writing end: qoru ends then,
        // not only at its next write. (A closed descriptor would report "invalid" at every turn.)
        if (fcntl(STDOUT_FILENO, F_GETFD) != -1)
            m_outputWatch =
                g_unix_fd_add(STDOUT_FILENO, GIOCondition(G_IO_ERR | G_IO_HUP), &Session::onOutputClosed, this);

        // An attempt that fails at once (nothing listens on the Unix socket) makes no callback.
        if (!wsclient_connect(m_client) && !m_done) {
            if (!m_options.reconnectDelay) {
                g_printerr("qoru: cannot connect to %s\n", m_options.url.c_str());
                finish(kExitFailed);
            } else {
                g_printerr("qoru: cannot connect to %s; trying again every %u s\n", m_options.url.c_str(),
                           m_options.reconnectDelay);
            }
        }
        if (!m_done)
            g_main_loop_run(m_loop.get());

        wsclient_free(std::exchange(m_client, nullptr));
        // Let the close finish, within reason.
        gint64 deadline = g_get_monotonic_time() + gint64(kCloseGraceSeconds) * G_USEC_PER_SEC;
        while (g_atomic_int_get(&_wsclient_cnt) > 0 && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        return m_status;
    }

private:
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
            wsclient_send(m_client, m_request.c_str());
            return;
        }
        if (state != WSCLIENT_STATE_DISCONNECTED)
            return;

        bool wasConnected = std::exchange(m_connected, false);
        if (m_finishing) {
            quit();
            return;
        }
        qoru::GUniqueOut<GError> error;
        error.out() = wsclient_get_connection_error(m_client);
        if (!wasConnected) {
            g_printerr("qoru: cannot connect to %s: %s", m_options.url.c_str(), error ? error->message : "failed");
            // libsoup's error is the same for every refusal; the handshake's status tells which.
            SoupMessage* msg = m_client->msg;
            if (msg && msg->status_code != SOUP_STATUS_SWITCHING_PROTOCOLS && msg->reason_phrase)
                g_printerr(" (%u %s)", msg->status_code, msg->reason_phrase);
        }
        bool idle = wasConnected && g_atomic_int_get(&m_client->close_requests) > 0;
        if (idle)
            g_printerr("qoru: no message from %s for %u s", m_options.url.c_str(), m_options.idleTimeout);
        else if (wasConnected)
            g_printerr("qoru: the connection to %s was closed", m_options.url.c_str());

        if (!m_options.reconnectDelay) {
            g_printerr("\n");
            finish(idle ? kExitIdleTimeout : kExitFailed);
            return;
        }
        g_printerr("; connecting again in %u s\n", m_options.reconnectDelay);
        // The client comes back by itself after a failed attempt or a lost connection, but not
        // after its own idle time-out.
        if (!m_client->reconnect_timer && !m_reconnectTimer)
            m_reconnectTimer = g_timeout_add_seconds(m_options.reconnectDelay, &Session::onReconnectTimer, this);
    }

    void onMessage(const char* data, size_t size)
    {
        Reply reply = readReply(data, size);
        switch (reply.kind) {
        case Reply::Kind::Unreadable:
            g_printerr("qoru: ignoring a message that is not JSON-RPC: %s\n", reply.json.c_str());
            return;
        case Reply::Kind::Error:
            g_printerr("qoru: the service refused the request: %s\n", reply.json.c_str());
            finish(kExitFailed);
            return;
        case Reply::Kind::Result:
            // A subscription's result says only that it is in place.
            if (m_options.command == Command::Subscribe)
                return;
            if (printLine(reply.json))
                finish(kExitOk);
            return;
        case Reply::Kind::Notification:
            if (m_options.command != Command::Subscribe || m_finishing)
                return;
            if (printLine(reply.json) && m_options.count && ++m_received >= m_options.count)
                finish(kExitOk);
            return;
        case Reply::Kind::Other:
            return;
        }
    }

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
        g_printerr("qoru: cannot write the output: %s\n", g_strerror(failure));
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

    // Closes the connection and ends the main loop once it is closed (or the grace time is over).
    void finish(int status)
    {
        if (m_finishing)
            return;
        m_finishing = true;
        m_status = status;
        if (m_reconnectTimer)
            g_source_remove(std::exchange(m_reconnectTimer, 0));
        if (wsclient_state(m_client) == WSCLIENT_STATE_DISCONNECTED) {
            quit();
            return;
        }
        wsclient_close(m_client);
        m_graceTimer = g_timeout_add_seconds(kCloseGraceSeconds, &Session::onGraceOver, this);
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
    int m_status = kExitOk;
    int m_received = 0;
    guint m_interrupt = 0;
    guint m_terminate = 0;
    guint m_reconnectTimer = 0;
    guint m_graceTimer = 0;
    guint m_outputWatch = 0;
};

} // namespace

} // namespace qorucli

int main(int argc, char** argv)
{
    using namespace qorucli;

    setlocale(LC_ALL, "");
    // A closed output shows as EPIPE from the write, which qoru answers itself.
    signal(SIGPIPE, SIG_IGN);

    if (argc >= 2 && strcmp(argv[1], "bridge") == 0)
        return bridge::runBridge(argc - 1, argv + 1);

    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        g_printerr("qoru: %s\nTry 'qoru --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (options.showVersion) {
        printf("qoru %s\n", QORU_VERSION);
        return fflush(stdout) == 0 ? kExitOk : kExitFailed;
    }
    std::string request;
    if (!buildRequest(options, request, error)) {
        g_printerr("qoru: %s\n", error.c_str());
        return kExitUsage;
    }
    return Session(options, std::move(request)).run();
}
