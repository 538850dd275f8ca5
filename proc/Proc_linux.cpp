// CProcOs: the bounded reads of /proc and their read-once scopes, and the
// helpers the readers share (links, parsers, user and group names).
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
#include "proc/Proc_linux_Read.h"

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

using procos::CommFromStat;
using procos::kSmallBuf;
using procos::kStatBuf;
using procos::ProcPath;
using procos::ReadBounded;

namespace {

constexpr size_t kLinkBuf = 4096;      // links: at most 4095 bytes
constexpr uint64_t kNameTtlMs = 60000;
constexpr size_t kNameCacheMax = 1024;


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

// Files of a process the kernel writes whole into the first read that has
// room (one record: stat, status, cgroup and comm are single-record seq
// files, cmdline copies all it is asked for), as regular files are: a short
// read is their end, and asking again only costs a system call per file.
// Multi-record seq files (mountinfo) come a page per read and are not here.
bool WholeInOneRead(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* leaf = slash != nullptr ? slash + 1 : path;
    return strcmp(leaf, "stat") == 0 || strcmp(leaf, "status") == 0 || strcmp(leaf, "cgroup") == 0 ||
           strcmp(leaf, "cmdline") == 0 || strcmp(leaf, "comm") == 0;
}

// Reads until cap - 1 bytes or the end of the file, NUL-terminated; the byte
// count or -1. A multi-record seq_file text (mountinfo) comes a page per
// read, so one read is not the whole text. With wholeLines, a text the bound
// cut ends at its last complete line.
ssize_t ReadFileBounded(const char* path, char* buf, size_t cap, bool wholeLines = false)
{
    CFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    const bool oneRead = WholeInOneRead(path);
    size_t total = 0;
    bool eof = false;
    while (total < cap - 1) {
        const size_t want = cap - 1 - total;
        ssize_t n = ReadOnce(fd.get(), buf + total, want);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        total += static_cast<size_t>(n);
        if (oneRead && static_cast<size_t>(n) < want) {
            eof = true;
            break;
        }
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

// The root every reader starts from: "/proc" unless a test set another.
char g_procRoot[procos::kProcRootMax] = "/proc";
std::atomic<size_t> g_procRootLen{5};

// "<root>/<pid>/" into out (room for kProcRootMax + 12 bytes); its length.
size_t PutProcPrefix(char* out, uint32_t pid)
{
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    size_t len = g_procRootLen.load(std::memory_order_acquire);
    memcpy(out, g_procRoot, len);
    out[len++] = '/';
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
    char prefix[procos::kProcRootMax + 16] = {};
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

namespace procos {

// A reader of the scope's pid gets the kept text: all of it, or for a smaller
// bound its first bytes, as a read of its own would give. A whole-lines read
// with another bound, or a read that asks otherwise than the one kept, goes to
// the file.
ssize_t ReadBounded(const char* path, char* buf, size_t cap, bool wholeLines)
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
    // every read of the event path; the leaf keeps that bound under any root.
    char path[kProcRootMax + 64];
    const size_t len = PutProcPrefix(path, pid);
    const size_t underProc = len - g_procRootLen.load(std::memory_order_relaxed) + 5;
    const size_t leafLen = strnlen(leaf, 64 - 1 - underProc);
    memcpy(path + len, leaf, leafLen);
    return std::string(path, len + leafLen);
}

std::string ProcFile(const char* name)
{
    const size_t len = g_procRootLen.load(std::memory_order_acquire);
    std::string path(g_procRoot, len);
    path += '/';
    path += name;
    return path;
}

std::string ProcRoot()
{
    return std::string(g_procRoot, g_procRootLen.load(std::memory_order_acquire));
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

}  // namespace procos


// ---------------------------------------------------------------- helpers

bool CProcOs::ReadSmallFile(const std::string& path, std::string& text, bool wholeLines)
{
    char buf[kSmallBuf];
    ssize_t n = ReadBounded(path.c_str(), buf, sizeof(buf), wholeLines);
    if (n < 0) {
        return false;
    }
    // Most small files (cgroup, comm) hold no NUL at all.
    char* const end = buf + n;
    for (char* p = buf; (p = static_cast<char*>(memchr(p, '\0', static_cast<size_t>(end - p)))) != nullptr;) {
        *p++ = ' ';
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

namespace {

// The real and effective ids after key ("Uid:\t") at or after text: where
// the key stands, or nullptr.
const char* IdPairAfter(const char* text, const char* key, int& real, int& effective)
{
    const char* at = strstr(text, key);
    if (at == nullptr || sscanf(at + strlen(key), "%d %d", &real, &effective) != 2) {
        return nullptr;
    }
    return at;
}

}  // namespace

bool CProcOs::ParseStatusIds(const char* text, int& uid, int& euid, int& gid, int& egid)
{
    int ru = 0, eu = 0, rg = 0, eg = 0;
    const char* u = IdPairAfter(text, "Uid:\t", ru, eu);
    if (u == nullptr || IdPairAfter(u, "Gid:\t", rg, eg) == nullptr) {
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

// ---------------------------------------------------------------- read-once scopes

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

bool CProcOs::SetProcRootForTest(const std::string& root)
{
    size_t len = root.size();
    while (len > 1 && root[len - 1] == '/') {
        --len;
    }
    if (len == 0 || len >= procos::kProcRootMax || root.find('\0') < len) {
        return false;
    }
    memcpy(g_procRoot, root.data(), len);
    g_procRoot[len] = '\0';
    g_procRootLen.store(len, std::memory_order_release);
    return true;
}
