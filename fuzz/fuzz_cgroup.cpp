// Cgroup and namespace text: container ids, the container's cgroup path in a
// /proc/<pid>/cgroup text, the cut after the id, and the containment rule.
#include <string>

#include "FuzzSupport.h"
#include "container/registry/DockerMng.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    DockerMng::InitRegPCRE();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);

    std::string id;
    if (DockerMng::GetDockerIdFromInput(text, id) &&
        (id.size() != 64 || text.find(id) == std::string::npos)) {
        __builtin_trap();
    }
    std::string number;
    DockerMng::GetNsNumFromInput(text, number);

    std::string cgroup;
    uint32_t version = 0;
    if (!text.empty() && DockerMng::GetCgroupByPid(0, cgroup, version, text)) {
        if (cgroup.empty() || (version != 1 && version != 2)) {
            __builtin_trap();
        }
        std::string fixed = FixCgroup(cgroup);
        if (cgroup.compare(0, fixed.size(), fixed) != 0) {
            __builtin_trap();  // the cut keeps a prefix
        }
        IsSubCgroup(fixed, version, cgroup, version, id);
    }

    // The input split in two as a container's cgroup and a process's.
    size_t half = text.size() / 2;
    IsSubCgroup(text.substr(0, half), 1, text.substr(half), 1, id);
    FixCgroup(text);
    return 0;
}
