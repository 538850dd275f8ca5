#pragma once
// Publishes what the container side learns on the agent's message bus: one
// metadata message per container (queued, drained by a one-second timer), one
// stop message when a container leaves the registry, and answers to requests.
#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "container/registry/DockerInfo.h"
#include "host/HlxLock.h"
#include "host/HlxThread.h"
#include "host/MsgTransmit.h"
#include "host/Singleton.h"

class CDockerMetaSender : public CSingleton<CDockerMetaSender>,
                          public hlx::CTimerEvent,
                          public IProtocolHandler {
public:
    CDockerMetaSender();
    ~CDockerMetaSender() override;

    void timeEvent(unsigned long timerId) override;
    void handler(const std::string& body) override;

    bool Init();
    void UnInit();
    void InsertDockerID(const std::string& id);
    bool SendContainerMeta(const DockerInfo& info, bool sendNow, bool sandboxPod);
    void SendContianerMeta(const std::string& id, bool sendNow);
    bool SendVexdPodMeta(const DockerInfo& info);
    bool SendContainerExit(const std::string& id, uint32_t nsNum, uint32_t mntNs, bool sandboxPod);
    bool SendContianerExit(const std::string& id, uint32_t nsNum, uint32_t mntNs);
    bool SendVexdPodExit(const std::string& podId);
    void GetContainerInfoByNsnum(uint32_t nsNum);
    void OnSendTimer();

    // The message bodies, compact JSON with members in their fixed order.
    static std::string BuildMetaBody(const DockerInfo& info, bool sandboxPod);
    static std::string BuildStopBody(const std::string& id, uint32_t nsNum, uint32_t mntNs,
                                     bool sandboxPod);
    size_t QueuedIds();
    // The stop of a container that left the registry, called without the
    // registry's lock: when its first metadata message is still owed (queued
    // and not yet sent, or announceAlways), the record is announced first.
    void SendStopAfterAnnounce(const DockerInfo& record, bool announceAlways);

    std::list<std::string> m_ListDockerId;
    hlx::CMutexUtil m_lockIds;
    // Read by the timer thread, whose first tick may come before Init has stored it.
    std::atomic<uint64_t> m_nTimerId;
    uint64_t m_nMaxIds;

private:
    // Takes id out of the not-yet-announced set; false when it was not there.
    bool ClaimUnsent(const std::string& id);
    void SendQueuedMeta(const std::string& id);
    // Ids queued and not yet announced by either path; a leaf lock.
    std::set<std::string> m_setUnsent;
    hlx::CMutexUtil m_lockUnsent;
    // Held from the claim of a first announcement to its message, and around
    // a stop with its announcement, so that a container's metadata message
    // always leaves before its stop. Taken after m_lockIds and never under
    // the registry's lock (the registry's lock may be taken under it).
    hlx::CMutexUtil m_lockSend;
};
