/*
 * Answers questions about processes by reading /proc, and holds the pointer through which the
 * library finds the utility that does so. Lookups by name walk the numeric entries with ForEachPid
 * and test each process by its executable link or its comm file. Processes can vanish during a
 * walk, so an entry that cannot be read is skipped and does not end the search. The installed
 * utility is one atomic pointer, which can be switched between the default object, a replacement
 * and null.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/HlxProcessUtil.h"
#include "host/HlxUtil.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace {

bool ParsePid(const char* name, uint32_t& pid)
{
    // Demanding a leading digit from 1 to 9 rejects what strtoul would accept: blanks, signs and
    // an empty string. "self" fails here, "12a" at the end check below, and "4294967296" at the
    // range check.
    if (name == nullptr || *name < '1' || *name > '9') {
        return false;
    }
    char* end = nullptr;
    unsigned long v = strtoul(name, &end, 10);
    if (end == nullptr || *end != '\0' || v > UINT32_MAX) {
        return false;
    }
    pid = static_cast<uint32_t>(v);
    return true;
}

// The kernel adds this suffix to the exe link once the program file has been unlinked.
const std::string kDeleted = " (deleted)";

std::string ReadExeLink(uint32_t pid)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    if (n <= 0) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(n));
}

// Walks the numeric entries of /proc. errorCode is 0 when the whole list was read.
template <class Fn>
bool ForEachPid(Fn fn, int& errorCode)
{
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        errorCode = errno != 0 ? errno : -1;
        return false;
    }
    errorCode = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each round because fn may have left a value in it.
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                errorCode = errno;
            }
            break;
        }
        uint32_t pid = 0;
        if (ParsePid(e->d_name, pid)) {
            fn(pid);
        }
    }
    closedir(d);
    // True means that the directory could be opened. A walk that broke off midway shows only in
    // errorCode.
    return true;
}

// Our /proc reader. It scans synchronously, so the wait bounds of the lookups
// have nothing to bound.
// The first line of a comm file, as CFileUtil::ReadLine gives it, without
// stdio's buffer and fstat: a walk by name reads one for every process.
// The kernel keeps a command name far below the buffer.
bool ReadCommLine(const std::string& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[256];
    ssize_t n;
    do {
        // A signal can interrupt the read before any data arrives, in which case it is repeated.
        n = read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) {
        return false;
    }
    size_t len = static_cast<size_t>(n);
    // The line ends at the first newline or NUL, whichever comes first: the five bytes of "bash\n"
    // give "bash". An empty file gives an empty string and still counts as success.
    if (const void* nl = memchr(buf, '\n', len)) {
        len = static_cast<size_t>(static_cast<const char*>(nl) - buf);
    }
    if (const void* nul = memchr(buf, '\0', len)) {
        len = static_cast<size_t>(static_cast<const char*>(nul) - buf);
    }
    out.assign(buf, len);
    return true;
}

class CProcProcessUtil : public hlx::IProcessUtil {
public:
    long GetClockTicks() override
    {
        long v = sysconf(_SC_CLK_TCK);
        // sysconf answers -1 on failure, which callers see as 0, so they must check before
        // dividing by it.
        return v > 0 ? v : 0;
    }

    uint32_t GetCurrentPid() override { return static_cast<uint32_t>(getpid()); }

    std::string GetProcessPath(uint32_t pid, bool resolveLink, bool stripDeleted) override
    {
        // Without resolveLink the path of the link itself is returned, whether or not the process
        // exists.
        std::string path = resolveLink ? ReadExeLink(pid) : "/proc/" + std::to_string(pid) + "/exe";
        if (stripDeleted && hlx::CStringUtil::stringEndWith(path, kDeleted)) {
            // "/usr/bin/foo (deleted)" has 22 characters and the suffix 10, which leaves the 12 of
            // "/usr/bin/foo".
            path.resize(path.size() - kDeleted.size());
        }
        return path;
    }

    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override
    {
        const std::string dir = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            return false;
        }
        // Cleared only once the directory is open, so a failed call leaves the caller's list
        // untouched.
        tids.clear();
        while (struct dirent* e = readdir(d)) {
            uint32_t tid = 0;
            if (ParsePid(e->d_name, tid)) {
                tids.push_back(tid);
            }
        }
        closedir(d);
        return true;
    }

    std::string GetProcessCmdLine(uint32_t pid) override
    {
        std::string raw;
        if (!hlx::CFileUtil::ReadFullFile("/proc/" + std::to_string(pid) + "/cmdline", raw, 0)) {
            return std::string();
        }
        // Arguments are separated and ended by NUL. Trailing ones go first, or they would turn
        // into spaces below: "ls\0-l\0" becomes "ls -l".
        while (!raw.empty() && raw.back() == '\0') {
            raw.pop_back();
        }
        for (char& c : raw) {
            if (c == '\0') {
                c = ' ';
            }
        }
        return raw;
    }

    // Only reports the setting. Neither lookup below consults it, so the caller has to choose
    // between them.
    bool IsCommNameMode() override { return m_bCommMode.load(); }

    bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int /*maxWaitMs*/,
                       int /*flags*/) override
    {
        pids.clear();
        if (name.empty()) {
            return false;
        }
        int err = 0;
        return ForEachPid(
            [&](uint32_t pid) {
                std::string exe = GetProcessPath(pid, true, true);
                size_t slash = exe.rfind('/');
                // Compares the whole file name after the last slash, so "sh" does not find
                // "/bin/bash". A process whose link cannot be read yields an empty path and is
                // passed over.
                if (!exe.empty() && exe.substr(slash == std::string::npos ? 0 : slash + 1) == name) {
                    pids.push_back(pid);
                }
            },
            err);
    }

    bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int exact,
                           int /*maxWaitMs*/, int* errorCode) override
    {
        pids.clear();
        int err = 0;
        bool ok = ForEachPid(
            [&](uint32_t pid) {
                std::string comm;
                if (!ReadCommLine("/proc/" + std::to_string(pid) + "/comm", comm)) {
                    return;  // gone meanwhile: not part of the list any more
                }
                // A nonzero exact demands the whole name. With 0, "ngin" also finds "nginx".
                if (exact != 0 ? comm == prefix : hlx::CStringUtil::stringStartWith(comm, prefix)) {
                    pids.push_back(pid);
                }
            },
            err);
        if (errorCode != nullptr) {
            *errorCode = err;
        }
        return ok;
    }

    std::atomic<bool> m_bCommMode{true};
};

CProcProcessUtil& DefaultUtil()
{
    static CProcProcessUtil* u = new CProcProcessUtil();
    return *u;
}

// Not an owning pointer: replacing it deletes nothing, so a utility passed to SetProcessUtil must
// outlive its use.
std::atomic<hlx::IProcessUtil*> g_pUtil{nullptr};

}  // namespace

namespace hlx {

IProcessUtil* GetProcessUtil()
{
    return g_pUtil.load();
}

}  // namespace hlx

namespace standin {

void SetProcessUtil(hlx::IProcessUtil* util)
{
    g_pUtil.store(util);
}

hlx::IProcessUtil* DefaultProcessUtil()
{
    return &DefaultUtil();
}

void SetCommNameMode(bool commMode)
{
    // Acts on the default utility even while a replacement is installed.
    DefaultUtil().m_bCommMode.store(commMode);
}

namespace detail {
void ProcessUtilInstalled(bool installed)
{
    // Overrides whatever SetProcessUtil had set. The default object is never destroyed, so a
    // pointer fetched before the removal stays valid.
    g_pUtil.store(installed ? &DefaultUtil() : nullptr);
}
}  // namespace detail

}  // namespace standin
