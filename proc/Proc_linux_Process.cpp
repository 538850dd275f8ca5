// CProcOs: single fields of a process, the boot clock and whole processes
// (one, a /proc scan, the extended information).
#include "proc/Proc_linux.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxTickClock.h"
#include "host/HlxUtil.h"
#include "proc/Proc_linux_Read.h"

using procos::kSmallBuf;
using procos::kStatBuf;
using procos::ReadBounded;
using procos::ProcFile;
using procos::ProcPath;
using procos::ProcRoot;
using procos::ReadStatFields;
using procos::ReadSidAndTtyNr;

namespace {

// The Uid and Gid lines stand near the top of a status text, so the cut at this bound leaves them
// in. Inside a read-once scope the bound just takes the first bytes of the kept text.
constexpr size_t kIdsStatusBuf = 2048; // GetProcIds: at most 2047 bytes
// 2 MiB. GetProcMaps refuses a text of exactly this size too, not only a longer one.
constexpr uint64_t kMapsLimit = 2097152;

// The white space of the "C" locale: the blank and the codes 9 to 13. Written out so that the
// thread's locale has no say and a negative char is simply no space.
bool IsScanfSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Past what one scanf integer conversion would take at p (blanks, an optional
// sign, at least one digit), or nullptr where it would fail.
const char* SkipScanfNumber(const char* p)
{
    // No length is passed: each loop here ends at the NUL at the latest, so p must point into a
    // terminated text, as ReadBounded leaves it. From " -1 34" the answer points at " 34".
    while (IsScanfSpace(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    // A sign alone, or the end of the text, is no number; the caller then gives up on the whole
    // line.
    if (*p < '0' || *p > '9') {
        return nullptr;
    }
    do {
        ++p;
    } while (*p >= '0' && *p <= '9');
    return p;
}

}  // namespace

// ---------------------------------------------------------------- single fields

bool CProcOs::GetProcPath(uint32_t pid, std::string& path)
{
    // On failure path keeps what the caller had in it, since ReadLink assigns only on success.
    // Kernel threads have no exe target and end up here.
    return ReadLink(ProcPath(pid, "exe"), path);
}

bool CProcOs::GetProcCwd(uint32_t pid, std::string& cwd)
{
    // Cleared first, so a failed read cannot leave an older directory behind.
    cwd.clear();
    return ReadLink(ProcPath(pid, "cwd"), cwd);
}

bool CProcOs::GetCmdLine(uint32_t pid, std::string& cmdline, bool /*ignored*/)
{
    cmdline.clear();
    // Each NUL becomes a space here, so empty arguments stay visible as extra spaces: "a\0\0b\0"
    // gives "a  b", where GetCmdAndIndex gives "a b".
    return ReadSmallFile(ProcPath(pid, "cmdline"), cmdline);
}

namespace {

// GetCmdAndIndex, answering the bytes read (-1 when unreadable).
ssize_t ReadCmdAndIndex(uint32_t pid, std::string& cmdline, std::string& index)
{
    cmdline.clear();
    index.clear();
    char buf[kSmallBuf];
    // cmdline is not among the files a read-once scope keeps, so every call opens it again.
    ssize_t n = ReadBounded(ProcPath(pid, "cmdline").c_str(), buf, sizeof(buf));
    if (n > 0) {
        // For the bytes "ls\0-l\0" this gives "ls -l" and the index "0,1,3,4": the first argument
        // spans 0 to 1, the second 3 to 4.
        CProcOs::ParseCmdAndIndex(buf, static_cast<size_t>(n), cmdline, index);
    }
    // 0 bytes: a kernel thread or a zombie; both outputs stay empty.
    return n;
}

}  // namespace

bool CProcOs::GetCmdAndIndex(uint32_t pid, std::string& cmdline, std::string& index)
{
    // Zero bytes count as success: a process without arguments is still a process. Only an
    // unreadable file is a failure.
    return ReadCmdAndIndex(pid, cmdline, index) >= 0;
}

bool CProcOs::GetCgroup(uint32_t pid, std::string& text)
{
    // Whole lines, so that a cut never leaves half a cgroup path. A scope serves its kept text
    // only to reads with the same wholeLines setting; one that asks otherwise goes back to the
    // file.
    return ReadSmallFile(ProcPath(pid, "cgroup"), text, true);
}

bool CProcOs::GetMountInfo(uint32_t pid, std::string& text)
{
    return ReadSmallFile(ProcPath(pid, "mountinfo"), text, true);
}

bool CProcOs::GetProcMaps(uint32_t pid, std::string& text)
{
    uint64_t size = kMapsLimit;
    // Read outside ReadBounded, whose callers work with small fixed buffers; a maps text can be
    // far longer.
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
    // With "[" present and "]" last, the length computed below cannot drop under zero; "[]" gives
    // an empty id.
    if (link.empty() || link.back() != ']' || open == std::string::npos) {
        return false;
    }
    // For "net:[4026531992]" open is 4 and the size 16, so 10 characters from position 5 are
    // taken.
    id = link.substr(open + 1, link.size() - open - 2);
    return true;
}

bool CProcOs::GetProcSid(uint32_t pid, int& sid)
{
    // Read into locals, because a scan that fails halfway may already have written the first
    // value; sid changes only on success.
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
    // With the path spelled as ProcPath spells it, a scope for that pid answers from its kept stat
    // text. p then stands on the state letter, field 3.
    const char* p = ReadStatFields(statPath, buf);
    if (p == nullptr || *p == '\0') {
        return false;
    }
    // Fields 3 to 22 are taken as sscanf("%*c %u %*d ... %llu") takes them
    // (blanks, a sign, digits), at a tenth of its cost on the exec path.
    ++p;  // the state
    // Field 4, the parent pid, is only marked here and converted at the end, so both outputs stay
    // untouched when a later field is missing.
    const char* parentAt = p;
    if ((p = SkipScanfNumber(p)) == nullptr) {
        return false;
    }
    // Skips the 17 numbers of fields 5 to 21, which leaves p just before field 22, the start time.
    for (int field = 5; field <= 21; ++field) {
        if ((p = SkipScanfNumber(p)) == nullptr) {
            return false;
        }
    }
    // Checked without moving p: strtoull must start there, and would answer 0 for a missing number
    // instead of failing.
    if (SkipScanfNumber(p) == nullptr) {
        return false;
    }
    // As %u and %llu store them: strtoul's value cut to unsigned, strtoull's.
    ppid = static_cast<unsigned>(strtoul(parentAt, nullptr, 10));
    startTicks = strtoull(p, nullptr, 10);
    return true;
}

bool CProcOs::GetProcIds(uint32_t pid, int& uid, int& euid, int& gid, int& egid)
{
    char buf[kIdsStatusBuf];
    if (ReadBounded(ProcPath(pid, "status").c_str(), buf, sizeof(buf)) < 0) {
        return false;
    }
    // An empty status text gets this far and fails here for want of a Uid line. The ids are
    // written only when both lines were found.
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
    // The 5 steps over "Uid:\t"; the first number after it is the real uid. A uid without a name
    // makes the whole call false.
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
    // Anything but a regular file still answers 0 and leaves ext as it was, so 0 alone does not
    // say the file fields were set.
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
    // btime follows the per-CPU and interrupt lines. Where those fill the bounded read, it is not
    // found, boot stays 0 and the uptime branch below takes over.
    if (ReadSmallFile(ProcFile("stat"), stat, true)) {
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
        if (ReadSmallFile(ProcFile("uptime"), text)) {
            // Per-thread "C" numbers: other threads keep their locale meanwhile.
            locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
            locale_t old = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
            if (sscanf(text.c_str(), "%lf ", &uptime) != 1) {
                uptime = 0;
            }
            if (c != static_cast<locale_t>(0)) {
                // The thread's former locale goes back in before c is freed; freeing a locale
                // still in use is undefined.
                uselocale(old);
                freelocale(c);
            }
        }
        // "nan", "-1" or "1e300" would make the conversion undefined and the
        // boot time nonsense: the boot lies between the epoch and now.
        if (!(uptime >= 0 && uptime <= static_cast<double>(now))) {
            uptime = 0;
        }
        // The fraction is dropped: now 1700000000 and uptime 350735.47 give 1699649265.
        boot = static_cast<uint64_t>(now) - static_cast<uint64_t>(uptime);
    }
    // Stored before the clock rate. GetStartTime takes a non-zero rate as the sign that Init has
    // run, so the boot time must be there by then.
    m_ulBootTime = boot;

    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    long rate = util != nullptr ? util->GetClockTicks() : 0;
    // The fallback keeps the rate above zero, which GetStartTime needs both as its divisor and as
    // its ready mark.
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
    // Loaded once, so the value tested is the value divided by.
    uint64_t rate = m_ulClockRate;
    if (rate == 0) {  // Init has not run: the start time is unknown
        return 0;
    }
    // Whole seconds: 12345 ticks at a rate of 100 add 123 to the boot time.
    return ticks / rate + m_ulBootTime;
}

uint64_t CProcOs::GetProcStartTime(uint32_t pid, bool raw)
{
    uint64_t ticks = 0;
    uint32_t ppid = 0;
    if (!GetProcStartTimeAndPpid(ProcPath(pid, "stat").c_str(), ticks, ppid)) {
        return 0;
    }
    // Raw ticks need no Init; epoch seconds are 0 until it has run.
    return raw ? ticks : GetStartTime(ticks);
}

bool CProcOs::IsSysSupportDocker()
{
    char release[sizeof(m_utsbuf.release)];
    char machine[sizeof(m_utsbuf.machine)];
    {
        hlx::CMutexLockUtil lock(m_mtxUts);
        // An empty release means not yet filled. It is emptied again on failure so that the next
        // call retries.
        if (m_utsbuf.release[0] == '\0' && uname(&m_utsbuf) != 0) {
            m_utsbuf.release[0] = '\0';
            return false;
        }
        // Copied out so that the parsing runs without the lock.
        memcpy(release, m_utsbuf.release, sizeof(release));
        memcpy(machine, m_utsbuf.machine, sizeof(machine));
    }
    release[sizeof(release) - 1] = '\0';
    machine[sizeof(machine) - 1] = '\0';
    // The version test is major * 256 + minor > 775: 3.8 gives 776 and passes, 3.7 gives 775 and
    // does not.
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
    // Either one will do: a kernel thread has a command name but no exe link. A false from here on
    // leaves item partly filled.
    if (!havePath && !haveComm) {
        return false;
    }
    item.m_strName = FileNameOf(item.m_strPath);
    int readCgroup = m_nReadCgroup.load();
    if (readCgroup < 0) {
        readCgroup = IsSysSupportDocker() ? 1 : 0;
        // Decided once for the whole program; a failed uname also settles it at 0, and cgroups are
        // then not read by GetProc.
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
    const std::string root = ProcRoot();
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        return;
    }
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    // Counted down to exactly 0, so a maxCount of 0 or less sets no practical limit.
    int remaining = maxCount;
    unsigned counted = 0;
    while (struct dirent* ent = readdir(dir)) {
        if (ent->d_name[0] == '.') {
            continue;
        }
        std::string dirPath = root + "/" + ent->d_name;
        bool isDir = ent->d_type == DT_DIR;
        // Some file systems do not report a type in readdir; stat decides for those.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = stat(dirPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        bool ok = false;
        int64_t pid = isDir ? hlx::CStringUtil::StringToInt(ent->d_name, &ok) : 0;
        // The range check comes before the cast to 32 bits, which would otherwise turn a larger
        // number into another pid.
        if (ok && pid > 0 && pid <= UINT32_MAX) {
            CProcItem item(static_cast<uint32_t>(pid), 0);
            // Lives for this one entry: the command name, the cgroup and the start time below
            // share one read of stat and one of cgroup.
            CReadOnce once(item.m_nPid);
            if (util != nullptr) {
                item.m_strPath = util->GetProcessPath(item.m_nPid, true, false);
            } else {
                GetProcPath(item.m_nPid, item.m_strPath);
            }
            GetProcComm(item.m_nPid, item.m_strComm);
            GetCgroup(item.m_nPid, item.m_strCgroup);
            // Only a read of 0 bytes sets it; an unreadable cmdline (-1) or a scan without command
            // lines does not.
            const bool noArgs = withCmdLine && ReadCmdAndIndex(item.m_nPid, item.m_strCmdLine, item.m_strCmdIndex) == 0;
            uint64_t ticks = 0;
            uint32_t ppid = 0;
            // A process that ended during the scan fails here and is left out, without using up
            // maxCount.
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
                    // Must run while once is alive and after the reads above, since it copies what
                    // the scope holds at this moment.
                    once.Keep(texts);
                    // Pids are reused; together with the start ticks the texts stay tied to one
                    // process.
                    texts.startTicks = ticks;
                    texts.noArgs = noArgs;
                }
                list.push_back(item);
                if (--remaining == 0) {
                    break;
                }
            }
        }
        // Counts every entry without a leading dot, process or not: 640 of them cost 10 pauses,
        // 2.5 seconds in all.
        if (++counted % 64 == 0) {
            hlx::CToolUtil::msleep(250);
        }
    }
    closedir(dir);
}

bool CProcOs::GetProcExtInfo(uint32_t pid, std::string& /*ignored*/, CProcExtInfo* ext)
{
    // The cwd link comes first, so a process whose link may not be read fails before anything else
    // is filled. Later failures leave the earlier fields set.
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
    // Appended, not assigned: str should come in with an empty mode text. The file type bits in
    // the mode do not matter, as PermText masks them off.
    str.m_strFileMode += PermText(ext->m_nFileMode);
    // The results of these lookups are ignored: a negative id or one without an entry leaves its
    // name as it came in.
    GroupName(ext->m_nEgid, str.m_strEGroup);
    UserName(ext->m_nEuid, str.m_strEUser);
    GroupName(ext->m_nGid, str.m_strGroup);
    UserName(ext->m_nUid, str.m_strUser);
    UserName(ext->m_nFileUid, str.m_strFileUser);
    GroupName(ext->m_nFileGid, str.m_strFileGroup);
    return true;
}
