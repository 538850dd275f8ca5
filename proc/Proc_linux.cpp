#include "proc/Proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"

std::atomic<uint64_t> CProcOs::m_ulBootTime{0};
std::atomic<uint64_t> CProcOs::m_ulClockRate{0};
struct utsname CProcOs::m_utsbuf {};
std::list<tty_info> CProcOs::m_listTtyDriver;

hlx::CMutexUtil CProcOs::m_mtxNameCache;
std::map<int32_t, CProcOs::NameEntry> CProcOs::m_mapUserCache;
std::map<int32_t, CProcOs::NameEntry> CProcOs::m_mapGroupCache;
uint64_t CProcOs::m_ulNextNamePurge = 0;

hlx::CMutexUtil CProcOs::m_mtxTtyCache;
std::map<int32_t, std::string> CProcOs::m_mapTtyCache;

hlx::CMutexUtil CProcOs::m_mtxUts;
std::atomic<int> CProcOs::m_nReadCgroup{-1};

namespace {

constexpr size_t kSmallBuf = 8192;     // texts: at most 8191 bytes, on the stack
constexpr size_t kStatBuf = 512;       // stat and most status reads: at most 511 bytes
constexpr size_t kIdsStatusBuf = 2048; // GetProcIds: at most 2047 bytes
constexpr size_t kLinkBuf = 4096;      // links: at most 4095 bytes
constexpr uint64_t kMapsLimit = 2097152;
constexpr uint64_t kNameTtlMs = 60000;
constexpr size_t kNameCacheMax = 1024;
constexpr size_t kTtyCacheMax = 256;  // emptied when it holds more than this
constexpr uint64_t kTtyDriversMax = 104857600;

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

ssize_t ReadOnce(int fd, char* buf, size_t max)
{
    ssize_t n;
    do {
        n = read(fd, buf, max);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until cap - 1 bytes or the end of the file, NUL-terminated; the byte
// count or -1. A seq_file text (mountinfo, cgroup) comes a page per read, so
// one read is not the whole text. With wholeLines, a text the bound cut ends
// at its last complete line.
ssize_t ReadFileBounded(const char* path, char* buf, size_t cap, bool wholeLines = false)
{
    CFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    size_t total = 0;
    bool eof = false;
    while (total < cap - 1) {
        ssize_t n = ReadOnce(fd.get(), buf + total, cap - 1 - total);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        total += static_cast<size_t>(n);
    }
    if (wholeLines && !eof && total > 0 && buf[total - 1] != '\n') {
        char more;
        if (ReadOnce(fd.get(), &more, 1) > 0) {
            // Cut: drop the partial last line, unless it is the only one.
            size_t end = total;
            while (end > 0 && buf[end - 1] != '\n') {
                --end;
            }
            if (end > 0) {
                total = end;
            }
        }
    }
    buf[total] = '\0';
    return static_cast<ssize_t>(total);
}

// "/proc/<pid>/" into out (room for 18 bytes and a NUL); its length.
size_t PutProcPrefix(char* out, uint32_t pid)
{
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    memcpy(out, "/proc/", 6);
    size_t len = 6;
    while (n > 0) {
        out[len++] = digits[--n];
    }
    out[len++] = '/';
    out[len] = '\0';
    return len;
}

// The files of the pid a CReadOnce scope is for, read once on this thread.
// Each keeps the result of a kSmallBuf read; a shorter read of the same file
// is its first bytes.
struct ReadOnceMemo {
    enum Leaf { kStat, kStatus, kCgroup, kLeaves };
    uint32_t pid = 0;  // 0: no scope
    char prefix[24] = {};
    size_t prefixLen = 0;
    bool filled[kLeaves] = {};
    bool wholeLines[kLeaves] = {};
    ssize_t size[kLeaves] = {};
    std::unique_ptr<char[]> bytes[kLeaves];

    void Reset(uint32_t p)
    {
        pid = p;
        prefixLen = p == 0 ? 0 : PutProcPrefix(prefix, p);
        for (bool& f : filled) {
            f = false;
        }
    }
    int LeafOf(const char* path) const
    {
        if (pid == 0 || strncmp(path, prefix, prefixLen) != 0) {
            return -1;
        }
        const char* leaf = path + prefixLen;
        if (strcmp(leaf, "stat") == 0) {
            return kStat;
        }
        if (strcmp(leaf, "status") == 0) {
            return kStatus;
        }
        return strcmp(leaf, "cgroup") == 0 ? kCgroup : -1;
    }
};

thread_local ReadOnceMemo tl_readOnce;
static_assert(static_cast<int>(ReadOnceMemo::kLeaves) == static_cast<int>(CProcOs::CReadOnce::Texts::kLeaves),
              "a kept text per memo leaf");

std::string ProcPath(uint32_t pid, const char* leaf);

// A reader of the scope's pid gets the kept text: all of it, or for a smaller
// bound its first bytes, as a read of its own would give. A whole-lines read
// with another bound, or a read that asks otherwise than the one kept, goes to
// the file.
ssize_t ReadBounded(const char* path, char* buf, size_t cap, bool wholeLines = false)
{
    ReadOnceMemo& m = tl_readOnce;
    const int leaf = m.LeafOf(path);
    if (leaf < 0 || (wholeLines && cap != kSmallBuf) ||
        (m.filled[leaf] && m.wholeLines[leaf] != wholeLines)) {
        return ReadFileBounded(path, buf, cap, wholeLines);
    }
    if (!m.filled[leaf]) {
        if (!m.bytes[leaf]) {
            m.bytes[leaf].reset(new (std::nothrow) char[kSmallBuf]);
            if (!m.bytes[leaf]) {
                return ReadFileBounded(path, buf, cap, wholeLines);
            }
        }
        m.size[leaf] = ReadFileBounded(path, m.bytes[leaf].get(), kSmallBuf, wholeLines);
        m.wholeLines[leaf] = wholeLines;
        m.filled[leaf] = true;
    }
    if (m.size[leaf] < 0) {
        return -1;
    }
    size_t n = std::min(static_cast<size_t>(m.size[leaf]), cap - 1);
    memcpy(buf, m.bytes[leaf].get(), n);
    buf[n] = '\0';
    return static_cast<ssize_t>(n);
}

// The command name between the first "(" and the last ")" of a stat text.
bool CommFromStat(uint32_t pid, std::string& comm)
{
    char buf[kStatBuf];
    ssize_t n = ReadBounded(ProcPath(pid, "stat").c_str(), buf, sizeof(buf));
    if (n <= 0) {
        return false;
    }
    const char* open = static_cast<const char*>(memchr(buf, '(', static_cast<size_t>(n)));
    const char* close = static_cast<const char*>(memrchr(buf, ')', static_cast<size_t>(n)));
    if (open == nullptr || close == nullptr || close < open) {
        return false;
    }
    comm.assign(open + 1, static_cast<size_t>(close - open - 1));
    return true;
}

std::string ProcPath(uint32_t pid, const char* leaf)
{
    // What snprintf("/proc/%u/%s") into 64 bytes gives, without its cost on
    // every read of the event path.
    char path[64];
    const size_t len = PutProcPrefix(path, pid);
    const size_t leafLen = strnlen(leaf, sizeof(path) - 1 - len);
    memcpy(path + len, leaf, leafLen);
    return std::string(path, len + leafLen);
}

// The fields after the command name of a stat file, in buf.
const char* ReadStatFields(const char* path, char (&buf)[kStatBuf])
{
    ssize_t n = ReadBounded(path, buf, sizeof(buf));
    if (n <= 0) {
        return nullptr;
    }
    return CProcOs::StatFieldsAfterComm(buf, static_cast<size_t>(n));
}

// Session and tty_nr from a stat file.
bool ReadSidAndTtyNr(uint32_t pid, int& sid, int& ttyNr)
{
    char buf[kStatBuf];
    const char* fields = ReadStatFields(ProcPath(pid, "stat").c_str(), buf);
    return fields != nullptr && sscanf(fields, "%*c %*d %*d %d %d ", &sid, &ttyNr) == 2;
}

bool ConfirmsTty(const std::string& path, int deviceNumber, const struct stat* known = nullptr)
{
    struct stat st;
    if (known != nullptr) {
        st = *known;
    } else if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    return major(st.st_rdev) == CProcOs::TtyMajor(deviceNumber) &&
           minor(st.st_rdev) == CProcOs::TtyMinor(deviceNumber);
}

bool FdLinkConfirmsTty(uint32_t pid, int fd, int deviceNumber, std::string& path)
{
    char leaf[16];
    snprintf(leaf, sizeof(leaf), "fd/%d", fd);
    std::string link = ProcPath(pid, leaf);
    struct stat lst;
    if (lstat(link.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
        return false;
    }
    std::string target;
    if (!CProcOs::ReadLink(link, target) || target.empty() || !ConfirmsTty(target, deviceNumber)) {
        return false;
    }
    path = target;
    return true;
}

// Names of major 204 by minor: {prefix, first number, count}, in minor order.
struct LowDensityRun {
    const char* prefix;
    int first;
    int count;
};
constexpr LowDensityRun kLowDensitySerial[] = {
    {"LU", 0, 4},    {"FB", 0, 1},    {"SA", 0, 3},   {"SC", 0, 4},  {"FW", 0, 4},  {"AM", 0, 16},
    {"DB", 0, 8},    {"SG", 0, 1},    {"SMX", 0, 3},  {"MM", 0, 2},  {"CPM", 0, 4}, {"IOC", 0, 32},
    {"VR", 0, 2},    {"IOC", 84, 32}, {"SIOC", 0, 32}, {"PSC", 0, 6}, {"AT", 0, 16}, {"NX", 0, 16},
    {"J", 0, 1},     {"UL", 0, 4},    {"xvc", 0, 1},  {"PZ", 0, 4},  {"TX", 0, 8},  {"SC", 0, 4},
    {"MAX", 0, 4},
};

bool LowDensitySerialName(uint32_t minorNo, std::string& name)
{
    uint32_t base = 0;
    for (const LowDensityRun& run : kLowDensitySerial) {
        if (minorNo < base + static_cast<uint32_t>(run.count)) {
            name = run.prefix + std::to_string(run.first + static_cast<int>(minorNo - base));
            return true;
        }
        base += static_cast<uint32_t>(run.count);
    }
    return false;
}

// The system lookup behind UserName/GroupName. 1 found, 0 no entry, -1 error (errno in err).
int LookupName(bool user, int id, std::string& name, int& err)
{
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t bufSize = (sz >= 1 && sz <= 1024) ? static_cast<size_t>(sz) : 1024;
    // Entries with long member lists or home paths do not fit 1024 bytes; the
    // call says so with ERANGE, and a bigger buffer is the documented answer.
    constexpr size_t kMaxBuf = 1 << 20;
    for (;;) {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[bufSize]);
        if (!buf) {
            err = ENOMEM;
            return -1;
        }
        int rc;
        const char* found = nullptr;
        if (user) {
            struct passwd pw;
            struct passwd* res = nullptr;
            rc = getpwuid_r(static_cast<uid_t>(id), &pw, buf.get(), bufSize, &res);
            if (rc == 0 && res != nullptr) {
                found = res->pw_name;
            }
        } else {
            struct group gr;
            struct group* res = nullptr;
            rc = getgrgid_r(static_cast<gid_t>(id), &gr, buf.get(), bufSize, &res);
            if (rc == 0 && res != nullptr) {
                found = res->gr_name;
            }
        }
        if (rc == ERANGE && bufSize < kMaxBuf) {
            bufSize *= 2;
            continue;
        }
        if (rc != 0) {
            err = rc;
            return -1;
        }
        if (found == nullptr) {
            return 0;
        }
        name = found;
        return 1;
    }
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool CProcOs::ReadSmallFile(const std::string& path, std::string& text, bool wholeLines)
{
    char buf[kSmallBuf];
    ssize_t n = ReadBounded(path.c_str(), buf, sizeof(buf), wholeLines);
    if (n < 0) {
        return false;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\0') {
            buf[i] = ' ';
        }
    }
    if (n > 0 && buf[n - 1] == ' ') {
        --n;
    }
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

bool CProcOs::ReadLink(const std::string& path, std::string& target)
{
    char buf[kLinkBuf];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) {
        return false;
    }
    target.assign(buf, static_cast<size_t>(n));
    return true;
}

const char* CProcOs::StatFieldsAfterComm(const char* line, size_t len)
{
    // The command name is chosen by the process and may hold ")" and spaces;
    // only the last ")" is the kernel's.
    const void* close = memrchr(line, ')', len);
    if (close == nullptr) {
        return nullptr;
    }
    size_t after = static_cast<size_t>(static_cast<const char*>(close) - line) + 2;
    if (after >= len) {
        return nullptr;
    }
    return line + after;
}

void CProcOs::ParseCmdAndIndex(const char* bytes, size_t len, std::string& cmdline, std::string& index)
{
    cmdline.clear();
    index.clear();
    if (len == 0) {
        return;
    }
    std::string out;
    out.reserve(len + 1);
    index = "0";
    bool startWrittenLast = true;  // the initial "0" is a start too
    char prev = '\0';
    size_t total = len + (bytes[len - 1] != '\0' ? 1 : 0);
    for (size_t i = 0; i < total; ++i) {
        char c = i < len ? bytes[i] : '\0';
        if (c != '\0') {
            out.push_back(c);
            startWrittenLast = false;
        } else if (prev != '\0') {
            size_t j = out.size();
            index += ',';
            index += std::to_string(j - 1);
            startWrittenLast = false;
            if (i + 1 < total) {
                index += ',';
                index += std::to_string(j + 1);
                startWrittenLast = true;
            }
            out.push_back(' ');
        }
        prev = c;
    }
    if (startWrittenLast) {
        size_t comma = index.rfind(',');
        index.erase(comma == std::string::npos ? 0 : comma);
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    cmdline = out;
}

bool CProcOs::ParseStatusIds(const char* text, int& uid, int& euid, int& gid, int& egid)
{
    const char* u = strstr(text, "Uid:\t");
    if (u == nullptr) {
        return false;
    }
    int ru = 0, eu = 0;
    if (sscanf(u + 5, "%d %d", &ru, &eu) != 2) {
        return false;
    }
    const char* g = strstr(u, "Gid:\t");
    if (g == nullptr) {
        return false;
    }
    int rg = 0, eg = 0;
    if (sscanf(g + 5, "%d %d", &rg, &eg) != 2) {
        return false;
    }
    uid = ru;
    euid = eu;
    gid = rg;
    egid = eg;
    return true;
}

std::string CProcOs::FileNameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CProcOs::PermText(uint32_t mode)
{
    std::string text;
    text.reserve(10);
    const uint32_t groups[3] = {(mode >> 6) & 077, (mode >> 3) & 07, mode & 07};
    for (uint32_t bits : groups) {
        if (bits & 040) {  // set-user-id, seen only in the owner group
            text += 's';
        }
        text += (bits & 04) ? 'r' : '-';
        text += (bits & 02) ? 'w' : '-';
        text += (bits & 01) ? 'x' : '-';
    }
    return text;
}

bool CProcOs::UserName(int uid, std::string& name)
{
    return CachedName(true, uid, name);
}

bool CProcOs::GroupName(int gid, std::string& name)
{
    return CachedName(false, gid, name);
}

bool CProcOs::CachedName(bool user, int id, std::string& name)
{
    if (id < 0) {
        return false;
    }
    uint64_t now = hlx::CGetTickClock::GetOsClock();
    {
        hlx::CMutexLockUtil lock(m_mtxNameCache);
        if (now >= m_ulNextNamePurge) {
            for (auto* cache : {&m_mapUserCache, &m_mapGroupCache}) {
                for (auto it = cache->begin(); it != cache->end();) {
                    it = it->second.expiry <= now ? cache->erase(it) : std::next(it);
                }
            }
            m_ulNextNamePurge = now + kNameTtlMs;
        }
        auto& cache = user ? m_mapUserCache : m_mapGroupCache;
        auto it = cache.find(id);
        if (it != cache.end()) {
            if (it->second.expiry > now) {
                if (it->second.found) {
                    name = it->second.name;
                }
                return it->second.found;
            }
            cache.erase(it);
        }
    }

    std::string found;
    int err = 0;
    int rc = LookupName(user, id, found, err);
    if (rc < 0) {
        if (user) {
            HLX_LOG(hlx::HLX_LOG_WARN, "idtouser err, user id:%d err:%d", id, err);
        }
        return false;
    }

    hlx::CMutexLockUtil lock(m_mtxNameCache);
    auto& cache = user ? m_mapUserCache : m_mapGroupCache;
    if (cache.size() >= kNameCacheMax && cache.find(id) == cache.end()) {
        cache.clear();
    }
    NameEntry& entry = cache[id];
    entry.name = found;
    entry.expiry = now + kNameTtlMs;
    entry.found = rc > 0;
    if (rc > 0) {
        name = found;
    }
    return rc > 0;
}

bool CProcOs::KernelSupportsDocker(const char* release, const char* machine)
{
    unsigned maj = 0, min = 0, patch = 0;
    if (sscanf(release, "%u.%u.%u", &maj, &min, &patch) != 3) {
        return false;
    }
    return maj * 256 + min > 775 && strstr(machine, "64") != nullptr;
}

// ---------------------------------------------------------------- single fields

bool CProcOs::GetProcPath(uint32_t pid, std::string& path)
{
    return ReadLink(ProcPath(pid, "exe"), path);
}

bool CProcOs::GetProcCwd(uint32_t pid, std::string& cwd)
{
    cwd.clear();
    return ReadLink(ProcPath(pid, "cwd"), cwd);
}

CProcOs::CReadOnce::CReadOnce(uint32_t pid, const Texts* seed)
    : m_nOuterPid(tl_readOnce.pid), m_bActive(pid != tl_readOnce.pid)
{
    if (!m_bActive) {
        return;
    }
    ReadOnceMemo& m = tl_readOnce;
    m.Reset(pid);
    if (seed == nullptr || pid == 0) {
        return;
    }
    for (int leaf = 0; leaf < ReadOnceMemo::kLeaves; ++leaf) {
        const std::string& text = seed->text[leaf];
        if (!seed->filled[leaf] || text.size() >= kSmallBuf) {
            continue;
        }
        if (!m.bytes[leaf]) {
            m.bytes[leaf].reset(new (std::nothrow) char[kSmallBuf]);
            if (!m.bytes[leaf]) {
                continue;
            }
        }
        memcpy(m.bytes[leaf].get(), text.data(), text.size());
        m.bytes[leaf][text.size()] = '\0';
        m.size[leaf] = static_cast<ssize_t>(text.size());
        m.wholeLines[leaf] = seed->wholeLines[leaf];
        m.filled[leaf] = true;
    }
}

void CProcOs::CReadOnce::Keep(Texts& out) const
{
    const ReadOnceMemo& m = tl_readOnce;
    for (int leaf = 0; leaf < ReadOnceMemo::kLeaves; ++leaf) {
        // A failed read is not kept: the later scope tries the file itself.
        out.filled[leaf] = m.pid != 0 && m.filled[leaf] && m.size[leaf] >= 0;
        out.wholeLines[leaf] = m.wholeLines[leaf];
        if (out.filled[leaf]) {
            out.text[leaf].assign(m.bytes[leaf].get(), static_cast<size_t>(m.size[leaf]));
        } else {
            out.text[leaf].clear();
        }
    }
}

CProcOs::CReadOnce::~CReadOnce()
{
    if (m_bActive) {
        tl_readOnce.Reset(m_nOuterPid);
    }
}

bool CProcOs::GetProcComm(uint32_t pid, std::string& comm)
{
    comm.clear();
    // The stat text holds the same name, and a scope reads it anyway.
    if (tl_readOnce.pid == pid && pid != 0) {
        return CommFromStat(pid, comm) && !comm.empty();
    }
    if (!ReadSmallFile(ProcPath(pid, "comm"), comm) || comm.empty()) {
        return false;
    }
    if (comm.back() == '\n') {
        comm.pop_back();
    }
    return true;
}

bool CProcOs::GetCmdLine(uint32_t pid, std::string& cmdline, bool /*ignored*/)
{
    cmdline.clear();
    return ReadSmallFile(ProcPath(pid, "cmdline"), cmdline);
}

bool CProcOs::GetCmdAndIndex(uint32_t pid, std::string& cmdline, std::string& index)
{
    cmdline.clear();
    index.clear();
    char buf[kSmallBuf];
    ssize_t n = ReadBounded(ProcPath(pid, "cmdline").c_str(), buf, sizeof(buf));
    if (n < 0) {
        return false;
    }
    // 0 bytes: a kernel thread or a zombie; both outputs stay empty.
    ParseCmdAndIndex(buf, static_cast<size_t>(n), cmdline, index);
    return true;
}

bool CProcOs::GetCgroup(uint32_t pid, std::string& text)
{
    return ReadSmallFile(ProcPath(pid, "cgroup"), text, true);
}

bool CProcOs::GetMountInfo(uint32_t pid, std::string& text)
{
    return ReadSmallFile(ProcPath(pid, "mountinfo"), text, true);
}

bool CProcOs::GetProcMaps(uint32_t pid, std::string& text)
{
    uint64_t size = kMapsLimit;
    if (!hlx::CFileOperatorLinux::ReadFileAllOperator(ProcPath(pid, "maps"), text, size)) {
        return false;
    }
    if (text.size() >= kMapsLimit) {
        HLX_LOG(hlx::HLX_LOG_WARN, "proc maps too large, pid=%u size_limit=%u", pid,
                static_cast<unsigned>(kMapsLimit));
        text.clear();
        return false;
    }
    return true;
}

bool CProcOs::GetNsId(uint32_t pid, const std::string& nsName, std::string& id)
{
    id.clear();
    if (pid == 0 || nsName.empty()) {
        return false;
    }
    std::string link;
    if (!ReadLink(ProcPath(pid, ("ns/" + nsName).c_str()), link)) {
        return false;
    }
    size_t open = link.find('[');
    if (link.empty() || link.back() != ']' || open == std::string::npos) {
        return false;
    }
    id = link.substr(open + 1, link.size() - open - 2);
    return true;
}

bool CProcOs::GetProcSid(uint32_t pid, int& sid)
{
    int s = 0, tty = 0;
    if (!ReadSidAndTtyNr(pid, s, tty)) {
        return false;
    }
    sid = s;
    return true;
}

bool CProcOs::GetProcStartTimeAndPpid(const char* statPath, uint64_t& startTicks, uint32_t& ppid)
{
    char buf[kStatBuf];
    const char* fields = ReadStatFields(statPath, buf);
    if (fields == nullptr) {
        return false;
    }
    unsigned parent = 0;
    unsigned long long ticks = 0;
    if (sscanf(fields,
               "%*c %u %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %llu ",
               &parent, &ticks) != 2) {
        return false;
    }
    ppid = parent;
    startTicks = ticks;
    return true;
}

bool CProcOs::GetProcIds(uint32_t pid, int& uid, int& euid, int& gid, int& egid)
{
    char buf[kIdsStatusBuf];
    if (ReadBounded(ProcPath(pid, "status").c_str(), buf, sizeof(buf)) < 0) {
        return false;
    }
    return ParseStatusIds(buf, uid, euid, gid, egid);
}

bool CProcOs::GetProcUser(uint32_t pid, std::string& user)
{
    char buf[kStatBuf];
    if (ReadBounded(ProcPath(pid, "status").c_str(), buf, sizeof(buf)) < 0) {
        return false;
    }
    const char* u = strstr(buf, "Uid:\t");
    int uid = 0;
    if (u == nullptr || sscanf(u + 5, "%d", &uid) != 1) {
        return false;
    }
    return UserName(uid, user);
}

int CProcOs::GetFileStat(std::string& path, CProcExtInfo* ext)
{
    if (ext == nullptr) {
        return EINVAL;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return errno;
    }
    if (S_ISREG(st.st_mode)) {
        ext->m_nFileUid = static_cast<int32_t>(st.st_uid);
        ext->m_nFileGid = static_cast<int32_t>(st.st_gid);
        ext->m_nFileMode = st.st_mode;
    }
    return 0;
}

// ---------------------------------------------------------------- boot clock, whole processes

bool CProcOs::Init()
{
    time_t now = time(nullptr);
    uint64_t boot = 0;
    std::string stat;
    if (ReadSmallFile("/proc/stat", stat, true)) {
        for (const std::string& raw : hlx::CStringUtil::stringSplit(stat, "\n", true)) {
            std::string line = hlx::CStringUtil::stringTrimmed(raw);
            if (!hlx::CStringUtil::stringStartWith(line, "btime")) {
                continue;
            }
            std::vector<std::string> parts = hlx::CStringUtil::stringSplit(line, " ", false);
            if (parts.size() == 2) {
                boot = hlx::CStringUtil::StringToUInt(parts[1]);
                break;
            }
        }
    }
    HLX_LOG(hlx::HLX_LOG_INFO, "get boot time:%lu", static_cast<unsigned long>(boot));
    if (boot == 0) {
        double uptime = 0;
        std::string text;
        if (ReadSmallFile("/proc/uptime", text)) {
            // Per-thread "C" numbers: other threads keep their locale meanwhile.
            locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
            locale_t old = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
            if (sscanf(text.c_str(), "%lf ", &uptime) != 1) {
                uptime = 0;
            }
            if (c != static_cast<locale_t>(0)) {
                uselocale(old);
                freelocale(c);
            }
        }
        // "nan", "-1" or "1e300" would make the conversion undefined and the
        // boot time nonsense: the boot lies between the epoch and now.
        if (!(uptime >= 0 && uptime <= static_cast<double>(now))) {
            uptime = 0;
        }
        boot = static_cast<uint64_t>(now) - static_cast<uint64_t>(uptime);
    }
    m_ulBootTime = boot;

    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    long rate = util != nullptr ? util->GetClockTicks() : 0;
    m_ulClockRate = rate > 0 ? static_cast<uint64_t>(rate) : 1000;

    std::string nowText = hlx::CTimeUtil(now).ToString("%Y-%m-%d %H:%M:%S");
    std::string bootText = hlx::CTimeUtil(static_cast<time_t>(boot)).ToString("%Y-%m-%d %H:%M:%S");
    HLX_LOG(hlx::HLX_LOG_INFO, "curr: %s boot: %lu,%s Hz %lu", nowText.c_str(),
            static_cast<unsigned long>(boot), bootText.c_str(),
            static_cast<unsigned long>(m_ulClockRate.load()));
    LoadTTyDriver();
    return true;
}

uint64_t CProcOs::GetStartTime(uint64_t ticks)
{
    uint64_t rate = m_ulClockRate;
    if (rate == 0) {  // Init has not run: the start time is unknown
        return 0;
    }
    return ticks / rate + m_ulBootTime;
}

uint64_t CProcOs::GetProcStartTime(uint32_t pid, bool raw)
{
    uint64_t ticks = 0;
    uint32_t ppid = 0;
    if (!GetProcStartTimeAndPpid(ProcPath(pid, "stat").c_str(), ticks, ppid)) {
        return 0;
    }
    return raw ? ticks : GetStartTime(ticks);
}

bool CProcOs::IsSysSupportDocker()
{
    char release[sizeof(m_utsbuf.release)];
    char machine[sizeof(m_utsbuf.machine)];
    {
        hlx::CMutexLockUtil lock(m_mtxUts);
        if (m_utsbuf.release[0] == '\0' && uname(&m_utsbuf) != 0) {
            m_utsbuf.release[0] = '\0';
            return false;
        }
        memcpy(release, m_utsbuf.release, sizeof(release));
        memcpy(machine, m_utsbuf.machine, sizeof(machine));
    }
    release[sizeof(release) - 1] = '\0';
    machine[sizeof(machine) - 1] = '\0';
    return KernelSupportsDocker(release, machine);
}

bool CProcOs::GetProc(CProcItem& item)
{
    uint32_t pid = item.m_nPid;
    if (!GetCmdAndIndex(pid, item.m_strCmdLine, item.m_strCmdIndex)) {
        return false;
    }
    bool havePath = GetProcPath(pid, item.m_strPath);
    bool haveComm = GetProcComm(pid, item.m_strComm);
    if (!havePath && !haveComm) {
        return false;
    }
    item.m_strName = FileNameOf(item.m_strPath);
    int readCgroup = m_nReadCgroup.load();
    if (readCgroup < 0) {
        readCgroup = IsSysSupportDocker() ? 1 : 0;
        m_nReadCgroup = readCgroup;
    }
    if (readCgroup == 1 && !GetCgroup(pid, item.m_strCgroup)) {
        return false;
    }
    uint64_t ticks = 0;
    uint32_t ppid = 0;
    if (!GetProcStartTimeAndPpid(ProcPath(pid, "stat").c_str(), ticks, ppid)) {
        return false;
    }
    item.m_ulStartTicks = ticks;
    item.m_ulStartTime = GetStartTime(ticks);
    if (item.m_nPPid == 0) {
        item.m_nPPid = ppid;
    }
    return true;
}

void CProcOs::GetProcList(std::list<CProcItem>& list, int maxCount, bool withCmdLine, bool ignored)
{
    GetProcList(list, maxCount, withCmdLine, ignored, nullptr);
}

void CProcOs::GetProcList(std::list<CProcItem>& list, int maxCount, bool withCmdLine, bool /*ignored*/,
                          std::map<uint32_t, CReadOnce::Texts>* kept)
{
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return;
    }
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    int remaining = maxCount;
    unsigned counted = 0;
    while (struct dirent* ent = readdir(dir)) {
        if (ent->d_name[0] == '.') {
            continue;
        }
        std::string dirPath = std::string("/proc/") + ent->d_name;
        bool isDir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = stat(dirPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        bool ok = false;
        int64_t pid = isDir ? hlx::CStringUtil::StringToInt(ent->d_name, &ok) : 0;
        if (ok && pid > 0 && pid <= UINT32_MAX) {
            CProcItem item(static_cast<uint32_t>(pid), 0);
            CReadOnce once(item.m_nPid);
            if (util != nullptr) {
                item.m_strPath = util->GetProcessPath(item.m_nPid, true, false);
            } else {
                GetProcPath(item.m_nPid, item.m_strPath);
            }
            GetProcComm(item.m_nPid, item.m_strComm);
            GetCgroup(item.m_nPid, item.m_strCgroup);
            if (withCmdLine) {
                GetCmdAndIndex(item.m_nPid, item.m_strCmdLine, item.m_strCmdIndex);
            }
            uint64_t ticks = 0;
            uint32_t ppid = 0;
            if ((!item.m_strPath.empty() || !item.m_strComm.empty()) &&
                GetProcStartTimeAndPpid((dirPath + "/stat").c_str(), ticks, ppid)) {
                // The parent pid and start ticks are read here anyway; the
                // snapshot relies on both, so they travel with the item.
                item.m_nPPid = ppid;
                item.m_ulStartTicks = ticks;
                item.m_ulStartTime = GetStartTime(ticks);
                item.m_strName = FileNameOf(item.m_strPath);
                if (kept != nullptr) {
                    CReadOnce::Texts& texts = (*kept)[item.m_nPid];
                    once.Keep(texts);
                    texts.startTicks = ticks;
                }
                list.push_back(item);
                if (--remaining == 0) {
                    break;
                }
            }
        }
        if (++counted % 64 == 0) {
            hlx::CToolUtil::msleep(250);
        }
    }
    closedir(dir);
}

bool CProcOs::GetProcExtInfo(uint32_t pid, std::string& /*ignored*/, CProcExtInfo* ext)
{
    if (ext == nullptr || !ReadLink(ProcPath(pid, "cwd"), ext->m_strCwd)) {
        return false;
    }
    int sid = 0, ttyNr = 0;
    if (!ReadSidAndTtyNr(pid, sid, ttyNr)) {
        return false;
    }
    ext->m_nSid = sid;
    GetTty(ttyNr, pid, ext);
    char buf[kStatBuf];
    if (ReadBounded(ProcPath(pid, "status").c_str(), buf, sizeof(buf)) < 0) {
        return false;
    }
    return ParseStatusIds(buf, ext->m_nUid, ext->m_nEuid, ext->m_nGid, ext->m_nEgid);
}

bool CProcOs::GetProcStrInfo(CProcExtInfo* ext, CProcStrInfo& str)
{
    if (ext == nullptr) {
        return true;
    }
    str.m_strFileMode += PermText(ext->m_nFileMode);
    GroupName(ext->m_nEgid, str.m_strEGroup);
    UserName(ext->m_nEuid, str.m_strEUser);
    GroupName(ext->m_nGid, str.m_strGroup);
    UserName(ext->m_nUid, str.m_strUser);
    UserName(ext->m_nFileUid, str.m_strFileUser);
    GroupName(ext->m_nFileGid, str.m_strFileGroup);
    return true;
}

// ---------------------------------------------------------------- terminals

uint32_t CProcOs::TtyMajor(int deviceNumber)
{
    return (static_cast<uint32_t>(deviceNumber) >> 8) & 0xFFF;
}

uint32_t CProcOs::TtyMinor(int deviceNumber)
{
    uint32_t n = static_cast<uint32_t>(deviceNumber);
    return (n & 0xFF) | ((n >> 20) << 8);
}

bool CProcOs::ParseTTyDriverLine(const std::string& line, tty_info& info)
{
    if (line.empty() || line.find("%d") != std::string::npos) {
        return false;
    }
    size_t dev = line.find(" /dev/");
    if (dev == std::string::npos) {
        return false;
    }
    size_t nameStart = dev + 6;
    size_t nameEnd = line.find(' ', nameStart);
    if (nameEnd == std::string::npos) {
        return false;
    }
    const char* p = line.c_str() + nameEnd;
    while (*p == ' ') {
        ++p;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    char* end = nullptr;
    unsigned long maj = strtoul(p, &end, 10);
    if (maj > 0xFFFF) {
        return false;
    }
    p = end;
    while (*p == ' ') {
        ++p;
    }
    unsigned first = 0, last = 0;
    int got = sscanf(p, "%u-%u", &first, &last);
    if (got == 1) {
        last = first;
    } else if (got != 2) {
        return false;
    }
    info.name = line.substr(nameStart, nameEnd - nameStart);
    info.major = static_cast<uint16_t>(maj);
    info.minorFirst = first;
    info.minorLast = last;
    return true;
}

void CProcOs::LoadTTyDriver()
{
    std::list<tty_info> drivers;
    std::string text;
    if (hlx::CFileUtil::ReadFullFile("/proc/tty/drivers", text, kTtyDriversMax)) {
        for (const std::string& line : hlx::CStringUtil::stringSplit(text, "\n", false)) {
            tty_info info;
            if (ParseTTyDriverLine(line, info)) {
                drivers.push_back(info);
            }
        }
    }
    // Readers walk the list under the terminal cache lock.
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    m_listTtyDriver.swap(drivers);
}

bool CProcOs::ParseTTyDriverName(int deviceNumber, std::string& path)
{
    uint32_t maj = TtyMajor(deviceNumber);
    uint32_t min = TtyMinor(deviceNumber);
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    for (const tty_info& drv : m_listTtyDriver) {
        if (drv.major != maj || min < drv.minorFirst || min > drv.minorLast) {
            continue;
        }
        std::string cand = "/dev/" + drv.name + std::to_string(min);
        struct stat st;
        if (stat(cand.c_str(), &st) != 0) {
            cand = "/dev/" + drv.name;
            if (stat(cand.c_str(), &st) != 0) {
                continue;
            }
        }
        if (ConfirmsTty(cand, deviceNumber, &st)) {
            path = cand;
            return true;
        }
    }
    return false;
}

bool CProcOs::WellKnownTtyName(int deviceNumber, std::string& path)
{
    uint32_t maj = TtyMajor(deviceNumber);
    uint32_t m = TtyMinor(deviceNumber);
    const char* fmt = nullptr;
    uint32_t num = m;
    switch (maj) {
    case 3: {
        if (m > 255) {
            return false;
        }
        static const char kFirst[] = "pqrstuvwxyzabcde";
        static const char kHex[] = "0123456789abcdef";
        path = std::string("/dev/tty") + kFirst[m >> 4] + kHex[m & 15];
        return true;
    }
    case 4:
        if (m > 63) {
            fmt = "/dev/ttyS%u";
            num = m - 64;
        } else {
            fmt = "/dev/tty%u";
        }
        break;
    case 11: fmt = "/dev/ttyB%u"; break;
    case 17: fmt = "/dev/ttyH%u"; break;
    case 19: fmt = "/dev/ttyC%u"; break;
    case 22:
    case 23: fmt = "/dev/ttyD%u"; break;
    case 24: fmt = "/dev/ttyE%u"; break;
    case 32: fmt = "/dev/ttyX%u"; break;
    case 43: fmt = "/dev/ttyI%u"; break;
    case 46: fmt = "/dev/ttyR%u"; break;
    case 48: fmt = "/dev/ttyL%u"; break;
    case 57: fmt = "/dev/ttyP%u"; break;
    case 71: fmt = "/dev/ttyF%u"; break;
    case 75: fmt = "/dev/ttyW%u"; break;
    case 78:
    case 112: fmt = "/dev/ttyM%u"; break;
    case 105: fmt = "/dev/ttyV%u"; break;
    case 136: case 137: case 138: case 139:
    case 140: case 141: case 142: case 143:
        fmt = "/dev/pts/%u";
        num = (maj - 136) * 256 + m;
        break;
    case 148: fmt = "/dev/ttyT%u"; break;
    case 154: fmt = "/dev/ttySR%u"; break;
    case 156:
        fmt = "/dev/ttySR%u";
        num = m + 256;
        break;
    case 164: fmt = "/dev/ttyCH%u"; break;
    case 166: fmt = "/dev/ttyACM%u"; break;
    case 172: fmt = "/dev/ttyMX%u"; break;
    case 174: fmt = "/dev/ttySI%u"; break;
    case 188: fmt = "/dev/ttyUSB%u"; break;
    case 204: {
        std::string name;
        if (m > 211 || !LowDensitySerialName(m, name)) {
            return false;
        }
        path = "/dev/tty" + name;
        return true;
    }
    case 208: fmt = "/dev/ttyU%u"; break;
    case 216: fmt = "/dev/ttyUB%u"; break;
    case 224: fmt = "/dev/ttyY%u"; break;
    case 227: fmt = "/dev/3270/tty%u"; break;
    case 229: fmt = "/dev/iseries/vtty%u"; break;
    case 256: fmt = "/dev/ttyEQ%u"; break;
    default: return false;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, num);
    path = buf;
    return true;
}

void CProcOs::GetTty(int deviceNumber, uint32_t pid, std::string& name)
{
    if (deviceNumber <= 0) {
        return;
    }
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    auto it = m_mapTtyCache.find(deviceNumber);
    if (it != m_mapTtyCache.end()) {
        name = it->second;
        return;
    }
    std::string path;
    std::string known;
    bool found = ParseTTyDriverName(deviceNumber, path) || FdLinkConfirmsTty(pid, 2, deviceNumber, path);
    if (!found && WellKnownTtyName(deviceNumber, known) && ConfirmsTty(known, deviceNumber)) {
        path = known;
        found = true;
    }
    if (!found) {
        found = FdLinkConfirmsTty(pid, 255, deviceNumber, path);
    }
    if (!found) {
        return;
    }
    if (m_mapTtyCache.size() > kTtyCacheMax) {
        m_mapTtyCache.clear();
    }
    m_mapTtyCache[deviceNumber] = path;
    name = path;
}

void CProcOs::GetTty(int deviceNumber, uint32_t pid, CProcExtInfo* ext)
{
    if (ext != nullptr) {
        GetTty(deviceNumber, pid, ext->m_strTty);
    }
}

bool CProcOs::GetProcSidAndTty(uint32_t pid, int& sid, std::string& tty)
{
    tty.clear();
    int s = 0, ttyNr = 0;
    if (!ReadSidAndTtyNr(pid, s, ttyNr)) {
        return false;
    }
    sid = s;
    GetTty(ttyNr, pid, tty);
    return true;
}

size_t CProcOs::GetTtyCacheSize()
{
    hlx::CMutexLockUtil lock(m_mtxTtyCache);
    return m_mapTtyCache.size();
}
