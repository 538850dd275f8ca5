#pragma once
// The container message sender. This declaration holds only what the registry
// calls; the sender's own source completes the class. The registry calls it
// only through CSingleton<CDockerMetaSender>::m_pInstance, which nothing sets
// until the sender exists.
#include <cstdint>
#include <string>

class CDockerMetaSender {
public:
    // Queues a container for its first metadata message.
    void InsertDockerID(const std::string& id);
    // Stop message for a container.
    bool SendContianerExit(const std::string& id, uint32_t nsNum, uint32_t mntNs);
};
