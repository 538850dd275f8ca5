// The CRI runtime's verbose "info" text as the metadata cache reads it: the
// sandbox id of a container whose answer lacks one.
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "container/cri/ContainerMetadataCache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string id(64, 'c');
    const std::map<std::string, std::string> answer = {{"container_id", id},
                                                       {"info", fuzz::Text(data, size)}};
    ContainerMetadata out;
    if (CContainerMetadataCache::FillContainerMetadata(answer, id, 0, out) &&
        (out.m_strId != id || out.Size() > CContainerMetadataCache::kMaxRecordBytes)) {
        __builtin_trap();
    }
    return 0;
}
