#pragma once
// The interface between the library and the CRI client it loads at run time
// (libcri.so, found in the application directory). Both sides compile this
// header, so the order of the virtual operations and the layout of
// ContainerdNativeInfo are a binary contract: add at the end only.
#include <cstdint>
#include <map>
#include <set>
#include <string>

// containerd's own record of a container (its containers service), as the
// client hands it over.
struct ContainerdNativeInfo {
    std::string m_strId;
    std::string m_strRuntime;  // runtime name, e.g. "io.containerd.runc.v2"
    std::string m_strImage;
    std::string m_strExtra1;   // the client puts the snapshotter here
    std::string m_strExtra2;   // and the snapshot key here
    std::map<std::string, std::string> m_mapLabels;
    std::set<std::string> m_setExtensions;  // extension names only
    std::string m_strSpecTypeUrl;
    std::string m_strSpecValue;  // bytes of the stored runtime document
    bool m_bHasCreatedAt = false;
    int64_t m_llCreatedAtSec = 0;
    int32_t m_nCreatedAtNanos = 0;
};

// Every map is an ordered string map the caller passes empty. Time-outs are
// whole seconds unless named otherwise. On failure the inspection maps carry
// "error_code" (the decimal gRPC status) and "error_message".
//
// Answer keys of InspectContainer / InspectPodSandbox: "container_id",
// "container_name", "image_id", "image_name", "started_at" (decimal ns since
// the epoch), "info" (the runtime's verbose JSON), "ip", "podName",
// "podNamespace", "podUid", "sandboxID"; InspectContainer also "state"
// ("created", "running", "exited" or "unknown"). InspectPodStatus info keys:
// "container_id", "podUid", "podName", "podNamespace", "ip", "created_at".
//
// The object is owned by the client library and is never released, hence no
// virtual destructor (it would also shift every slot).
class ICRIBase {
public:
    using StringMap = std::map<std::string, std::string>;

    /* 0 */ virtual bool IsReady() = 0;
    /* 1 */ virtual bool SetEndpoint(const std::string& endpoint, int& errorCode,
                                     std::string& errorMessage, int timeoutSec) = 0;
    /* 2 */ virtual bool InspectContainer(const std::string& containerId, StringMap& out,
                                          int timeoutSec) = 0;
    /* 3 */ virtual bool InspectPodSandbox(const std::string& sandboxId, StringMap& out,
                                           int timeoutSec) = 0;
    // Slot 4 is kept so the later slots stay where callers expect them; the
    // library never calls it.
    /* 4 */ virtual bool Reserved4() = 0;
    /* 5 */ virtual bool InspectPodImage(const std::string& sandboxId,
                                         std::set<std::string>& imageNames, StringMap& out,
                                         int timeoutSec) = 0;
    /* 6 */ virtual bool ListPodSandboxes(StringMap& podNameToSandboxId, int timeoutSec) = 0;
    /* 7 */ virtual int GetVersion() = 0;
    /* 8 */ virtual bool InspectPodStatus(const std::string& sandboxId, StringMap& info,
                                          StringMap& labels, StringMap& annotations,
                                          int timeoutSec) = 0;
    /* 9 */ virtual bool InspectNativeContainer(const std::string& containerdAddress,
                                                const std::string& ns,
                                                const std::string& containerId,
                                                ContainerdNativeInfo& out, int& errorCode,
                                                std::string& errorMessage, int timeoutMs,
                                                uint64_t maxResponseBytes) = 0;

protected:
    ~ICRIBase() = default;
};

// The one symbol the library resolves in libcri.so.
extern "C" ICRIBase* GetModuleBase();
using PFN_GetModuleBase = ICRIBase* (*)();
