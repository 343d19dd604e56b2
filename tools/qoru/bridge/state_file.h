// The bridge's record of progress: per device, the last event id whose publish the broker
// acknowledged. One line per device, "EPOCH-SEQ NAME"; written whole to a temporary file that
// then replaces the old one, so that a crash leaves either the old record or the new one.
#pragma once

#include <map>
#include <string>

namespace qorucli::bridge {

using AckedIds = std::map<std::string, std::string>; // device name -> last acknowledged event id

std::string formatState(const AckedIds& ids);
// Lines that are not "ID NAME" are skipped.
AckedIds parseState(const std::string& text);

// A missing file is an empty record. False with `error` set when the file cannot be read.
bool readStateFile(const std::string& path, AckedIds& ids, std::string& error);
bool writeStateFile(const std::string& path, const AckedIds& ids, std::string& error);

} // namespace qorucli::bridge
