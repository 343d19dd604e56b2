// The WebSocket upgrade: a plain handler on the WebSocket path checks and answers the handshake,
// and once the 101 has been written takes the connection from the HTTP server, wraps it in a
// stream of ours (connection_stream.h) and makes the WebSocket connection on that stream, which
// then goes to the registry like any other, with its keepalive check (keepalive.h).
#include "upgrade.h"

#include <qoru/qoru.h>
#include "access_gate.h"
#include "connection_stream.h"
#include "glib_ptr.h"
#include "keepalive.h"
#include "limits/limit_table.h"
#include "limits/settings.h"
#include "listener.h"
#include "origin.h"
#include "websockets_internal.h"

namespace {

// What the 101's "wrote-informational" handler needs.
struct PendingUpgrade {
    SoupServer* server = nullptr;
    qoru::GRef<SoupClientContext> client;
    qoru::GObjectList extensions; // accepted in the handshake; none are offered
    gulong handler = 0;
};

void freePendingUpgrade(gpointer data, GClosure*)
{
    delete static_cast<PendingUpgrade*>(data);
}

// "127.0.0.1:40312", or "unix socket" for a Unix-domain peer.
std::string peerText(SoupClientContext* client)
{
    return qoru::peerAddressText(soup_client_context_get_remote_address(client));
}

// The transport a connection came over, for the metrics: "wss" over our TLS stream, "unix" from a
// Unix-domain socket, else "ws".
const char* transportOf(const qoru::ConnectionStream* stream, const std::string& peer)
{
    if (stream && stream->secure())
        return "wss";
    return peer == "unix socket" ? "unix" : "ws";
}

void on_wrote_informational(SoupMessage* message, gpointer data)
{
    auto* pending = static_cast<PendingUpgrade*>(data);
    // Any 1xx comes here; only the 101 ends the HTTP part.
    if (message->status_code != SOUP_STATUS_SWITCHING_PROTOCOLS)
        return;

    SoupServer* server = pending->server;
    SoupClientContext* client = pending->client.get();
    qoru::GObjectList extensions = std::move(pending->extensions);
    std::string peer = peerText(client);
    SoupURI* uri = soup_message_get_uri(message);
    qoru::GUnique<char> path(g_strdup(uri->path));
    qoru::GUnique<char> origin(g_strdup(soup_message_headers_get_one(message->request_headers, "Origin")));
    qoru::GUnique<char> protocol(
        g_strdup(soup_message_headers_get_one(message->response_headers, "Sec-WebSocket-Protocol")));
    qoru::GUnique<SoupURI> uriCopy(soup_uri_copy(uri));
    // Keeps the client context alive past the steal, which drops the server's, and past `pending`,
    // which goes with the handler.
    qoru::GRef<SoupClientContext> clientRef(client);
    g_signal_handler_disconnect(message, pending->handler);

    auto stolen = qoru::adoptGRef(soup_client_context_steal_connection(clientRef.get()));
    if (!stolen)
        return;
    auto stream = qoru::adoptGRef(qoru::connectionStreamNew(stolen.get(), peer));
    // libsoup attaches its sources and timers to the thread's default context as it is now.
    GMainContext* context = qoru::connectionContextOf(stream.get());
    g_main_context_push_thread_default(context);
    // The connection takes over the list of extensions.
    auto connection = qoru::adoptGRef(
        soup_websocket_connection_new_with_extensions(stream.get(), uriCopy.get(), SOUP_WEBSOCKET_CONNECTION_SERVER,
                                                      origin.get(), protocol.get(), extensions.release()));
    g_object_set_data_full(G_OBJECT(connection.get()), "qoru-peer", g_strdup(peer.c_str()), g_free);
    g_object_set_data(G_OBJECT(connection.get()), "qoru-transport",
                      const_cast<char*>(transportOf(qoru::connectionStreamOf(stream.get()), peer)));
    if (const qoru::AccessGate* gate = qoru::activeAccessGate())
        gate->adoptPrincipal(message, connection.get());
    uriCopy.reset();
    // The stream reads every frame header and bounds the message itself, with a close frame.
    if (qoru::settings().maxMessageSize)
        soup_websocket_connection_set_max_incoming_payload_size(connection.get(), 0);
    qoru::startKeepalive(connection.get(), qoru::connectionStreamOf(stream.get()));
    g_main_context_pop_thread_default(context);

    // A server that stopped while the 101 was on its way has no table to take the connection.
    if (!ws_app_data.connections)
        soup_websocket_connection_close(connection.get(), SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    else
        ws_on_connection(server, connection.get(), path.get(), clientRef.get(), &ws_app_data);
}

void processHandshake(SoupServer* server, SoupMessage* message, SoupClientContext* client)
{
    GList* accepted = nullptr;
    // No extensions: a message must reach the stream as it is on the wire for the limits to hold.
    // The origin is checked before (on_upgrade_request), so libsoup is given none. A failed
    // handshake leaves its status on the message.
    auto** protocols = const_cast<char**>(qoru::subprotocolsFor(message));
    if (!soup_websocket_server_process_handshake_with_extensions(message, nullptr, protocols, nullptr, &accepted))
        return;
    auto* pending = new PendingUpgrade{server, qoru::GRef<SoupClientContext>(client), qoru::GObjectList(accepted)};
    pending->handler = g_signal_connect_data(message, "wrote-informational", G_CALLBACK(on_wrote_informational),
                                             pending, freePendingUpgrade, GConnectFlags(0));
}

void on_upgrade_request(SoupServer* server, SoupMessage* message, const char*, GHashTable*, SoupClientContext* client,
                        gpointer)
{
    // A page of an origin that allowed-origins does not name is refused before the handshake.
    if (!qoru::originAllowed(message, peerText(client))) {
        soup_message_set_status(message, qoru::limits::limitRow(qoru::limits::Limit::AllowedOrigins).code);
        return;
    }
    // Who the peer is, when the host decides it, before anything of the handshake is answered.
    if (const qoru::AccessGate* gate = qoru::activeAccessGate()) {
        gate->checkUpgrade(server, message, client, peerText(client), processHandshake);
        return;
    }
    processHandshake(server, message, client);
}

const qoru::AccessGate* registeredGate = nullptr;

} // namespace

namespace qoru {

void addUpgradeHandler(SoupServer* server, const char* path, GDestroyNotify destroy, gpointer data)
{
    soup_server_add_handler(server, path, on_upgrade_request, data, destroy);
}

void registerAccessGate(const AccessGate* gate)
{
    registeredGate = gate;
}

const AccessGate* activeAccessGate()
{
    return registeredGate && registeredGate->active() ? registeredGate : nullptr;
}

} // namespace qoru
