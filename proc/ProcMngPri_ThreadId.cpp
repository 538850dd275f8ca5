// The thread-id cache: thread id to process and its start time.
#include "proc/ProcMngPri.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/HlxLog.h"
#include "host/HlxProcessUtil.h"
#include "proc/Proc_linux.h"
#include "proc/Proc_linux_Read.h"

namespace {

// Thread-id cache bound.
constexpr size_t kTidCacheLimit = 50000;

// Whether pid's status says it has exactly one thread. Inside the snapshot's
// read-once scope the status text is already in memory, so most processes
// need no listing of their task directory.
bool SingleThreaded(uint32_t pid)
{
    char buf[procos::kSmallBuf];
    ssize_t n = procos::ReadBounded(procos::ProcPath(pid, "status").c_str(), buf, sizeof(buf));
    if (n <= 0) {
        return false;
    }
    const char* at = strstr(buf, "\nThreads:\t");
    return at != nullptr && strncmp(at + 10, "1\n", 2) == 0;
}

}  // namespace

// ---------------------------------------------------------------- thread-id cache

void CProcMngPri::SetWallClockForTest(std::function<time_t()> clock)
{
    m_fnWallClock = std::move(clock);
}

time_t CProcMngPri::WallNow()
{
    return m_fnWallClock ? m_fnWallClock() : time(nullptr);
}

void CProcMngPri::AddTidCache(uint32_t tid, uint32_t tgid, uint64_t start)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    time_t now = WallNow();
    auto it = m_mapTid.find(tid);
    if (it != m_mapTid.end()) {
        it->second.m_nTgid = tgid;
        it->second.m_ulStartTime = start;
        it->second.m_tLastAccess = now;
        return;
    }
    if (m_mapTid.size() >= kTidCacheLimit) {
        HLX_LOG(hlx::HLX_LOG_INFO, "on clear tid cache...");
        // Sorting once and dropping 30 % keeps the eviction rare.
        std::vector<std::pair<time_t, uint32_t>> byAccess;
        byAccess.reserve(m_mapTid.size());
        for (const auto& entry : m_mapTid) {
            byAccess.emplace_back(entry.second.m_tLastAccess, entry.first);
        }
        std::sort(byAccess.begin(), byAccess.end());
        size_t drop = static_cast<size_t>(static_cast<double>(byAccess.size()) * 0.3);
        for (size_t i = 0; i < drop; ++i) {
            m_mapTid.erase(byAccess[i].second);
        }
    }
    stTidNode node;
    node.m_nTgid = tgid;
    node.m_ulStartTime = start;
    node.m_tLastAccess = now;
    m_mapTid[tid] = node;
}

bool CProcMngPri::GetTgidByTid(uint32_t tid, uint32_t& tgid, uint64_t& start)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    auto it = m_mapTid.find(tid);
    if (it == m_mapTid.end()) {
        return false;
    }
    tgid = it->second.m_nTgid;
    start = it->second.m_ulStartTime;
    it->second.m_tLastAccess = WallNow();
    return true;
}

void CProcMngPri::DelTgidByTid(uint32_t tid)
{
    hlx::CMutexLockUtil lock(m_mtxTid);
    m_mapTid.erase(tid);
}

void CProcMngPri::ClearTidCache()
{
    HLX_LOG(hlx::HLX_LOG_INFO, "on clear tid cache.");
    hlx::CMutexLockUtil lock(m_mtxTid);
    m_mapTid.clear();
}

void CProcMngPri::InitProcTid(uint32_t pid)
{
    hlx::IProcessUtil* util = hlx::GetProcessUtil();
    if (util == nullptr) {
        return;
    }
    std::vector<uint64_t> tids;
    if (SingleThreaded(pid)) {
        tids.push_back(pid);  // the only thread of a process is its leader
    } else {
        util->GetThreadIds(pid, tids);
    }
    uint64_t start = CProcOs::GetProcStartTime(pid, true) * 10000ull;
    for (uint64_t tid : tids) {
        AddTidCache(static_cast<uint32_t>(tid), pid, start);
    }
}
