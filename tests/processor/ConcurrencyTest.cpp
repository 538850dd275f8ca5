// Everything that meets in the container side at once: the agent's snapshot
// refreshes (and start-up snapshots, which look containers up under the
// manager's lock), host threads looking processes up, exit reports, the
// sender's timer, monitor polls, processing switched off and on, and the
// processor's own thread, over real processes in container-named cgroups
// that come and go. Run under ThreadSanitizer it must stay silent; in any
// build it must end (no deadlock), give back every process reference and
// leave the registry matching the processes that are still alive.
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/processor/ProcessorFixture.h"

namespace {

using ptest::WaitUntil;

constexpr int kContainers = 3;
constexpr int kSnapshotRounds = 40;

class ContainerSideStress : public FakeEngineFixture<ptest::ProcessorTest> {
protected:
    void SetUp() override
    {
        FakeEngineFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (int i = 0; i < kContainers; ++i) {
            m_containers.emplace_back(new ptest::KernelContainer());
            ASSERT_TRUE(m_containers.back()->Ok());
            ptest::ServeContainer(m_engine, *m_containers.back());
            for (int j = 0; j < 2; ++j) {
                uint32_t pid = m_containers.back()->Exec();
                ASSERT_NE(pid, 0u);
                m_stable.push_back({pid, m_containers.back()->InitPid()});
            }
            m_stable.push_back({m_containers.back()->InitPid(), m_containers.back()->InitPid()});
        }
    }
    void TearDown() override
    {
        FakeEngineFixture::TearDown();
        m_containers.clear();
    }

    // Pids the lookups cycle through: the stable ones and the churn's.
    std::vector<uint32_t> LookupPids()
    {
        std::vector<uint32_t> pids;
        for (const auto& s : m_stable) {
            pids.push_back(s.first);
        }
        std::lock_guard<std::mutex> lk(m_mtxChurn);
        pids.insert(pids.end(), m_churnPids.begin(), m_churnPids.end());
        return pids;
    }

    std::vector<std::unique_ptr<ptest::KernelContainer>> m_containers;
    std::vector<std::pair<uint32_t, uint32_t>> m_stable;  // pid, its container's init pid
    std::mutex m_mtxChurn;
    std::vector<uint32_t> m_churnPids;  // alive now
    std::vector<uint32_t> m_endedPids;  // killed and reaped
};

TEST_F(ContainerSideStress, SnapshotsLookupsExitsAndTheThreadTogether)
{
    CDockerProcessor& proc = StartProcessor();
    CDockerMetaSender& sender = *CSingleton<CDockerMetaSender>::m_pInstance;
    (void)sender;
    m_pMng->UpdateProcSnap(true, false, false);  // the first one only takes in
    std::atomic<bool> done(false);
    std::atomic<int> lookups(0);
    std::atomic<int> found(0);
    std::vector<std::thread> threads;

    // The agent's snapshot refresh; every fourth round a start-up snapshot.
    threads.emplace_back([&] {
        for (int round = 1; round <= kSnapshotRounds; ++round) {
            if (round % 4 == 0) {
                m_pMng->InitSnap(true, false);
            } else {
                m_pMng->UpdateProcSnap(true, false, false);
            }
        }
        done = true;
    });

    // Processes that come and go in the containers; their exits reported as
    // the agent would.
    threads.emplace_back([&] {
        std::vector<std::unique_ptr<ChildProcess>> alive;
        int n = 0;
        while (!done) {
            auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "100000"});
            if (child->WaitExec() && m_containers[n % kContainers]->Enter(child->Pid())) {
                std::lock_guard<std::mutex> lk(m_mtxChurn);
                m_churnPids.push_back(static_cast<uint32_t>(child->Pid()));
                alive.push_back(std::move(child));
            }
            ++n;
            if (alive.size() > 4) {
                uint32_t pid = static_cast<uint32_t>(alive.front()->Pid());
                alive.front()->Kill();
                alive.erase(alive.begin());
                {
                    std::lock_guard<std::mutex> lk(m_mtxChurn);
                    m_churnPids.erase(std::find(m_churnPids.begin(), m_churnPids.end(), pid));
                    m_endedPids.push_back(pid);
                }
                m_pMng->DelProcInfo(pid);
                m_pMng->ReportExitEvent(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& c : alive) {
            uint32_t pid = static_cast<uint32_t>(c->Pid());
            c->Kill();
            std::lock_guard<std::mutex> lk(m_mtxChurn);
            m_endedPids.push_back(pid);
        }
        std::lock_guard<std::mutex> lk(m_mtxChurn);
        m_churnPids.clear();
    });

    // Host threads asking which container a process runs in.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!done) {
                for (uint32_t pid : LookupPids()) {
                    DockerInfo info;
                    if (t == 0) {
                        if (proc.TryGetDockerInfoByPid(pid, "", "", info, "") != 0) {
                            ++found;
                        }
                    } else {
                        CProcInfo* rec = nullptr;
                        if (m_pMng->FindProcInfo(pid, rec, false) && rec != nullptr) {
                            m_pMng->GetDockerByPid(pid, rec);
                            m_pMng->PutProcInfo(rec);
                        }
                    }
                    ++lookups;
                }
            }
        });
    }

    // The agent's timer, monitor and tick clock: the sender drains its queue,
    // the monitor line is read, exit passes come due.
    threads.emplace_back([&] {
        while (!done) {
            standin::FireTimersNow();
            standin::PollMonitorLines();
            standin::AdvanceTickClock(10001);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });

    // Processing switched off and on a few times meanwhile.
    threads.emplace_back([&] {
        for (int i = 0; i < 3 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            proc.SetEnableProc(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            proc.SetEnableProc(true);
        }
    });

    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(found.load(), 0);
    ASSERT_TRUE(proc.IsDockerEnable());

    // Quiet again: the queue drains, one more exit pass takes every ended
    // process out, and the registry matches what is alive.
    ASSERT_TRUE(WaitUntil([&] {
        hlx::CMutexLockUtil lock(proc.m_lockEventQueue);
        return proc.m_listEvents.empty();
    }));
    for (uint32_t pid : m_endedPids) {
        m_pMng->ReportExitEvent(pid);
    }
    standin::AdvanceTickClock(10001);
    ASSERT_TRUE(WaitUntil([&] {
        hlx::CMutexLockUtil lock(proc.m_lockExitQueue);
        return proc.m_listExitPids.empty();
    }));
    // The pass that took the list may still be deleting: one more pass.
    ASSERT_TRUE(proc.ProcExitEventCallBack(ptest::kFakePidBase));
    standin::AdvanceTickClock(10001);
    ASSERT_TRUE(WaitUntil([&] {
        hlx::CMutexLockUtil lock(proc.m_lockExitQueue);
        return proc.m_listExitPids.empty();
    }));
    for (uint32_t pid : m_endedPids) {
        EXPECT_FALSE(Registered(pid)) << pid << " ended but is still registered";
    }
    for (const auto& s : m_stable) {
        DockerInfo info;
        EXPECT_EQ(proc.TryGetDockerInfoByPid(s.first, "", "", info, ""), s.second) << s.first;
    }
    EXPECT_EQ(ContainerCount(), static_cast<uint32_t>(kContainers));
}

}  // namespace
