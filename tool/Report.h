#pragma once
// What the tool prints about a process or a container: one text line or one
// JSON object each.
#include <json/json.h>

#include <cstdint>
#include <string>

#include "container/registry/DockerInfo.h"
#include "proc/ProcInfo.h"

struct ProcView {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::string user;
    std::string tty;
    std::string start;  // local time text
    std::string containerShort;
    std::string containerName;
    std::string cmdline;
};

namespace report {

std::string TimeText(uint64_t epochSeconds);
std::string IsoTime(uint64_t epochSeconds);
std::string ShortId(const std::string& id);
// Cuts text to width columns (0: no cut).
std::string Cut(const std::string& text, size_t width);
// Terminal width of stdout, 0 when it is not a terminal.
size_t TerminalWidth();
std::string Compact(const Json::Value& v);

// Everything the library knows about one process record.
Json::Value ProcessJson(CProcInfo* rec);
Json::Value ContainerJson(const DockerInfo& d);

}  // namespace report
