/*
 * Turns process and container data into the tool's output, either aligned text or one JSON object
 * per line. ViewOf and ViewFromProc copy a library record or a /proc reading into a flat ProcView,
 * and the text helpers and WriteProcess work from that view alone. Names and command lines can
 * hold arbitrary bytes, so Printable replaces control characters and broken UTF-8 for text, while
 * ValidUtf8 repairs strings for JSON. Print sends finished lines to stdout and keeps the first
 * write error in a shared variable; after that it drops further lines, and Flush reports the
 * failure.
 */
#include "tool/Report.h"

#include <rapidjson/document.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cwchar>

#include "container/processor/DockerProcessor.h"
#include "proc/ProcMng.h"
#include "proc/Proc_linux.h"

namespace {

// Only the processor's own path fills the record's field; every container
// process has one (its pid namespace's NStgid).
uint32_t PidInContainer(const CProcInfo* rec)
{
    if (rec->m_nContainerPid != 0) {
        return rec->m_nContainerPid;
    }
    // The processor may not exist, in which case the result is 0, which PrintShow treats as
    // unknown.
    CDockerProcessor* proc = CSingleton<CDockerProcessor>::m_pInstance;
    uint32_t sid = 0;
    return proc != nullptr ? proc->m_parser.GetContainerPid(rec->m_nPid, sid) : 0;
}

}  // namespace

namespace report {

// A short local time for tables: the clock time for the last 24 hours, otherwise the date. 0 means
// unknown and gives "-".
std::string TimeText(uint64_t epochSeconds)
{
    if (epochSeconds == 0) {
        return "-";
    }
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    time_t now = time(nullptr);
    // An age of 86399 seconds still shows the clock time, 86400 shows the date. A start in the
    // future, possible after a clock change, also shows the date.
    if (now - t < 86400 && now >= t) {
        strftime(buf, sizeof(buf), "%H:%M:%S", &tmv);
    } else {
        strftime(buf, sizeof(buf), "%Y-%m-%d", &tmv);
    }
    return buf;
}

// UTC to the second, as the Z suffix says; 0 means unknown and gives an empty string.
std::string IsoTime(uint64_t epochSeconds)
{
    if (epochSeconds == 0) {
        return "";
    }
    time_t t = static_cast<time_t>(epochSeconds);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

std::string NowIso()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    gmtime_r(&ts.tv_sec, &tmv);
    char buf[48];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tmv);
    // Continues at the end of the seconds. The nanoseconds are padded to nine digits, so 5 ms is
    // ".005000000Z"; without the padding it would read as another fraction.
    std::snprintf(buf + n, sizeof(buf) - n, ".%09ldZ", ts.tv_nsec);
    return buf;
}

std::string ShortId(const std::string& id)
{
    return id.size() > 12 ? id.substr(0, 12) : id;
}

// Decodes the code point that starts at byte i, which must lie inside s. Returns its length in
// bytes, or 0 for malformed input; cp then means nothing, and the callers step over one byte.
size_t Utf8Decode(const std::string& s, size_t i, uint32_t& cp)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this many bytes; the check at the end uses it
        // to refuse longer spellings of smaller ones.
        n = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // The sequence is cut off by the end of the string.
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 AF would give 0x2F, below 0x80), values past the end of Unicode,
    // and surrogates, which UTF-8 may not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

namespace {

// Covers newline, tab and escape, then DEL and the C1 range 0x80 to 0x9F, which some terminals
// also act on.
bool IsControl(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// A valid UTF-8 copy: what is not UTF-8 becomes U+FFFD, for JSON strings.
std::string ValidUtf8(const std::string& text)
{
    // Copy whole valid runs: almost every text is valid, and a code point at a time was most of
    // watch's cost per exec line.
    std::string out;
    size_t run = 0;  // start of the valid run not copied yet
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t n = Utf8Decode(text, i, cp);
        if (n != 0) {
            i += n;
            continue;
        }
        // Copies the valid bytes gathered before the bad one; then the replacement stands for that
        // single byte.
        out.append(text, run, i - run);
        out += "\xEF\xBF\xBD";
        // Restarts right after the bad byte, so the next bytes are judged afresh: a three-byte
        // character cut after two bytes becomes two replacements.
        run = ++i;
    }
    // Each replacement moves run past 0, so 0 means the text was valid throughout.
    if (run == 0) {
        return text;
    }
    out.append(text, run, std::string::npos);
    return out;
}

}  // namespace

// Makes text fit for one line of terminal output. Each malformed byte and each control character
// becomes one '?', so a newline cannot split a row and an escape sequence loses its escape
// character.
std::string Printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = Utf8Decode(text, i, cp);
        if (n == 0 || IsControl(cp)) {
            out += '?';
            // A control character may take two bytes (C2 85 is U+0085) and is skipped whole, while
            // malformed input advances by one byte.
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

namespace {

// Columns one character takes: 0 for combining marks, 2 for wide characters. wcwidth depends on
// the process locale and returns -1 for what it holds unprintable, which counts as 1 here.
int CharWidth(uint32_t cp)
{
    if (cp < 0x80) {
        return 1;
    }
    int w = wcwidth(static_cast<wchar_t>(cp));
    return w < 0 ? 1 : w;
}

}  // namespace

// Width in terminal columns, not bytes, so that padding lines up for text that is not ASCII. A
// malformed byte counts as one column.
size_t Width(const std::string& text)
{
    size_t cols = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = Utf8Decode(text, i, cp);
        cols += n == 0 ? 1 : static_cast<size_t>(CharWidth(cp));
        i += n == 0 ? 1 : n;
    }
    return cols;
}

// Longest prefix that fits in width columns, ending on a character boundary; a width of 0 means no
// limit.
std::string Cut(const std::string& text, size_t width)
{
    if (width == 0) {
        return text;
    }
    size_t cols = 0;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = Utf8Decode(text, i, cp);
        size_t w = n == 0 ? 1 : static_cast<size_t>(CharWidth(cp));
        // A wide character that would straddle the limit is left out: two of them cut to 3 columns
        // give one, 2 columns wide. Zero-width marks after the last fitting character are kept.
        if (cols + w > width) {
            return text.substr(0, i);
        }
        cols += w;
        i += n == 0 ? 1 : n;
    }
    return text;
}

// Asks the terminal first, then COLUMNS, which therefore also works when stdout is a pipe. 0 means
// unknown, and Cut then leaves lines whole.
size_t TerminalWidth()
{
    struct winsize ws;
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    const char* columns = getenv("COLUMNS");
    if (columns != nullptr) {
        char* end = nullptr;
        long v = strtol(columns, &end, 10);
        // The whole value must be a positive number; the upper bound also drops what strtol
        // returns on overflow where long is wider than int.
        if (end != columns && *end == '\0' && v > 0 && v < INT_MAX) {
            return static_cast<size_t>(v);
        }
    }
    return 0;
}

namespace {

// The first error met while writing stdout, 0 while there is none. Nothing here resets it, so a
// failure stays visible until the end.
int g_writeErrno = 0;

}  // namespace

void Print(const std::string& line)
{
    if (g_writeErrno != 0) {
        return;  // the rest would fail the same way
    }
    // Cleared first so that a stale errno is not taken for this failure; if the failing call sets
    // none, EIO stands in, because 0 would mean success.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF) {
        g_writeErrno = errno != 0 ? errno : EIO;
    }
}

// stdout is buffered, so a full disk or closed pipe may show up only here. Returns false if any
// earlier Print failed too.
bool Flush()
{
    if (g_writeErrno == 0) {
        errno = 0;
        if (std::fflush(stdout) != 0) {
            g_writeErrno = errno != 0 ? errno : EIO;
        }
    }
    return g_writeErrno == 0;
}

int WriteErrno()
{
    return g_writeErrno;
}

// Measures all rows before printing the first, since the column widths depend on the longest cell.
// A width of 0 leaves the lines uncut.
void Table::Print(size_t width) const
{
    std::vector<size_t> w(m_cols.size(), 0);
    for (size_t c = 0; c < m_cols.size(); ++c) {
        w[c] = Width(m_cols[c].header);
    }
    // A row with fewer cells than columns is filled with empty ones. Measuring and printing both
    // go through here, so they see the same cut text.
    auto cell = [&](const std::vector<std::string>& row, size_t c) {
        std::string text = c < row.size() ? row[c] : "";
        return m_cols[c].maxWidth != 0 ? Cut(text, m_cols[c].maxWidth) : text;
    };
    for (const auto& row : m_rows) {
        // The last column is left out: nothing follows it, so it needs no width and no padding.
        for (size_t c = 0; c + 1 < m_cols.size(); ++c) {
            w[c] = std::max(w[c], Width(cell(row, c)));
        }
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < m_cols.size(); ++c) {
            const std::string text = cell(cells, c);
            bool last = c + 1 == m_cols.size();
            // In a column 8 wide, "root" gets 4 spaces of padding. The min keeps the unsigned
            // subtraction from wrapping.
            size_t pad = last ? 0 : w[c] - std::min(w[c], Width(text));
            if (m_cols[c].right) {
                out.append(pad, ' ');
                out += text;
            } else {
                out += text;
                out.append(pad, ' ');
            }
            if (!last) {
                out += ' ';
            }
        }
        // Empty cells at the end would otherwise leave trailing blanks.
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        // The qualifier is needed: a plain Print would find this member function instead.
        report::Print(Cut(out, width));
    };
    std::vector<std::string> header;
    for (const Column& c : m_cols) {
        header.push_back(c.header);
    }
    line(header);
    for (const auto& row : m_rows) {
        line(row);
    }
}

// Opens the object that Done closes. Stream lines also carry the time at which the line was begun.
JsonLine::JsonLine(const char* kind, bool stream) : m_w(m_buf)
{
    m_w.StartObject();
    Str("kind", kind);
    if (stream) {
        Str("time", NowIso());
    }
}

// Must be followed by one value, array or object, as the writer expects keys and values to
// alternate.
void JsonLine::Key(const char* k)
{
    m_w.Key(k);
}

void JsonLine::Str(const char* k, const std::string& v)
{
    m_w.Key(k);
    Value(v);
}

void JsonLine::Value(const std::string& v)
{
    // The writer decodes UTF-8 to produce ASCII escapes, so malformed bytes are replaced first.
    // The explicit length keeps embedded NUL bytes, which come out escaped.
    std::string valid = ValidUtf8(v);
    m_w.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void JsonLine::Value(uint64_t v)
{
    m_w.Uint64(v);
}

void JsonLine::Int(const char* k, int64_t v)
{
    m_w.Key(k);
    m_w.Int64(v);
}

void JsonLine::UInt(const char* k, uint64_t v)
{
    m_w.Key(k);
    m_w.Uint64(v);
}

void JsonLine::Bool(const char* k, bool v)
{
    m_w.Key(k);
    m_w.Bool(v);
}

void JsonLine::StartObject()
{
    m_w.StartObject();
}
void JsonLine::EndObject()
{
    m_w.EndObject();
}
void JsonLine::StartArray()
{
    m_w.StartArray();
}
void JsonLine::EndArray()
{
    m_w.EndArray();
}

namespace {

using AsciiWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// Nesting depth, counted up to limit.
int DepthOf(const rapidjson::Value& v, int limit)
{
    // A scalar has depth 0, {} has 1 and {"a":[1]} has 2.
    if (!v.IsObject() && !v.IsArray()) {
        return 0;
    }
    // Stops the recursion on deep input; the count only has to show that the limit was reached.
    if (limit == 0) {
        return 1;
    }
    int deepest = 0;
    if (v.IsObject()) {
        for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
            deepest = std::max(deepest, DepthOf(it->value, limit - 1));
        }
    } else {
        for (const auto& e : v.GetArray()) {
            deepest = std::max(deepest, DepthOf(e, limit - 1));
        }
    }
    return deepest + 1;
}

}  // namespace

// Embeds text as real JSON when it parses as an object or array. Empty, malformed, too deeply
// nested or scalar text goes in as a plain string, so the key is written either way.
void JsonLine::Json(const char* k, const std::string& text)
{
    constexpr int kMaxDepth = 64;
    // Parsed iteratively, so no depth exhausts the stack; what nests deeper
    // than the copy below may recurse goes as text.
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (text.empty() || d.HasParseError() || !(d.IsObject() || d.IsArray()) ||
        DepthOf(d, kMaxDepth) >= kMaxDepth) {
        Str(k, text);
        return;
    }
    m_w.Key(k);
    struct Copy {
        static void Put(const rapidjson::Value& v, JsonLine& j, AsciiWriter& w)
        {
            if (v.IsObject()) {
                w.StartObject();
                for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                    // The parser does not check encoding by default, so keys need the same repair
                    // that Value gives to strings.
                    std::string key = ValidUtf8(std::string(it->name.GetString(), it->name.GetStringLength()));
                    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
                    Put(it->value, j, w);
                }
                w.EndObject();
            } else if (v.IsArray()) {
                w.StartArray();
                for (const auto& e : v.GetArray()) {
                    Put(e, j, w);
                }
                w.EndArray();
            } else if (v.IsString()) {
                j.Value(std::string(v.GetString(), v.GetStringLength()));
            } else if (v.IsBool()) {
                w.Bool(v.GetBool());
            } else if (v.IsNull()) {
                w.Null();
            } else if (v.IsUint64()) {
                // Integers are tried before double so that large ones keep every digit; the signed
                // case is left for negative numbers.
                w.Uint64(v.GetUint64());
            } else if (v.IsInt64()) {
                w.Int64(v.GetInt64());
            } else {
                w.Double(v.GetDouble());
            }
        }
    };
    Copy::Put(d, *this, m_w);
}

// Closes the object and returns the line without a newline, which Print adds. Arrays and objects
// opened inside must already be closed.
std::string JsonLine::Done()
{
    m_w.EndObject();
    // DEL is ASCII, so the writer leaves it raw; only strings can hold it.
    std::string out;
    out.reserve(m_buf.GetSize());
    // Ending at the first NUL loses nothing, because a NUL inside a string has been escaped.
    for (const char* c = m_buf.GetString(); *c != '\0'; ++c) {
        if (*c == '\x7f') {
            out += "\\u007F";
        } else {
            out += *c;
        }
    }
    return out;
}

// ok depends on the user and group ids alone. Session and tty are an extra that may fail and then
// keep their defaults.
PublicIds ReadPublicIds(uint32_t pid)
{
    PublicIds ids;
    if (!CProcOs::GetProcIds(pid, ids.uid, ids.euid, ids.gid, ids.egid)) {
        return ids;
    }
    ids.ok = true;
    int sid = -1;
    std::string tty;
    if (CProcOs::GetProcSidAndTty(pid, sid, tty)) {
        ids.sid = sid;
        ids.tty = tty;
    }
    return ids;
}

// Falls back to the number when the id has no name; a negative id, meaning unknown, gives an empty
// string.
std::string UserName(int uid)
{
    std::string name;
    if (uid >= 0 && CProcOs::UserName(uid, name) && !name.empty()) {
        return name;
    }
    return uid >= 0 ? std::to_string(uid) : "";
}

std::string GroupName(int gid)
{
    std::string name;
    if (gid >= 0 && CProcOs::GroupName(gid, name) && !name.empty()) {
        return name;
    }
    return gid >= 0 ? std::to_string(gid) : "";
}

namespace {

void FillIds(ProcView& v, int uid, int euid, int gid, int egid)
{
    v.ids = true;
    v.uid = uid;
    v.euid = euid;
    v.gid = gid;
    v.egid = egid;
    v.user = UserName(uid);
    v.euser = UserName(euid);
    v.group = GroupName(gid);
    v.egroup = GroupName(egid);
}

// Fallback for when the extended information is not available. It reads v.pid, so that must be set
// first, and it leaves the view unchanged if the ids cannot be read.
void FillPublic(ProcView& v)
{
    PublicIds ids = ReadPublicIds(v.pid);
    if (!ids.ok) {
        return;
    }
    FillIds(v, ids.uid, ids.euid, ids.gid, ids.egid);
    v.idsFromStatus = true;
    v.sid = ids.sid;
    // Session and tty are read together, so a valid session shows that the tty was read as well;
    // an empty tty then means there is none.
    v.ttyKnown = ids.sid >= 0;
    v.tty = ids.tty;
}

}  // namespace

// Copies the record into a view that can outlive it. The caller must hold a reference on rec
// during the call. Parts that were not obtained are marked by flags such as service, ids, cwdKnown
// and file, so the output can tell unknown from empty.
ProcView ViewOf(CProcInfo* rec)
{
    ProcView v;
    v.pid = rec->m_nPid;
    v.ppid = rec->m_nPPid;
    v.path = rec->m_strPath;
    v.name = rec->m_strName;
    v.comm = rec->m_strComm;
    v.cmdline = rec->m_strCmdLine;
    v.cmdIndex = rec->m_strCmdIndex;
    // Each record holds a counted reference on its parent, so the chain stays
    // valid while the caller holds rec.
    for (CProcInfo* a = rec->m_pParent; a != nullptr && v.parents.size() < 64; a = a->m_pParent) {
        // The limit of 64 entries also ends a loop of several records; a record that is its own
        // parent is listed and then stops the walk.
        v.parents.push_back(a->m_nPid);
        if (a->m_pParent == a) {
            break;
        }
    }
    for (const CProcTreeNode& n : rec->m_listCmdChain) {
        v.chain.push_back({n.m_nPid, n.m_strCmdLine});
    }
    v.chainText = rec->m_strCmdChain;
    v.level = rec->m_nLevel;
    if (rec->m_pService != nullptr) {
        v.service = true;
        v.servicePid = rec->m_pService->m_nPid;
        v.serviceCmdline = rec->m_pService->m_strCmdLine;
    }
    CProcExtInfo* ext = rec->m_pExtInfo;
    if (ext != nullptr) {
        FillIds(v, ext->m_nUid, ext->m_nEuid, ext->m_nGid, ext->m_nEgid);
        v.sid = ext->m_nSid;
        v.ttyKnown = true;
        v.tty = ext->m_strTty;
        v.cwdKnown = true;
        v.cwd = ext->m_strCwd;
        // Negative ids mean the executable's owner was not read; one known id is enough to fill
        // the block.
        if (ext->m_nFileUid >= 0 || ext->m_nFileGid >= 0) {
            CProcStrInfo names;
            CProcOs::GetProcStrInfo(ext, names);
            v.file = true;
            v.fileUid = ext->m_nFileUid;
            v.fileGid = ext->m_nFileGid;
            v.fileOwner = names.m_strFileUser;
            v.fileGroup = names.m_strFileGroup;
            v.fileMode = names.m_strFileMode;
        }
    } else {
        // Without extended information the ids can still be read, but cwd and the executable's
        // owner stay unknown.
        FillPublic(v);
    }
    v.startTime = rec->m_ulStartTime;
    v.startTicks = rec->m_ulStartTicks;
    if (!rec->m_strContainerId.empty()) {
        v.container = true;
        v.cid = rec->m_strContainerId;
        v.cname = rec->m_strContainerName;
        v.image = rec->m_strImage;
        v.imageId = rec->m_strImageId;
        v.ctype = rec->m_strContainerType;
        v.ip = rec->m_strContainerIp;
        v.hostname = rec->m_strHostName;
        v.hostPath = rec->m_strHostPath;
        v.pidInContainer = PidInContainer(rec);
        // Either a pod name or a namespace marks the container as part of a pod.
        if (!rec->m_strPodName.empty() || !rec->m_strNamespace.empty()) {
            v.pod = true;
            v.podName = rec->m_strPodName;
            v.ns = rec->m_strNamespace;
            v.node = rec->m_strNodeName;
            v.nodeId = rec->m_strNodeId;
            v.clusterId = rec->m_strClusterId;
        }
    }
    return v;
}

// Fills a view straight from /proc with no library record, so parents, chain, service and
// container keep their defaults. Returns false, with v untouched, if the process cannot be read.
bool ViewFromProc(uint32_t pid, ProcView& v)
{
    CProcItem item(pid, 0);
    if (!CProcOs::GetProc(item)) {
        return false;
    }
    // Set before the fallback below, since FillPublic looks the process up by v.pid.
    v.pid = pid;
    v.ppid = item.m_nPPid;
    v.path = item.m_strPath;
    v.name = item.m_strName;
    v.comm = item.m_strComm;
    v.cmdline = item.m_strCmdLine;
    v.cmdIndex = item.m_strCmdIndex;
    v.startTime = item.m_ulStartTime;
    v.startTicks = item.m_ulStartTicks;
    CProcExtInfo ext;
    std::string ignored;
    if (CProcOs::GetProcExtInfo(pid, ignored, &ext)) {
        FillIds(v, ext.m_nUid, ext.m_nEuid, ext.m_nGid, ext.m_nEgid);
        v.sid = ext.m_nSid;
        v.ttyKnown = true;
        v.tty = ext.m_strTty;
        v.cwdKnown = true;
        v.cwd = ext.m_strCwd;
    } else {
        FillPublic(v);
    }
    return true;
}

namespace {

// "0,4,6,12" -> numbers; what is not a number ends the list.
void WriteOffsets(JsonLine& j, const std::string& text)
{
    j.Key("cmd_index");
    j.StartArray();
    size_t at = 0;
    while (at < text.size()) {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(text.c_str() + at, &end, 10);
        // Ends on a missing number, on overflow and on a minus sign, which strtoull would accept
        // and wrap to a huge value. "0,4,x" gives [0,4].
        if (end == text.c_str() + at || errno != 0 || text[at] == '-') {
            break;
        }
        j.Value(static_cast<uint64_t>(n));
        at = static_cast<size_t>(end - text.c_str());
        if (at < text.size() && text[at] != ',') {
            break;
        }
        // Steps over the comma; after the last number it moves past the end, which stops the loop.
        ++at;
    }
    j.EndArray();
}

}  // namespace

// Writes into the object j already has open and leaves it open, so a caller can add keys, as RunPs
// does with "snapshot". Groups that are not known are left out instead of being written as empty
// values.
void WriteProcess(JsonLine& j, const ProcView& v)
{
    j.UInt("pid", v.pid);
    j.UInt("ppid", v.ppid);
    j.Str("path", v.path);
    j.Str("name", v.name);
    j.Str("comm", v.comm);
    j.Str("cmdline", v.cmdline);
    WriteOffsets(j, v.cmdIndex);
    j.Key("parent_chain");
    j.StartArray();
    for (uint32_t p : v.parents) {
        j.Value(static_cast<uint64_t>(p));
    }
    j.EndArray();
    j.Key("cmd_chain");
    j.StartArray();
    for (const ProcView::Link& l : v.chain) {
        j.StartObject();
        j.UInt("pid", l.pid);
        j.Str("cmdline", l.cmdline);
        j.EndObject();
    }
    j.EndArray();
    j.Str("cmd_chain_text", v.chainText);
    j.UInt("level", v.level);
    if (v.service) {
        j.UInt("service_pid", v.servicePid);
        j.Str("service_cmdline", v.serviceCmdline);
    }
    if (v.ids) {
        j.Int("sid", v.sid);
        j.Int("uid", v.uid);
        j.Str("user", v.user);
        j.Int("euid", v.euid);
        j.Str("euser", v.euser);
        j.Int("gid", v.gid);
        j.Str("group", v.group);
        j.Int("egid", v.egid);
        j.Str("egroup", v.egroup);
    }
    // An empty string here means the process has no terminal; a missing key means that it could
    // not be read.
    if (v.ttyKnown) {
        j.Str("tty", v.tty);
    }
    if (v.cwdKnown) {
        j.Str("cwd", v.cwd);
    }
    j.Str("start_time", IsoTime(v.startTime));
    j.UInt("start_ticks", v.startTicks);
    if (v.file) {
        j.Int("file_uid", v.fileUid);
        j.Str("file_owner", v.fileOwner);
        j.Int("file_gid", v.fileGid);
        j.Str("file_group", v.fileGroup);
        j.Str("file_mode", v.fileMode);
    }
    if (v.container) {
        j.Key("container");
        j.StartObject();
        j.Str("id", v.cid);
        j.Str("name", v.cname);
        j.Str("image", v.image);
        j.Str("image_id", v.imageId);
        j.Str("type", v.ctype);
        j.Str("ip", v.ip);
        j.Str("hostname", v.hostname);
        j.Str("host_path", v.hostPath);
        j.UInt("pid_in_container", v.pidInContainer);
        if (v.pod) {
            j.Str("pod", v.podName);
            j.Str("namespace", v.ns);
            j.Str("node", v.node);
            j.Str("node_id", v.nodeId);
            j.Str("cluster_id", v.clusterId);
        }
        j.EndObject();
    }
}

// Writes a container's keys into the object that is open. The pod keys appear if either the
// Kubernetes flag or a pod name is set.
void WriteContainer(JsonLine& j, const DockerInfo& d)
{
    j.Str("id", d.m_strId);
    j.Str("name", d.m_strName);
    j.Str("image", d.m_strImage);
    j.Str("image_id", d.m_strImageId);
    j.UInt("init_pid", d.m_nInitPid);
    j.Int("process_count", d.m_nProcCount);
    j.Str("ip", d.m_strIp);
    j.Str("hostname", d.m_strHostName);
    j.Str("start_time", d.m_strStartTime);
    j.Int("net_ns", d.m_llNsNum);
    j.Int("mnt_ns", d.m_llMntNsNum);
    j.Bool("privileged", d.m_bPrivileged);
    j.Str("upper_dir", d.m_strUpperDir);
    j.Str("fs_type", d.m_strFsType);
    j.Str("type", d.m_strContainerType);
    if (d.m_bK8s || !d.m_strPodName.empty()) {
        j.Str("pod", d.m_strPodName);
        j.Str("pod_uid", d.m_strPodUid);
        j.Str("namespace", d.m_strNamespace);
        j.Str("node", d.m_strNodeName);
        j.Str("cluster_id", d.m_strClusterId);
    }
}

std::string UserText(const ProcView& v)
{
    if (!v.ids) {
        return "?";
    }
    return Printable(v.user.empty() ? std::to_string(v.uid) : v.user);
}

// "?" means not readable and "-" means no terminal; "/dev/pts/0" is shortened to "pts/0".
std::string TtyText(const ProcView& v)
{
    if (!v.ttyKnown) {
        return "?";
    }
    if (v.tty.empty()) {
        return "-";
    }
    return Printable(v.tty.compare(0, 5, "/dev/") == 0 ? v.tty.substr(5) : v.tty);
}

// The shortened id, then a slash and the name if there is one; "-" outside a container.
std::string ContainerText(const ProcView& v)
{
    if (!v.container) {
        return "-";
    }
    std::string c = ShortId(v.cid);
    if (!v.cname.empty()) {
        c += "/" + v.cname;
    }
    return Printable(c);
}

// Kernel threads have an empty command line, so the comm name is shown in brackets, as ps does.
std::string CommandText(const ProcView& v)
{
    if (!v.cmdline.empty()) {
        return Printable(v.cmdline);
    }
    return "[" + Printable(v.comm) + "]";
}

}  // namespace report
