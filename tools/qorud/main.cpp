// qorud: the host service of libqoru. It owns the GLib main loop and the API server, registers the
// qoru service with it, declares the device's topic catalogue, starts the library on the address
// it is given, and feeds it device events: simulated ones, and those read from a file or from
// standard input. SIGINT and SIGTERM shut it down cleanly; SIGHUP reads the configuration file and
// the catalogue file again.
#include <qoru/qoru.h>
#include "access_files.h"
#include "activity_log.h"
#include "default_catalog.h"
#include "event_input.h"
#include "glib_ptr.h"
#include "limit_options.h"
#include "listen_address.h"
#include "memory_report.h"
#include "metrics_endpoint.h"
#include "options.h"
#include "page.h"
#include "reload.h"
#include "service_manager.h"
#include "simulator.h"

#include <glib-unix.h>
#include <glib/gstdio.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qorud {

namespace {

// The NULL-ended list of C strings that the library's list setters take, borrowed from `texts`.
std::vector<const char*> nullTerminated(const std::vector<std::string>& texts)
{
    std::vector<const char*> list;
    for (const std::string& text : texts)
        list.push_back(text.c_str());
    list.push_back(nullptr);
    return list;
}

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The styles of event description this service offers.
constexpr const char* kStyles[] = {"keyvalue", "ttMessage"};

// Loads the catalogue of `file` (empty: the built-in one) into the event system.
bool loadCatalog(const std::string& file, std::string& error)
{
    if (file.empty()) {
        qoru::GUniqueOut<GError> loadError;
        if (!event_catalog_load_json(kDefaultCatalog, -1, &loadError.out())) {
            error = std::string("the built-in catalogue: ") + loadError->message;
            return false;
        }
        return true;
    }

    qoru::GUniqueOut<char> text;
    gsize length = 0;
    qoru::GUniqueOut<GError> readError;
    if (!g_file_get_contents(file.c_str(), &text.out(), &length, &readError.out())) {
        error = readError->message;
        return false;
    }
    if (!event_catalog_load_json(text.get(), gssize(length), &readError.out())) {
        error = file + ": " + readError->message;
        return false;
    }
    return true;
}

// Counts the topics of the loaded catalogue, and those that describe events (with templates).
void countTopics(GNode* node, unsigned& topics, unsigned& described)
{
    for (GNode* child = node->children; child; child = child->next) {
        ++topics;
        if (static_cast<event_topic_node*>(child->data)->templates)
            ++described;
        countTopics(child, topics, described);
    }
}

// --check-catalog: loads `file` as --catalog would and says whether it is fine.
int checkCatalog(const std::string& file)
{
    std::string error;
    if (!loadCatalog(file, error)) {
        g_printerr("qorud: %s\n", error.c_str());
        return kExitFailure;
    }
    event_query* query = event_query_new();
    GNode* tree = event_query_get_topic_tree(query);
    unsigned topics = 0;
    unsigned described = 0;
    if (tree)
        countTopics(tree, topics, described);
    event_query_free_topic_tree(tree);
    event_query_free(query);
    std::printf("%s: fine, %u topics, %u of them with event templates\n", file.c_str(), topics, described);
    return 0;
}

// Fills what action getSupported leaves to the host: the styles, and every topic of the
// catalogue with its description. Everything comes from the request's pool.
int32_t on_get_supported(void*, apireq* request)
{
    auto* response = static_cast<_qoru__getSupportedResponse*>(apireq_get_response_data(request));
    if (!response)
        return 0;
    nb_pool* pool = apireq_mem(request);

    response->__sizestyles = int32_t(G_N_ELEMENTS(kStyles));
    response->styles = static_cast<char**>(nb_malloc(pool, sizeof kStyles));
    for (size_t i = 0; i < G_N_ELEMENTS(kStyles); ++i)
        response->styles[i] = const_cast<char*>(kStyles[i]);

    qoru_get_event2_infos(request, &response->infos, &response->__sizeinfos);
    if (response->__sizeinfos > 0) {
        response->topics = static_cast<char**>(nb_malloc(pool, size_t(response->__sizeinfos) * sizeof(char*)));
        for (int32_t i = 0; i < response->__sizeinfos; ++i)
            response->topics[i] = response->infos[i].topic;
        response->__sizetopics = response->__sizeinfos;
    }
    return 0;
}

// The library says why listening failed in a warning; qorud keeps it for its own message.
void on_listen_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer data)
{
    static_cast<std::vector<std::string>*>(data)->push_back(message);
}

// Always ready, as a host's busy socket or timer would be.
gboolean on_busy(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// How long shutting down may take after SIGINT or SIGTERM. A supervisor waits a few seconds before
// it kills; qorud ends before that, cleanly if it can. A clean stop with 10,000 connections in a
// burst of events takes about a second (the close frames, a quarter of a second for the peers'
// answers, every connection's closing procedure), and the process's own end comes after this.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1800);

std::atomic<bool> shutDown{false};

// Ends the process if the clean shutdown has not finished in time (nothing in it should wait on
// a peer, but a host must be able to rely on the signal).
void watchShutdown()
{
    std::thread([] {
        std::this_thread::sleep_for(kShutdownLimit);
        if (shutDown.load())
            return;
        static const char message[] = "qorud: shutting down took too long, exiting now\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        _exit(kExitFailure);
    }).detach();
}

gboolean on_memory_signal(gpointer)
{
    reportMemory();
    return G_SOURCE_CONTINUE;
}

gboolean on_quit_signal(gpointer loop)
{
    static bool watching = false;
    if (!std::exchange(watching, true))
        watchShutdown();
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

void on_connected(void*, uint32_t key)
{
    logConnection(key);
}

// Reads the certificate and the key as the TLS layer will, so that a missing or broken file is
// named, with the reason, before anything listens.
bool checkTlsFiles(const Options& options, std::string& error)
{
    qoru::GUniqueOut<GError> problem;
    auto read = [&](const char* option, const std::string& file, qoru::GUniqueOut<char>& text, gsize& length) {
        if (g_file_get_contents(file.c_str(), &text.out(), &length, &problem.out()))
            return true;
        error = std::string(option) + ": " + problem->message;
        return false;
    };
    qoru::GUniqueOut<char> certText;
    qoru::GUniqueOut<char> keyText;
    gsize certLength = 0;
    gsize keyLength = 0;
    if (!read("--cert", options.certFile, certText, certLength) || !read("--key", options.keyFile, keyText, keyLength))
        return false;
    auto certificate =
        qoru::adoptGRef(g_tls_certificate_new_from_pem(certText.get(), gssize(certLength), &problem.out()));
    if (!certificate) {
        error = "--cert " + options.certFile + ": " + problem->message;
        return false;
    }
    certificate = qoru::adoptGRef(
        g_tls_certificate_new_from_files(options.certFile.c_str(), options.keyFile.c_str(), &problem.out()));
    if (!certificate) {
        error = "--key " + options.keyFile + ": " + problem->message;
        return false;
    }
    return true;
}

// Hands the limits given on the command line to the library's setters; one not given keeps the
// library's default.
void applyLimits(const std::map<std::string, uint64_t>& given)
{
    for (const LimitOption& option : limitOptions()) {
        if (auto it = given.find(option.name); it != given.end())
            option.apply(it->second);
    }
}

LogDetail logDetailOf(const Options& options)
{
    return options.debug ? LogDetail::All : options.verbose ? LogDetail::Library : LogDetail::Service;
}

class Daemon {
public:
    Daemon(Options options, std::vector<std::string> arguments)
        : m_options(std::move(options))
        , m_arguments(std::move(arguments))
        , m_loop(g_main_loop_new(nullptr, FALSE))
    {
        for (std::string& name : m_options.functions)
            m_functionList.push_back(name.data());
        m_functionList.push_back(nullptr);
    }

    ~Daemon()
    {
        if (m_busySource)
            g_source_remove(m_busySource);
        m_simulator.reset();
        m_input.reset();
        if (m_started)
            qoru_done();
        if (m_unixSocket)
            g_unlink(m_options.listen.c_str());
        api_server_free(m_api);
        qoru_reg_functions(nullptr);
        qoru_set_getSupported_callback(nullptr, nullptr);
        qoru_set_connected_callback(nullptr, nullptr);
        qoru_set_allowed_origins(nullptr);
        qoru_set_server_names(nullptr);
        qoru_set_access_callback(nullptr, nullptr);
        qoru_set_client_ca_file(nullptr);
        g_main_loop_unref(m_loop);
    }

    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int run()
    {
        // Watched before anything is announced, so that a signal sent as soon as the listening
        // line is read still shuts down cleanly.
        guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, m_loop);
        guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, m_loop);
        guint sighup = g_unix_signal_add(SIGHUP, on_reload_signal, this);
        // Not in --help: a diagnostic for soak runs (scripts/soak.py).
        guint sigusr1 = g_unix_signal_add(SIGUSR1, on_memory_signal, nullptr);

        std::string error;
        bool started = start(error);
        if (started) {
            std::string url = listeningUrl();
            std::printf("listening on %s\n", url.c_str());
            std::fflush(stdout);
            notifyReady(url);
            if (!m_unixSocket)
                g_info("the event viewer page is at %s", pageUrl(url).c_str());
            g_main_loop_run(m_loop);
            notifyStopping();
        } else {
            // After the warnings that led to it.
            finishLog();
            g_printerr("qorud: %s\n", error.c_str());
        }

        g_source_remove(sigint);
        g_source_remove(sigterm);
        g_source_remove(sighup);
        g_source_remove(sigusr1);
        return started ? 0 : kExitFailure;
    }

private:
    bool start(std::string& error)
    {
        m_api = api_server_new(nullptr);
        if (api_server_register_service(m_api, loggedService()) != 0) {
            error = "cannot register the qoru service with the API server";
            return false;
        }
        qoru_reg_functions(m_functionList.data());
        applyLimits(m_options.limits);
        qoru_set_initial_state(m_options.initialState);
        qoru_set_event_ids(m_options.eventIds);
        if (!m_options.deviceId.empty())
            qoru_set_device_id(m_options.deviceId.c_str());
        qoru_set_socket_mode(m_options.socketMode);
        qoru_set_ipv6_only(m_options.ipv6Only);
        if (!m_options.functionsOnly)
            qoru_set_getSupported_callback(this, on_get_supported);
        qoru_set_connected_callback(this, on_connected);
        applyAllowedOrigins();
        // The page and the WebSocket answer only requests that name the device.
        qoru_set_server_names(nullTerminated(m_options.serverNames).data()); // copied

        const std::string& address = m_options.listen;
        if (!startAccess(error))
            return false;
        m_unixSocket = isUnixSocketAddress(address);
        if (isSecureAddress(address) && m_options.certFile.empty()) {
            error = "cannot listen on " + address + ": TLS needs --cert and --key";
            return false;
        }
        if (!m_options.certFile.empty()) {
            if (!checkTlsFiles(m_options, error)) {
                error = "cannot listen on " + address + ": " + error;
                return false;
            }
            qoru_set_ssl_cert_file(m_options.certFile.c_str(), m_options.keyFile.c_str());
        }

        // The Unix-domain listener of the API request library needs the server it is for.
        std::vector<std::string> warnings;
        guint handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                          on_listen_warning, &warnings);
        qoru_init(this, m_api, m_unixSocket ? m_api : nullptr, address.c_str(), nullptr, nullptr,
                  m_options.path.c_str());
        g_log_remove_handler(nullptr, handler);
        m_started = true;

        if (!isListening()) {
            // (The options refused an address of no known form before the daemon was made.)
            m_unixSocket = false; // whatever is at that path is not ours to remove
            error = warnings.empty() ? "cannot listen on " + address : warnings.back();
            return false;
        }

        // Safe by default: without credentials, only this machine may connect unless told
        // otherwise (checked on the address that listens, names resolved).
        const Options& o = m_options;
        if (!(m_access && m_access->asksForCredentials()) && !listensLocally()) {
            if (!o.allowAnonymous) {
                error = "refusing to serve " + listeningUrl()
                    + " without credentials: give --password-file, --token-file or --client-ca, or"
                      " --allow-anonymous to let anyone who reaches it connect";
                return false;
            }
            g_warning("--allow-anonymous: anyone who reaches %s may read every event and send notify",
                      listeningUrl().c_str());
        }

        servePage(ws_app_data.server, m_options.path);
        serveMetrics(ws_app_data.server);

        if (!m_options.eventsFile.empty()) {
            m_input = EventInput::open(m_options.eventsFile, error);
            if (!m_input)
                return false;
        }
        if (m_options.busyLoop)
            m_busySource = g_idle_add_full(G_PRIORITY_DEFAULT, on_busy, nullptr, nullptr);
        startSimulator();
        return true;
    }

    // Browsers' pages may connect from qorud's own page and the origins the user allows.
    void applyAllowedOrigins()
    {
        qoru_set_allowed_origins(nullTerminated(m_options.allowedOrigins).data()); // copied
    }

    // Who may connect: from the files when any is given, else anyone who reaches the address
    // (which the options keep to this machine unless --allow-anonymous).
    bool startAccess(std::string& error)
    {
        const Options& o = m_options;
        if (o.passwordFile.empty() && o.tokenFile.empty() && o.aclFile.empty() && o.clientCaFile.empty())
            return true;
        m_access = std::make_unique<AccessFiles>(AccessPaths{
            o.passwordFile, o.tokenFile, o.aclFile, !o.clientCaFile.empty(), o.allowAnonymous, o.allowPlainAuth});
        if (!m_access->load(error))
            return false;
        if (!o.clientCaFile.empty())
            qoru_set_client_ca_file(o.clientCaFile.c_str());
        qoru_set_access_callback(m_access.get(), AccessFiles::on_access);
        return true;
    }

    void startSimulator()
    {
        m_simulator.reset();
        if (m_options.simulateRate > 0) {
            m_simulator = std::make_unique<Simulator>(m_options.simulateRate);
            m_simulator->start();
        }
    }

    // SIGHUP: the options are read again (the --config file, then the command line as it was
    // given) and what can change while running takes effect: the limits, the allowed origins, the
    // log detail, the simulator's rate and the catalogue, which is read again in any case. Each
    // change is logged, and so is each that waits for a restart. Options that no longer read
    // leave everything as it was.
    static gboolean on_reload_signal(gpointer self)
    {
        static_cast<Daemon*>(self)->reload();
        return G_SOURCE_CONTINUE;
    }

    void reload()
    {
        notifyReloading();
        Options read;
        std::string error;
        if (!parseOptions(m_arguments, read, error)) {
            g_warning("SIGHUP: cannot read the options again, keeping those running: %s", error.c_str());
            notifyReady(listeningUrl());
            return;
        }
        const Options before = m_options;
        std::vector<std::string> changes = applyReload(m_options, read);
        std::string source = m_options.configFile.empty() ? "the command line" : m_options.configFile;
        if (changes.empty())
            g_message("SIGHUP: options read again from %s, none changed", source.c_str());
        for (const std::string& line : changes)
            g_message("SIGHUP: %s: %s", source.c_str(), line.c_str());

        setLogDetail(logDetailOf(m_options));
        if (m_options.limits != before.limits)
            applyLimits(m_options.limits);
        if (m_options.allowedOrigins != before.allowedOrigins)
            applyAllowedOrigins();
        // The access files (users, rights, tokens) are read again; one that no longer loads keeps
        // what was read of it.
        if (m_access)
            m_access->reload();

        if (loadCatalog(m_options.catalogFile, error)) {
            if (!m_options.catalogFile.empty())
                g_info("reloaded the catalogue from %s", m_options.catalogFile.c_str());
        } else {
            g_warning("cannot reload the catalogue, keeping the one loaded: %s", error.c_str());
            m_options.catalogFile = before.catalogFile;
        }
        // The simulator reads the catalogue once, when it starts.
        startSimulator();
        notifyReady(listeningUrl());
    }

    // Whether what listens is reached from this machine only: a Unix socket or a loopback address.
    bool listensLocally() const
    {
        if (m_unixSocket)
            return true;
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        if (!address || !G_IS_INET_SOCKET_ADDRESS(address.get()))
            return true;
        return g_inet_address_get_is_loopback(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address.get())));
    }

    static bool isListening()
    {
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        return bool(address);
    }

    // The page's address beside the WebSocket's: "http://HOST:PORT/".
    std::string pageUrl(const std::string& url) const
    {
        std::string page = url.substr(0, url.size() - m_options.path.size()) + "/";
        return (page.starts_with("wss://") ? "https://" + page.substr(6) : "http://" + page.substr(5));
    }

    // The address a client connects to: "ws://HOST:PORT/PATH" with the port the system chose, or
    // "unix:SOCKET:PATH".
    std::string listeningUrl() const
    {
        if (m_unixSocket)
            return "unix:" + m_options.listen + ":" + m_options.path;

        std::string scheme = isSecureAddress(m_options.listen) ? "wss" : "ws";
        std::string host = "127.0.0.1";
        unsigned port = 0;
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        if (address && G_IS_INET_SOCKET_ADDRESS(address.get())) {
            auto* inet = G_INET_SOCKET_ADDRESS(address.get());
            qoru::GUnique<char> text(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
            host = text.get();
            port = g_inet_socket_address_get_port(inet);
        }
        return scheme + "://" + qoru::formatHostPort(host, port) + m_options.path;
    }

    Options m_options;
    std::vector<std::string> m_arguments; // the command line, read again on SIGHUP
    GMainLoop* m_loop = nullptr;
    api_server* m_api = nullptr;
    std::vector<char*> m_functionList;
    bool m_started = false;
    bool m_unixSocket = false;
    guint m_busySource = 0;
    std::unique_ptr<EventInput> m_input;
    std::unique_ptr<Simulator> m_simulator;
    std::unique_ptr<AccessFiles> m_access;
};

} // namespace

} // namespace qorud

int main(int argc, char** argv)
{
    // Messages of GLib and of the system in the user's language and character set.
    std::setlocale(LC_ALL, "");
    // A client that goes away must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> arguments(argv, argv + argc);
    qorud::Options options;
    std::string error;
    qorud::OptionsFault fault = qorud::OptionsFault::None;
    if (!qorud::parseOptions(arguments, options, error, &fault)) {
        if (fault == qorud::OptionsFault::Unreadable) {
            g_printerr("qorud: %s\n", error.c_str());
            return qorud::kExitFailure;
        }
        g_printerr("qorud: %s (see qorud --help)\n", error.c_str());
        return qorud::kExitUsage;
    }
    if (options.version) {
        std::printf("qorud %s\n", QORU_VERSION);
        return 0;
    }
    if (!options.checkCatalogFile.empty())
        return qorud::checkCatalog(options.checkCatalogFile);
    qorud::setLogDetail(qorud::logDetailOf(options));
    if (!qorud::loadCatalog(options.catalogFile, error)) {
        g_printerr("qorud: %s\n", error.c_str());
        return qorud::kExitFailure;
    }

    int status = qorud::Daemon(std::move(options), std::move(arguments)).run();
    qorud::shutDown.store(true);
    qorud::finishLog();
    return status;
}
