#pragma once
// What the tool prints about a process, a container or a socket: one text line
// or one JSON object each.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/registry/DockerInfo.h"
#include "proc/ProcInfo.h"

namespace report {

// Local time of day for today's starts, the date for older ones.
std::string TimeText(uint64_t epochSeconds);
std::string IsoTime(uint64_t epochSeconds);
// The current time, UTC, with nanoseconds: the time of a stream line.
std::string NowIso();
std::string ShortId(const std::string& id);
// Decodes one UTF-8 sequence at s[i]: its length, 0 when the bytes there are
// not the shortest form of a Unicode scalar value (overlong forms, surrogates,
// code points above U+10FFFF, a cut or stray continuation byte).
size_t Utf8Decode(const std::string& s, size_t i, uint32_t& cp);
// Control characters (C0, DEL and C1: a command line may hold newlines, CSI or
// OSC sequences) and bytes that are not UTF-8 become '?', so one record stays
// one line and nothing reaches the terminal as a command.
std::string Printable(const std::string& text);
// Terminal columns of printable text.
size_t Width(const std::string& text);
// Cuts printable text to width terminal columns (0: no cut), never inside a
// character.
std::string Cut(const std::string& text, size_t width);
// Columns of stdout's terminal; $COLUMNS when stdout is not a terminal; 0
// (no cut) otherwise.
size_t TerminalWidth();

// Everything on stdout goes through Print/Flush, which keep the first write
// error (EPIPE included) for the exit status.
void Print(const std::string& line);  // line and a newline
bool Flush();
int WriteErrno();

// A table whose columns are as wide as their widest cell; the last column is
// not padded, and each line (the header too) is cut to the terminal's width.
class Table {
public:
    struct Column {
        const char* header;
        bool right;       // numbers: aligned right
        size_t maxWidth;  // cells cut to this many columns (0: no cap)
    };
    explicit Table(std::vector<Column> columns) : m_cols(std::move(columns)) {}
    // Cells are printable text already.
    void Add(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    void Print(size_t width) const;

private:
    std::vector<Column> m_cols;
    std::vector<std::vector<std::string>> m_rows;
};

// One JSON object per line, written with rapidjson's Writer. Strings are
// written as ASCII with \u escapes (control and non-ASCII characters can never
// reach a terminal raw); bytes that are not UTF-8 become U+FFFD.
class JsonLine {
public:
    // Starts the object with its "kind"; a stream line also carries "time".
    explicit JsonLine(const char* kind, bool stream = false);
    void Key(const char* k);
    void Str(const char* k, const std::string& v);
    void Int(const char* k, int64_t v);
    void UInt(const char* k, uint64_t v);
    void Bool(const char* k, bool v);
    void Value(const std::string& v);
    void Value(uint64_t v);
    // Raw JSON text (a message body) when it parses as JSON, a string otherwise.
    void Json(const char* k, const std::string& text);
    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    // Closes the object; the line without its newline.
    std::string Done();

private:
    rapidjson::StringBuffer m_buf;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> m_w;
};

// The ids of a process as /proc/<pid>/status and stat give them to anyone:
// the fall-back when the library's record has no ids (another user's process
// without root: its cwd, which the library's reader starts with, is closed).
struct PublicIds {
    bool ok = false;
    int uid = -1, euid = -1, gid = -1, egid = -1, sid = -1;
    std::string tty;
};
PublicIds ReadPublicIds(uint32_t pid);
std::string UserName(int uid);   // the name, the number when it has none
std::string GroupName(int gid);

// What the tool shows of one process, gathered once from the library's record.
struct ProcView {
    struct Link {
        uint32_t pid;
        std::string cmdline;
    };
    uint32_t pid = 0;
    uint32_t ppid = 0;
    std::string path, name, comm, cmdline;
    std::string cmdIndex;  // the library's "first,last,..." text
    std::vector<uint32_t> parents;
    std::vector<Link> chain;
    std::string chainText;  // the library's own chain text
    uint64_t level = 0;
    bool service = false;
    uint32_t servicePid = 0;
    std::string serviceCmdline;
    bool ids = false;        // uid ... egid, sid
    bool idsFromStatus = false;
    int sid = -1, uid = -1, euid = -1, gid = -1, egid = -1;
    std::string user, euser, group, egroup;
    bool ttyKnown = false;
    std::string tty;         // "/dev/pts/0", empty: none
    bool cwdKnown = false;
    std::string cwd;
    uint64_t startTime = 0, startTicks = 0;
    bool file = false;
    int fileUid = -1, fileGid = -1;
    std::string fileOwner, fileGroup, fileMode;
    bool container = false;
    std::string cid, cname, image, imageId, ctype, ip, hostname, hostPath;
    uint32_t pidInContainer = 0;
    bool pod = false;
    std::string podName, ns, node, nodeId, clusterId;
};
// The caller holds a reference on rec.
ProcView ViewOf(CProcInfo* rec);
// A process read straight from /proc by the library's readers (no record).
bool ViewFromProc(uint32_t pid, ProcView& v);
// The members of a process line (after "kind").
void WriteProcess(JsonLine& j, const ProcView& v);
void WriteContainer(JsonLine& j, const DockerInfo& d);

// User name, its uid when the name is unknown, "?" when no id could be read.
std::string UserText(const ProcView& v);
// Terminal without "/dev/", "-" for none, "?" when unknown.
std::string TtyText(const ProcView& v);
// "<short id>/<name>" of the container, "-" outside containers.
std::string ContainerText(const ProcView& v);
// The command line, "[comm]" for kernel threads; printable.
std::string CommandText(const ProcView& v);

}  // namespace report
