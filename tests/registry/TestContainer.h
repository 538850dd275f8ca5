#pragma once
// A container as the kernel sees one, without an engine: an init process in a
// mount namespace of its own, placed in a cgroup named the way a runtime names
// it, and the record the runtime inspection would build from its /proc.
#include <sched.h>

#include <memory>
#include <string>

#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "proc/Proc_linux.h"
#include "support/CgroupDir.h"
#include "support/ChildProcess.h"

struct TestContainer {
    std::string id;
    std::unique_ptr<CgroupDir> cgroup;  // declared first: removed after the processes
    std::unique_ptr<ChildProcess> init;
    DockerInfo record;

    uint32_t InitPid() const { return static_cast<uint32_t>(init->Pid()); }
};

// "/docker/%s"-style forms: every "%s" becomes the id.
inline std::string FillId(std::string form, const std::string& id)
{
    for (size_t p = form.find("%s"); p != std::string::npos; p = form.find("%s", p + id.size())) {
        form.replace(p, 2, id);
    }
    return form;
}

inline std::unique_ptr<ChildProcess> StartSleeper(bool ownMountNs)
{
    std::function<bool()> setup;
    if (ownMountNs) {
        setup = [] { return unshare(CLONE_NEWNS) == 0; };
    }
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "100000"}, setup);
    if (!child->WaitExec()) {
        return nullptr;
    }
    return child;
}

// Fills the identity fields the way the inspection does, from the live process.
inline bool FillRecordFromProc(DockerInfo& r, uint32_t pid)
{
    r.m_nInitPid = pid;
    if (!DockerMng::GetCgroupByPid(pid, r.m_strCgroup, r.m_nCgroupVersion, "")) {
        return false;
    }
    r.m_ulInitStartTime = CProcOs::GetProcStartTime(pid, true);
    if (r.m_ulInitStartTime == 0 ||
        !DockerContainerParser::GetNsLinkPath(pid, "mnt", r.m_strMntNsLink)) {
        return false;
    }
    std::string n;
    if (CProcOs::GetNsId(pid, "net", n)) {
        r.m_llNsNum = std::stoll(n);
    }
    if (CProcOs::GetNsId(pid, "mnt", n)) {
        r.m_llMntNsNum = std::stoll(n);
    }
    return true;
}

// hierarchy empty: the v1 devices hierarchy.
inline std::unique_ptr<TestContainer> StartContainer(const std::string& form = "/docker/%s",
                                                     std::string hierarchy = "")
{
    auto c = std::make_unique<TestContainer>();
    c->id = CgroupDir::NewId();
    if (hierarchy.empty()) {
        hierarchy = CgroupDir::V1Mount("devices");
    }
    c->cgroup = std::make_unique<CgroupDir>(hierarchy, "registry", FillId(form, c->id));
    if (!c->cgroup->Ok()) {
        return nullptr;
    }
    c->init = StartSleeper(true);
    if (!c->init || !c->cgroup->AddPid(c->init->Pid())) {
        return nullptr;
    }
    c->record.m_strId = c->id;
    c->record.m_strName = "c-" + c->id.substr(0, 12);
    c->record.m_bComplete = true;
    if (!FillRecordFromProc(c->record, c->InitPid())) {
        return nullptr;
    }
    return c;
}

// A second process of the container ("exec"), in its cgroup or a sub-cgroup of it.
inline std::unique_ptr<ChildProcess> ExecIn(const CgroupDir& dir)
{
    auto child = StartSleeper(false);
    if (!child || !dir.AddPid(child->Pid())) {
        return nullptr;
    }
    return child;
}
