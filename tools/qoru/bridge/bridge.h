// `qoru bridge`: every device's events into one MQTT broker (or one of a cluster). The bridge
// takes notifications from each device in order, publishes them, and records per device the last
// event id whose publish the broker acknowledged; every reconnect, of either side or of the bridge
// itself, resumes from it.
#pragma once

namespace qorucli::bridge {

// The command line after "qoru"; argv[0] is "bridge". Returns the exit status.
int runBridge(int argc, char** argv);

} // namespace qorucli::bridge
