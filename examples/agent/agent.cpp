// An agent's use of procmng, end to end: bring the library up, attach an
// event handler, feed it the exec of a child the way an event source would,
// ask for the child's command chain and container, and take it all down.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <procmng/container/messages/DockerMetaSender.h>
#include <procmng/container/processor/DockerProcessor.h>
#include <procmng/container/registry/DockerMng.h>
#include <procmng/proc/ExecRecord.h>
#include <procmng/proc/ProcMng.h>
#include <procmng/proc/Proc_linux.h>
#include <procmng/standin/Standin.h>

namespace {

// Told about every record that enters the snapshot list.
class PrintingHandler : public IProcEvent {
public:
    explicit PrintingHandler(uint32_t watched) : m_watched(watched) {}
    bool EventCallBack(CProcInfo*& proc) override
    {
        if (proc->m_nPid == m_watched) {
            std::printf("handler: %u entered the snapshot: %s\n", proc->m_nPid,
                        proc->m_strCmdLine.c_str());
        }
        return false;  // keeps no reference
    }

private:
    uint32_t m_watched;
};

}  // namespace

int main()
{
    // The agent's facilities the library calls (logging, tick clock, bus,
    // process utility, ...): here procmng::host, ours; an agent has its own.
    standin::InstallHostServices();
    standin::SetLogLevel(2);
    standin::StartTickRefresher(100);

    CProcMng::Init();
    CProcMng* mng = CProcMng::m_pPriv;
    CDockerProcessor* containers = new CDockerProcessor();
    containers->Init();  // registers itself as an event handler too
    containers->SetEnableProc(true);
    mng->InitSnap(true, true);

    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    PrintingHandler handler(static_cast<uint32_t>(child));
    mng->RegisterEventHndl(&handler);

    // The exec event: wait for the new program, then feed its record. Read
    // while the kernel is still switching programs, /proc shows the new name
    // beside the old or an empty command line; an event source reads once the
    // exec is complete, here when the command line is the new one.
    stSimpleExecInfo exec;
    auto execed = [&exec]() { return exec.m_strName == "sleep" && exec.m_strCmdLine == "sleep 30"; };
    for (int i = 0; i < 3000 && (!ReadExecRecord(child, exec) || !execed()); ++i) {
        usleep(10000);
    }
    CProcInfo* rec = nullptr;
    uint64_t startNs = exec.m_ulStartTicks * 10000000ull;
    uint64_t parentNs = CProcOs::GetProcStartTime(getpid(), true) * 10000000ull;
    int rc = 1;
    if (execed() && mng->CreateProc(child, startNs, parentNs, exec, rec)) {
        mng->ComputeCmdChain(rec);
        mng->ComputeCmdChainString(rec);
        std::printf("exec: %u %s\n", rec->m_nPid, rec->m_strCmdLine.c_str());
        std::printf("chain: %s\n", rec->m_strCmdChain.c_str());
        mng->GetDockerByPid(child, rec);
        if (rec->m_strContainerId.empty()) {
            std::printf("container: none\n");
        } else {
            std::printf("container: %s %s %s\n", rec->m_strContainerId.c_str(),
                        rec->m_strContainerName.c_str(), rec->m_strImage.c_str());
        }
        mng->PutProcInfo(rec);
        rc = 0;
    }

    // A periodic refresh confirms the record from /proc: the handler hears of it.
    mng->UpdateProcSnap(true, false, true);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    mng->UnRegisterEventHndl(&handler);
    containers->UnInit();
    delete containers;
    // The registry and the message sender live as long as the agent; the
    // processor took the one reference to each.
    CSingleton<CDockerMetaSender>::ReleaseInstance();
    CSingleton<DockerMng>::ReleaseInstance();
    CProcMng::UnInit();
    standin::RemoveHostServices();  // joins the host's threads
    return rc;
}
