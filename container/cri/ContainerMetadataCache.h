#pragma once
// The CRI metadata cache kept by the container registry. This declaration
// holds only what the registry calls; the CRI side completes the class. Until
// then the cache is never enabled, and a disabled cache reads nothing.
#include <cstdint>
#include <string>

#include "container/registry/DockerInfo.h"

class CContainerMetadataCache {
public:
    // True when live metadata for id was merged into info.
    bool Read(const std::string& id, DockerInfo& info, uint64_t now);
};
