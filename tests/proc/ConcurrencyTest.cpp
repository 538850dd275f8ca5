// Host threads at once: exec and fork events, lookups with chains, exits,
// snapshot refreshes, monitor polls, reaping by a moving tick clock and
// handlers that call back into the manager. Afterwards every reference must
// balance (the fixture's invariant), and the sanitizers must stay quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ProcCacheFixture.h"
#include "support/ChildProcess.h"

using proctest::ExecSpec;
using proctest::kFakePidBase;
using proctest::kNoSuchPid;
using proctest::ProcCacheTest;

namespace {

constexpr uint64_t kNs = 10000000;

// Keeps every record it is shown and looks the pid up again on exit.
class ReentrantHandler : public IProcEvent {
public:
    explicit ReentrantHandler(CProcMng* m) : mng(m) {}
    bool EventCallBack(CProcInfo*& proc) override
    {
        kept.push_back(proc);
        return true;
    }
    bool ProcExitEventCallBack(uint32_t pid) override
    {
        CProcInfo* p = nullptr;
        if (mng->FindProcInfo(pid, p, false)) {
            mng->PutProcInfo(p);
        }
        ++exits;
        return true;
    }
    CProcMng* mng;
    std::vector<CProcInfo*> kept;  // touched only on the refreshing thread
    std::atomic<int> exits{0};
};

TEST_F(ProcCacheTest, EventsRefreshesAndPollsAtOnce)
{
    ReentrantHandler handler(m_pMng);
    m_pMng->RegisterEventHndl(&handler);
    m_pMng->SetQueueSizeRatio(10);  // 614 records: evictions all along
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));

    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            const uint32_t base = kFakePidBase + t * 100;  // ranges overlap
            for (uint32_t i = 0; i < 3000; ++i) {
                uint32_t pid = base + i % 300;
                uint32_t ppid = base + (i % 300) / 3;
                uint64_t start = (pid + (i / 300)) * kNs;
                CProcInfo* p = nullptr;
                switch (i % 6) {
                case 0:
                    m_pMng->OnForkEventByStartTime(pid, ppid, start, 0, false);
                    break;
                case 1:
                    if (m_pMng->CreateProc(pid, start, 0, MakeExec({pid, ppid, "exec " + std::to_string(i)}), p)) {
                        m_pMng->ComputeCmdChain(p);
                        m_pMng->ComputeCmdChainString(p);
                        m_pMng->PutProcInfo(p);
                    }
                    break;
                case 2:
                    if (m_pMng->FindProcInfoByStartTime(pid, 0, p, i % 12 == 2)) {
                        CProcInfo* parent = m_pMng->GetParent(p);
                        m_pMng->CheckProcParent(p);
                        m_pMng->PutProcInfo(parent);
                        m_pMng->SwapProcInfo(p, nullptr);
                    }
                    break;
                case 3:
                    m_pMng->DelProcInfo(pid);
                    m_pMng->ReportExitEvent(pid);
                    break;
                case 4:
                    m_pMng->AddTidCache(pid * 10, pid, start);
                    m_pMng->OnForkEvent(pid, ppid, i, false);
                    break;
                case 5:
                    m_pMng->AddHighPrioProcPath("/p/" + std::to_string(i % 50));
                    if (i % 600 == 5) {
                        m_pMng->ClearProcRelationCache();
                    }
                    break;
                }
            }
        });
    }
    threads.emplace_back([this, &stop] {
        while (!stop) {
            std::vector<uint32_t> snap;
            m_pMng->UpdateProcSnap(true, false, false);
            m_pMng->GetProcSnap(snap);
        }
    });
    threads.emplace_back([this, &stop] {
        while (!stop) {
            m_pPri->GetMonitorInfo();
            std::map<std::string, std::string> info;
            m_pPri->GetExceptionInfo(info);
            standin::AdvanceTickClock(700);  // reaping passes come and go
            uint32_t tgid = 0;
            uint64_t start = 0;
            m_pMng->GetTgidByTid(kFakePidBase * 10, tgid, start);
            std::this_thread::yield();
        }
    });
    for (size_t i = 0; i < 4; ++i) {
        threads[i].join();
    }
    stop = true;
    threads[4].join();
    threads[5].join();

    for (CProcInfo* p : handler.kept) {
        m_pMng->PutProcInfo(p);
    }
    ExpectEveryRecordDestroyed();
    EXPECT_GT(handler.exits.load(), 0);
    m_pMng->UnRegisterEventHndl(&handler);
}

}  // namespace

namespace {

// Once armed, the first EventCallBack (it runs inside a refresh, under the
// main lock) holds on until the exit of kNoSuchPid is reported. The wait is
// bounded only so that a wrong implementation fails instead of hanging.
class LockHoldingHandler : public IProcEvent {
public:
    bool EventCallBack(CProcInfo*&) override
    {
        std::unique_lock<std::mutex> l(mtx);
        if (!armed || entered) {
            return false;
        }
        entered = true;
        cv.notify_all();
        exitWhileHeld = cv.wait_for(l, std::chrono::seconds(30), [this] { return exitSeen; });
        return false;
    }
    bool ProcExitEventCallBack(uint32_t pid) override
    {
        if (pid == kNoSuchPid) {
            std::lock_guard<std::mutex> l(mtx);
            exitSeen = true;
            cv.notify_all();
        }
        return true;
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool exitSeen = false;
    bool exitWhileHeld = false;
};

}  // namespace

// An exit report reaches the handlers while another thread holds the main
// lock (here a refresh inside a handler; in the agent the start-up snapshot's
// enrichment loop).
TEST_F(ProcCacheTest, ExitReportDoesNotWaitForTheMainLock)
{
    LockHoldingHandler h;
    m_pMng->RegisterEventHndl(&h);
    ASSERT_TRUE(m_pMng->UpdateProcSnap(true, false, false));  // reports from the next one on
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.WaitExec());
    {
        std::lock_guard<std::mutex> l(h.mtx);
        h.armed = true;
    }
    std::thread refresh([this] { m_pMng->UpdateProcSnap(true, false, false); });
    {
        std::unique_lock<std::mutex> l(h.mtx);
        h.cv.wait_for(l, std::chrono::seconds(30), [&h] { return h.entered; });
    }
    if (h.entered) {
        m_pMng->ReportExitEvent(kNoSuchPid);
    }
    refresh.join();
    EXPECT_TRUE(h.entered) << "the refresh reported no new process";
    EXPECT_TRUE(h.exitWhileHeld) << "the exit report waited for the main lock";
    m_pMng->UnRegisterEventHndl(&h);
}
