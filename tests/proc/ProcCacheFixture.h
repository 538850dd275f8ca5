#pragma once
// One fixture for the process cache: a fresh manager per test, a tick clock the
// test drives, exec/fork helpers, and the reference-count invariant checked
// after every scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"
#include "proc/Proc_linux.h"

namespace proctest {

constexpr uint64_t kStartTick = 10000000;
constexpr uint64_t kRetentionMs = 300000;
constexpr uint64_t kReapIntervalMs = 1000;
// Above the kernel's largest pid_max: never in /proc, never a real record.
constexpr uint32_t kNoSuchPid = 4194303;
// Pids for records made from exec records only: above this machine's pid_max,
// so a /proc check finds them gone.
constexpr uint32_t kFakePidBase = 4000000;

struct ExecSpec {
    uint32_t pid;
    uint32_t ppid;
    std::string cmdline;
    std::string path = "/usr/bin/prog";
    uint64_t stamp = 0;
    int32_t uid = 1000;
};

// Records every callback; EventCallBack keeps a reference when keep is set.
class RecordingHandler : public IProcEvent {
public:
    bool EventCallBack(CProcInfo*& proc) override
    {
        reported.push_back(proc->m_nPid);
        if (keep) {
            kept.push_back(proc);
        }
        return keep;
    }
    bool ProcExitEventCallBack(uint32_t pid) override
    {
        exits.push_back(pid);
        aliveAtExit.push_back(g_nProcInfoNum);
        return true;
    }
    // Returns the references EventCallBack kept.
    void ReturnKept(CProcMng* mng)
    {
        for (CProcInfo* p : kept) {
            mng->PutProcInfo(p);
        }
        kept.clear();
    }
    int ExitsOf(uint32_t pid) const
    {
        int n = 0;
        for (uint32_t p : exits) {
            n += p == pid ? 1 : 0;
        }
        return n;
    }
    int ReportsOf(uint32_t pid) const
    {
        int n = 0;
        for (uint32_t p : reported) {
            n += p == pid ? 1 : 0;
        }
        return n;
    }

    bool keep = false;
    std::vector<uint32_t> reported;
    std::vector<CProcInfo*> kept;
    std::vector<uint32_t> exits;
    std::vector<int32_t> aliveAtExit;
};

class ProcCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::SetSleepScalePercent(0);
        standin::SetTickClock(kStartTick);
        m_nBaseline = g_nProcInfoNum;
        ASSERT_TRUE(CProcMng::Init());
        m_pMng = CProcMng::m_pPriv;
        m_pPri = static_cast<CProcMngPri*>(m_pMng);
    }

    void TearDown() override
    {
        for (RecordingHandler* h : m_vecHandlers) {
            h->ReturnKept(m_pMng);
        }
        ExpectEveryRecordDestroyed();
        for (RecordingHandler* h : m_vecHandlers) {
            m_pMng->UnRegisterEventHndl(h);
            delete h;
        }
        m_vecHandlers.clear();
        CProcMng::UnInit();
        standin::SetTickClock(kStartTick);
    }

    // The invariant of the records: once the test has returned every
    // reference it took, exiting and reaping every record of the table
    // destroys every record, parents and services included.
    void ExpectEveryRecordDestroyed()
    {
        std::vector<uint32_t> pids;
        m_pPri->GetTablePids(pids);
        for (uint32_t pid : pids) {
            m_pMng->DelProcInfo(pid);
        }
        ReapNow();
        pids.clear();
        m_pPri->GetTablePids(pids);
        EXPECT_TRUE(pids.empty()) << pids.size() << " records left in the table";
        EXPECT_EQ(g_nProcInfoNum, m_nBaseline) << "records outlived the table: a reference leaked";
    }

    // Passes the retention time and runs one reaping pass.
    void ReapNow()
    {
        standin::AdvanceTickClock(kRetentionMs + kReapIntervalMs);
        TriggerReap();
    }

    // Every create operation reaps first; one for a pid that cannot exist
    // changes nothing else.
    void TriggerReap()
    {
        CProcInfo* none = nullptr;
        EXPECT_FALSE(m_pMng->CreateProc(kNoSuchPid, 0, none, false));
    }

    static stSimpleExecInfo MakeExec(const ExecSpec& s)
    {
        stSimpleExecInfo e;
        e.m_nPid = s.pid;
        e.m_nPPid = s.ppid;
        e.m_strCmdLine = s.cmdline;
        e.m_strPath = s.path;
        e.m_strName = s.path.substr(s.path.rfind('/') + 1);
        e.m_strComm = e.m_strName.substr(0, 15);
        e.m_ulTimeStamp = s.stamp;
        e.m_nUid = s.uid;
        e.m_nEuid = s.uid;
        e.m_nGid = 100;
        e.m_nEgid = 100;
        e.m_nSid = static_cast<int32_t>(s.pid);
        e.m_strCwd = "/";
        return e;
    }

    // An exec event without start times; returns the handed-out reference.
    CProcInfo* Exec(const ExecSpec& s)
    {
        CProcInfo* out = nullptr;
        EXPECT_TRUE(m_pMng->CreateProc(s.pid, MakeExec(s), out));
        return out;
    }

    // An exec event whose reference the test does not keep.
    void ExecAndPut(const ExecSpec& s) { m_pMng->PutProcInfo(Exec(s)); }

    // Looks a pid up and returns the reference (null when absent).
    CProcInfo* Find(uint32_t pid)
    {
        CProcInfo* out = nullptr;
        return m_pMng->FindProcInfo(pid, out, false) ? out : nullptr;
    }

    // The record the table maps pid to, without keeping a reference and
    // without marking it used.
    CProcInfo* Peek(uint32_t pid)
    {
        CProcInfo* p = m_pPri->PeekProcInfo(pid);
        m_pMng->PutProcInfo(p);
        return p;
    }

    // Whether the table holds pid, without touching its LRU position.
    bool InTable(uint32_t pid)
    {
        std::vector<uint32_t> pids;
        m_pPri->GetTablePids(pids);
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }

    size_t TableSize()
    {
        std::vector<uint32_t> pids;
        m_pPri->GetTablePids(pids);
        return pids.size();
    }

    RecordingHandler* AddHandler(bool keep)
    {
        RecordingHandler* h = new RecordingHandler();
        h->keep = keep;
        m_vecHandlers.push_back(h);
        m_pMng->RegisterEventHndl(h);
        return h;
    }

    CProcMng* m_pMng = nullptr;
    CProcMngPri* m_pPri = nullptr;
    int32_t m_nBaseline = 0;
    std::vector<RecordingHandler*> m_vecHandlers;
};

}  // namespace proctest
