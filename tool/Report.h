#pragma once
// What the tool prints about a process, a container or a socket: one text line
// or one JSON object each.
#include <json/json.h>

#include <cstdint>
#include <string>

#include "container/registry/DockerInfo.h"
#include "proc/ProcInfo.h"

namespace report {

// Local time of day for today's starts, the date for older ones.
std::string TimeText(uint64_t epochSeconds);
std::string IsoTime(uint64_t epochSeconds);
std::string ShortId(const std::string& id);
// Control characters (a command line may hold newlines and escapes) and bytes
// that are not UTF-8 become '?', so one record stays one line.
std::string Printable(const std::string& text);
// Cuts printable text to width terminal columns (0: no cut), never inside a
// character.
std::string Cut(const std::string& text, size_t width);
// Columns of stdout's terminal; $COLUMNS when stdout is not a terminal; 0
// (no cut) otherwise.
size_t TerminalWidth();
std::string Compact(const Json::Value& v);
// The body of a bus message as JSON when it parses, the text otherwise.
Json::Value BodyJson(const std::string& body);

// User name of a record, its uid when the name is unknown, "?" when the
// library could not read the ids.
std::string UserOf(CProcInfo* rec);
// Terminal without "/dev/", "-" for none.
std::string TtyOf(CProcInfo* rec);
// "<short id>/<name>" of the record's container, "-" outside containers.
std::string ContainerOf(CProcInfo* rec);

// Everything the library knows about one process record, in the order `show`
// prints it. The caller holds a reference on rec.
Json::Value ProcessJson(CProcInfo* rec);
Json::Value ContainerJson(const DockerInfo& d);

}  // namespace report
