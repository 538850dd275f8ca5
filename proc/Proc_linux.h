#pragma once
// CProcOs: everything the library reads about a live process from /proc.
// Static functions only. Readers never throw; they answer false (or 0) and
// leave their outputs as each one documents. The only mutable state is the
// user/group name cache and the terminal name cache, each under its own lock.
#include <sys/utsname.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "host/HlxLock.h"
#include "proc/ProcInfo.h"

// One line of /proc/tty/drivers: a device name prefix and the minors it covers.
struct tty_info {
    std::string name;
    uint16_t major = 0;
    uint32_t minorFirst = 0;
    uint32_t minorLast = 0;
};

class CProcOs {
public:
    CProcOs() = delete;

    // While one lives, this thread reads pid's stat, status and cgroup files
    // once and serves later reads from that text, and takes the command name
    // from stat: the steps of one pass over a process share their reads. A
    // scope for another pid inside it replaces it until that one ends.
    class CReadOnce {
    public:
        // What a scope read, kept for a later scope of the same process: the
        // scan's texts carried into the pass that enriches its records.
        struct Texts {
            enum { kLeaves = 3 };
            std::string text[kLeaves];
            bool filled[kLeaves] = {};
            bool wholeLines[kLeaves] = {};
            uint64_t startTicks = 0;  // of the process they were read from, when known
            bool noArgs = false;      // cmdline gave no byte: a kernel thread or a zombie
        };
        // With seed, the scope starts from those texts instead of the files.
        explicit CReadOnce(uint32_t pid, const Texts* seed = nullptr);
        ~CReadOnce();
        CReadOnce(const CReadOnce&) = delete;
        CReadOnce& operator=(const CReadOnce&) = delete;
        // The texts read so far in this scope (those that were read whole).
        void Keep(Texts& out) const;

    private:
        uint32_t m_nOuterPid;
        bool m_bActive;
    };

    // ---- boot clock and set-up
    // Boot time, clock rate and the terminal driver list; always true.
    static bool Init();
    // Seconds since the epoch of a start time in clock ticks since boot.
    static uint64_t GetStartTime(uint64_t ticks);
    // Start of a process from its stat file: ticks when raw, else epoch seconds; 0 on failure.
    static uint64_t GetProcStartTime(uint32_t pid, bool raw);
    // Kernel 3.8 or later on a 64-bit machine.
    static bool IsSysSupportDocker();

    // ---- whole processes
    // Reads item.m_nPid; a non-zero item.m_nPPid is kept.
    static bool GetProc(CProcItem& item);
    // Appends up to maxCount processes (the list is not cleared). Sleeps 250 ms
    // after every 64 /proc entries so a full scan does not hog a core.
    static void GetProcList(std::list<CProcItem>& list, int maxCount, bool withCmdLine, bool ignored);
    // The same, keeping in kept what was read of each listed process, by pid.
    static void GetProcList(std::list<CProcItem>& list, int maxCount, bool withCmdLine, bool ignored,
                            std::map<uint32_t, CReadOnce::Texts>* kept);
    // Working directory, session, terminal, real and effective ids.
    static bool GetProcExtInfo(uint32_t pid, std::string& ignored, CProcExtInfo* ext);
    // Names of the ids in ext and its file mode text. Always true.
    static bool GetProcStrInfo(CProcExtInfo* ext, CProcStrInfo& str);

    // ---- single fields
    static bool GetProcPath(uint32_t pid, std::string& path);
    static bool GetProcCwd(uint32_t pid, std::string& cwd);
    static bool GetProcComm(uint32_t pid, std::string& comm);
    // Arguments joined by spaces.
    static bool GetCmdLine(uint32_t pid, std::string& cmdline, bool ignored);
    // Arguments joined by spaces (empty arguments dropped) and "start,end,..."
    // inclusive positions of each argument in that text.
    static bool GetCmdAndIndex(uint32_t pid, std::string& cmdline, std::string& index);
    static bool GetCgroup(uint32_t pid, std::string& text);
    static bool GetMountInfo(uint32_t pid, std::string& text);
    // The whole maps file; false (and a log line) at 2 MiB or more.
    static bool GetProcMaps(uint32_t pid, std::string& text);
    // The inode number of /proc/<pid>/ns/<nsName>, e.g. "4026531992".
    static bool GetNsId(uint32_t pid, const std::string& nsName, std::string& id);
    static bool GetProcSid(uint32_t pid, int& sid);
    static bool GetProcStartTimeAndPpid(const char* statPath, uint64_t& startTicks, uint32_t& ppid);
    static bool GetProcIds(uint32_t pid, int& uid, int& euid, int& gid, int& egid);
    // Name of the real user.
    static bool GetProcUser(uint32_t pid, std::string& user);
    // For a regular file sets the file uid, gid and mode of ext. 0, or the errno of stat().
    static int GetFileStat(std::string& path, CProcExtInfo* ext);

    // ---- terminals
    static void LoadTTyDriver();
    static bool ParseTTyDriverName(int deviceNumber, std::string& path);
    // Device path of a tty_nr; out is untouched when none is confirmed.
    static void GetTty(int deviceNumber, uint32_t pid, std::string& name);
    static void GetTty(int deviceNumber, uint32_t pid, CProcExtInfo* ext);
    static bool GetProcSidAndTty(uint32_t pid, int& sid, std::string& tty);

    // ---- helpers shared with the readers above
    // Text after the last "/"; the whole text without one.
    static std::string FileNameOf(const std::string& path);
    // "rwxr-xr-x", with a leading "s" for set-user-id.
    static std::string PermText(uint32_t mode);
    static bool UserName(int uid, std::string& name);
    static bool GroupName(int gid, std::string& name);

    // At most 8191 bytes; NULs become spaces, one trailing space is cut. With
    // wholeLines, a longer text ends at its last complete line.
    static bool ReadSmallFile(const std::string& path, std::string& text, bool wholeLines = false);
    static bool ReadLink(const std::string& path, std::string& target);
    // The text parsers behind the readers, usable on bytes from anywhere.
    static void ParseCmdAndIndex(const char* bytes, size_t len, std::string& cmdline, std::string& index);
    // Where the fields after the command name begin in a stat line (the
    // character after ") " of the LAST ")"), or nullptr.
    static const char* StatFieldsAfterComm(const char* line, size_t len);
    // "Uid:\t" and then "Gid:\t" lines of a status text; true when both were found.
    static bool ParseStatusIds(const char* text, int& uid, int& euid, int& gid, int& egid);
    static bool ParseTTyDriverLine(const std::string& line, tty_info& info);
    // Candidate path of a device number from the table of well-known majors
    // (not checked against /dev).
    static bool WellKnownTtyName(int deviceNumber, std::string& path);
    static bool KernelSupportsDocker(const char* release, const char* machine);
    // Kernel encoding of tty_nr.
    static uint32_t TtyMajor(int deviceNumber);
    static uint32_t TtyMinor(int deviceNumber);
    static size_t GetTtyCacheSize();

    // ---- test seam
    // Every reader here starts from root instead of "/proc" (which it is
    // unless this was called): tests and fuzz drivers lay out stat, status,
    // cgroup texts and links in a directory of their own, without root or
    // bind mounts. Not for agents. Call it while no reader runs; false (and
    // the root unchanged) for an empty root or one of 128 bytes or more.
    static bool SetProcRootForTest(const std::string& root);

    // ---- process-wide state
    static std::atomic<uint64_t> m_ulBootTime;   // seconds since the epoch
    static std::atomic<uint64_t> m_ulClockRate;  // ticks per second
    static struct utsname m_utsbuf;
    static std::list<tty_info> m_listTtyDriver;

private:
    struct NameEntry {
        std::string name;
        uint64_t expiry = 0;
        bool found = false;
    };
    static bool CachedName(bool user, int id, std::string& name);

    static hlx::CMutexUtil m_mtxNameCache;
    static std::map<int32_t, NameEntry> m_mapUserCache;
    static std::map<int32_t, NameEntry> m_mapGroupCache;
    static uint64_t m_ulNextNamePurge;

    static hlx::CMutexUtil m_mtxTtyCache;
    static std::map<int32_t, std::string> m_mapTtyCache;

    static hlx::CMutexUtil m_mtxUts;
    static std::atomic<int> m_nReadCgroup;  // -1 until the first GetProc
};
