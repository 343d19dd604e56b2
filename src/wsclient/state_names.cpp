// Names of libsoup WebSocket connection states, for the client's debug output.
#include <qoru/qoru.h>

extern "C" QORU_API const char* soup_connection_state_str(int state)
{
    switch (state) {
    case SOUP_WEBSOCKET_STATE_OPEN:
        return "OPEN";
    case SOUP_WEBSOCKET_STATE_CLOSING:
        return "CLOSING";
    case SOUP_WEBSOCKET_STATE_CLOSED:
        return "CLOSED";
    default:
        return "?";
    }
}
