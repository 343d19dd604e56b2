/*
 * Builds newline-separated VARIABLE=value states for sd_notify and sends them through one helper.
 */
#include "service_manager.h"

#include <glib.h>

#ifdef QORUD_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace qorud {

namespace {

void notify(const std::string& state)
{
#ifdef QORUD_WITH_SYSTEMD
    if (!g_getenv("NOTIFY_SOCKET"))
        return;
    int result = sd_notify(0, state.c_str());
    // sd_notify returns a negative errno, hence the sign change for g_strerror; a failure is only
    // logged, and the caller carries on.
    if (result < 0)
        g_warning("cannot tell the service manager '%s': %s", state.c_str(), g_strerror(-result));
#else
    (void)state;
#endif
}

} // namespace

void notifyReady(const std::string& url)
{
    notify("READY=1\nSTATUS=listening on " + url);
}

void notifyReloading()
{
    notify("RELOADING=1\nSTATUS=reloading the catalogue");
}

void notifyStopping()
{
    notify("STOPPING=1");
}

} // namespace qorud
