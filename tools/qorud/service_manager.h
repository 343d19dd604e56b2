// Telling a service manager (systemd, for a Type=notify unit) where qorud is in its life. Each
// call does nothing unless qorud was built with libsystemd and NOTIFY_SOCKET is set.
#pragma once

#include <string>

namespace qorud {

// qorud listens at `url` and serves.
void notifyReady(const std::string& url);
// qorud reloads its catalogue; notifyReady follows.
void notifyReloading();
// qorud shuts down.
void notifyStopping();

} // namespace qorud
