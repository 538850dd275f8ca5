#pragma once
// Shared pieces of the processor tests: a process manager and a container
// side per test, every runtime socket pointed at a path the test owns, name
// lookups narrowed to the test's own processes (no other test's kubelet or
// engine is ever detected), and containers as the kernel sees them: an init
// process in a mount namespace of its own placed in container-named cgroup
// directories of several hierarchies, so that its cgroup text is as long as
// a real container's.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "host/HlxLock.h"
#include "host/standin/Standin.h"
#include "proc/ProcMngPri.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"
#include "support/EngineDaemon.h"
#include "support/FakeEngine.h"
#include "support/SocketRedirect.h"
#include "tests/registry/TestContainer.h"
#include "tests/runtime/RuntimeFixture.h"

namespace ptest {

constexpr uint64_t kStartTick = 50000000;
// Above the kernel's largest pid_max: never in /proc.
constexpr uint32_t kFakePidBase = 4000000;

// Polls pred every few milliseconds; the bound is generous and never the
// subject of an assertion.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 60000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline uint64_t NsInode(uint32_t pid, const char* ns)
{
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + ns;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The last value of NStgid in /proc/<pid>/status: the pid inside the
// innermost pid namespace.
inline uint32_t InnerPid(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "NStgid:") == 0) {
            size_t p = line.find_last_of(" \t");
            return static_cast<uint32_t>(std::stoul(line.substr(p + 1)));
        }
    }
    return 0;
}

// A container without an engine. Its cgroup directories are
// "/proctest-<pid>" + path in every hierarchy listed (the memory hierarchy is
// left alone: the sandbox this runs in may account memory there).
class KernelContainer {
public:
    // unshareFlags: the namespaces of its own (a mount namespace at least, so
    // that its mount namespace link identifies it).
    explicit KernelContainer(const std::string& form = "/docker/%s",
                             const std::vector<std::string>& controllers = AllControllers(),
                             int unshareFlags = CLONE_NEWNS)
        : m_strId(CgroupDir::NewId())
    {
        for (const std::string& c : controllers) {
            std::string mount = CgroupDir::V1Mount(c);
            if (mount.empty()) {
                continue;
            }
            m_vecCgroups.push_back(
                std::make_unique<CgroupDir>(mount, "proctest", FillId(form, m_strId)));
            if (!m_vecCgroups.back()->Ok()) {
                return;
            }
        }
        if (m_vecCgroups.empty()) {
            return;
        }
        m_init = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "100000"},
                                                [unshareFlags] { return unshare(unshareFlags) == 0; });
        if (!m_init->WaitExec() || !Enter(m_init->Pid())) {
            return;
        }
        m_record.m_strId = m_strId;
        m_record.m_strName = "proctest-" + m_strId.substr(0, 12);
        m_record.m_strImage = "proctest/app:1";
        m_record.m_strImageId = "sha256:" + std::string(64, '1');
        m_record.m_strHostName = m_strId.substr(0, 12);
        m_record.m_bComplete = true;
        m_bOk = FillRecordFromProc(m_record, InitPid());
    }
    ~KernelContainer()
    {
        m_vecExtra.clear();
        m_init.reset();
        m_vecCgroups.clear();
    }

    static std::vector<std::string> AllControllers()
    {
        return {"devices", "pids", "blkio", "freezer", "cpu", "cpuacct"};
    }

    bool Ok() const { return m_bOk; }
    const std::string& Id() const { return m_strId; }
    uint32_t InitPid() const { return static_cast<uint32_t>(m_init->Pid()); }
    DockerInfo& Record() { return m_record; }

    // Moves pid into the container's cgroups.
    bool Enter(pid_t pid) const
    {
        for (const auto& dir : m_vecCgroups) {
            if (!dir->AddPid(pid)) {
                return false;
            }
        }
        return true;
    }
    // A second process of the container ("exec"); 0 on failure.
    uint32_t Exec(const std::vector<std::string>& argv = {"sleep", "100000"})
    {
        auto child = std::make_unique<ChildProcess>(argv);
        if (!child->WaitExec() || !Enter(child->Pid())) {
            return 0;
        }
        m_vecExtra.push_back(std::move(child));
        return static_cast<uint32_t>(m_vecExtra.back()->Pid());
    }
    // Ends the init process (and so the container, as the kernel sees it).
    void KillInit() { m_init->Kill(); }
    void KillExtra()
    {
        for (auto& c : m_vecExtra) {
            c->Kill();
        }
    }

private:
    std::string m_strId;
    std::vector<std::unique_ptr<CgroupDir>> m_vecCgroups;  // removed after the processes
    std::unique_ptr<ChildProcess> m_init;
    std::vector<std::unique_ptr<ChildProcess>> m_vecExtra;
    DockerInfo m_record;
    bool m_bOk = false;
};

// What an engine would answer for a KernelContainer: its inspect document
// and the image list naming its image. initPid: the pid the engine names
// (0: the container's init).
inline void ServeContainer(FakeEngine& engine, KernelContainer& c, uint32_t initPid = 0)
{
    const DockerInfo& r = c.Record();
    if (initPid == 0) {
        initPid = c.InitPid();
    }
    engine.Set("/containers/" + c.Id() + "/json",
               "{\"Id\":\"" + c.Id() + "\",\"Image\":\"" + r.m_strImageId + "\",\"Name\":\"/" +
                   r.m_strName + "\",\"Config\":{\"Image\":\"" + r.m_strImage +
                   "\",\"Hostname\":\"" + r.m_strHostName + "\",\"Env\":[\"PATH=/bin\"]},"
                   "\"State\":{\"Pid\":" + std::to_string(initPid) +
                   ",\"StartedAt\":\"2026-12-22T10:00:00Z\"},\"Path\":\"sleep\",\"Args\":[\"100000\"],"
                   "\"GraphDriver\":{\"Name\":\"overlay2\",\"Data\":{\"UpperDir\":\"/u/" + c.Id() +
                   "\"}}}");
    engine.Set("/images/json", "[{\"Id\":\"" + r.m_strImageId + "\",\"RepoTags\":[\"" +
                                   r.m_strImage + "\"],\"RepoDigests\":[]}]");
}

// A fresh process manager and container side per test. The processor is made
// by the test (MakeProcessor / StartProcessor); teardown stops it and removes
// the sender and the registry it created, then checks that every process
// record the container side held a reference on was given back.
class ProcessorTest : public ::testing::Test {
protected:
    using P = DockerContainerParser;

    void SetUp() override
    {
        // Shortened, not zero: the processor's and the pod worker's loops
        // sleep between turns and would spin at 0.
        standin::SetSleepScalePercent(1);
        standin::SetTickClock(kStartTick);
        standin::ClearExceptionReports();
        m_sockets.reset(new fixture::SocketRedirect());
        m_strDir = enginetest::MakeScratchDir("proctest", "proc");
        ASSERT_FALSE(m_strDir.empty());
        m_sockets->IntoDir(m_strDir);
        standin::SetProcessUtil(&m_util);
        m_nBaseline = g_nProcInfoNum;
        ASSERT_TRUE(CProcMng::Init());
        m_pMng = static_cast<CProcMngPri*>(CProcMng::m_pPriv);
    }

    void TearDown() override
    {
        StopContainerSide();
        if (m_pMng != nullptr) {
            std::vector<uint32_t> pids;
            m_pMng->GetTablePids(pids);
            for (uint32_t pid : pids) {
                m_pMng->DelProcInfo(pid);
            }
            standin::AdvanceTickClock(301000);
            CProcInfo* none = nullptr;
            m_pMng->CreateProc(4194303, 0, none, false);  // reaps
            EXPECT_EQ(g_nProcInfoNum, m_nBaseline) << "a process reference was not given back";
            CProcMng::UnInit();
            m_pMng = nullptr;
        }
        standin::SetProcessUtil(standin::DefaultProcessUtil());
        m_sockets.reset();
        if (!m_strDir.empty()) {
            enginetest::RunCommand({"rm", "-rf", m_strDir});
        }
        standin::SetSleepScalePercent(100);
        standin::SetTickClock(kStartTick);
    }

    // The processor, stopped, with the registry (and, unless told otherwise,
    // nothing else) in place.
    CDockerProcessor& MakeProcessor(bool withRegistry = true)
    {
        m_proc.reset(new CDockerProcessor());
        if (withRegistry && CSingleton<DockerMng>::m_pInstance == nullptr) {
            new DockerMng();
            CSingleton<DockerMng>::m_nRef += 1;
        }
        return *m_proc;
    }

    // The processor running, switched on before Init so that no rescan of
    // the host runs at the start.
    CDockerProcessor& StartProcessor()
    {
        MakeProcessor(false);
        m_proc->SetEnableProc(true);
        EXPECT_TRUE(m_proc->Init());
        return *m_proc;
    }

    void StopContainerSide()
    {
        if (CDockerMetaSender* s = CSingleton<CDockerMetaSender>::m_pInstance) {
            s->UnInit();  // waits for a timer callback in progress
        }
        m_proc.reset();
        delete CSingleton<CDockerMetaSender>::m_pInstance;
        CSingleton<CDockerMetaSender>::m_nRef = 0;
        delete CSingleton<DockerMng>::m_pInstance;
        CSingleton<DockerMng>::m_nRef = 0;
    }

    // The sender, started as Init would start it (timer and request handler).
    CDockerMetaSender& MakeSender()
    {
        if (CSingleton<CDockerMetaSender>::m_pInstance == nullptr) {
            new CDockerMetaSender();
            CSingleton<CDockerMetaSender>::m_nRef += 1;
        }
        EXPECT_TRUE(CSingleton<CDockerMetaSender>::m_pInstance->Init());
        return *CSingleton<CDockerMetaSender>::m_pInstance;
    }

    static DockerMng* Registry() { return CSingleton<DockerMng>::m_pInstance; }

    static bool Registered(uint32_t pid, uint32_t* initPid = nullptr)
    {
        uint32_t init = 0;
        bool ok = Registry() != nullptr && Registry()->PidMapToDockerInitPid(pid, init);
        if (initPid != nullptr) {
            *initPid = init;
        }
        return ok;
    }

    static uint32_t ContainerCount()
    {
        uint32_t pids = 0;
        uint32_t containers = 0;
        if (Registry() != nullptr) {
            Registry()->GetPidDockerCount(pids, containers);
        }
        return containers;
    }

    // A record of the process manager made from /proc for a live pid; the
    // caller returns the reference.
    CProcInfo* RecordOf(uint32_t pid)
    {
        CProcInfo* rec = nullptr;
        EXPECT_TRUE(m_pMng->CreateProc(pid, rec)) << pid;
        return rec;
    }

    // A record made from an exec event only (pid need not exist).
    CProcInfo* ExecRecord(uint32_t pid, const std::string& cgroup, const std::string& comm = "app")
    {
        stSimpleExecInfo e;
        e.m_nPid = pid;
        e.m_nPPid = 1;
        e.m_strCmdLine = comm;
        e.m_strPath = "/usr/bin/" + comm;
        e.m_strName = comm;
        e.m_strComm = comm;
        e.m_strCgroup = cgroup;
        e.m_nSid = static_cast<int32_t>(pid);
        e.m_strCwd = "/";
        CProcInfo* rec = nullptr;
        EXPECT_TRUE(m_pMng->CreateProc(pid, e, rec)) << pid;
        return rec;
    }

    std::string m_strDir;
    std::unique_ptr<fixture::SocketRedirect> m_sockets;
    rtest::OwnProcessesUtil m_util;
    CProcMngPri* m_pMng = nullptr;
    int32_t m_nBaseline = 0;
    std::unique_ptr<CDockerProcessor> m_proc;
};

}  // namespace ptest
