// Weak stand-ins for the Kubernetes, tag and CRI steps of the inspection until
// their own source files define them; a strong definition replaces each one at
// link time. They take the no-op or failure path: no Kubernetes fields, no tag
// list, no CRI answer, no graph driver from the mount table.
#include "container/runtime/DockerContainerParser.h"

__attribute__((weak)) void DockerContainerParser::AddK8sPlusInfo(DockerInfo&) {}

__attribute__((weak)) void DockerContainerParser::GenerateTagList(DockerInfo&) {}

__attribute__((weak)) uint32_t DockerContainerParser::CreateContainerdInfoByID(
    const std::string&, uint32_t, DockerInfo&, uint32_t&, const std::string&)
{
    return 0;
}

__attribute__((weak)) bool DockerContainerParser::ParseContainerdGraphDriverInfo(
    const std::string&, DockerInfo&)
{
    return false;
}

// The container metadata cache lands with the CRI work; until then there is no
// generation to read and nothing to store into.
__attribute__((weak)) uint64_t DockerContainerParser::ReadMetadataCacheGeneration()
{
    return 0;
}

__attribute__((weak)) void DockerContainerParser::StoreInspectedMetadata(const DockerInfo&, uint64_t) {}
