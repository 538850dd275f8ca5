#pragma once
// Our CRI client: ICRIBase over gRPC to a CRI v1 runtime on a unix socket,
// plus containerd's own containers service for InspectNativeContainer.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "container/cri/CriBase.h"

namespace grpc {
class Channel;
class Status;
}  // namespace grpc

namespace criclient {

using Deadline = std::chrono::system_clock::time_point;

// "unix:///p", "unix:/p" or "/p" -> "unix:///p". Anything else (TCP
// endpoints, relative paths) is refused: this client only talks to local
// sockets.
bool EndpointToTarget(const std::string& endpoint, std::string& target);

class CCriClient final : public ICRIBase {
public:
    CCriClient();
    CCriClient(const CCriClient&) = delete;
    CCriClient& operator=(const CCriClient&) = delete;
    ~CCriClient();

    bool IsReady() override;
    bool SetEndpoint(const std::string& endpoint, int& errorCode, std::string& errorMessage,
                     int timeoutSec) override;
    bool InspectContainer(const std::string& containerId, StringMap& out,
                          int timeoutSec) override;
    bool InspectPodSandbox(const std::string& sandboxId, StringMap& out,
                           int timeoutSec) override;
    bool Reserved4() override { return false; }
    bool InspectPodImage(const std::string& sandboxId, std::set<std::string>& imageNames,
                         StringMap& out, int timeoutSec) override;
    bool ListPodSandboxes(StringMap& podNameToSandboxId, int timeoutSec) override;
    int GetVersion() override;
    bool InspectPodStatus(const std::string& sandboxId, StringMap& info, StringMap& labels,
                          StringMap& annotations, int timeoutSec) override;
    bool InspectNativeContainer(const std::string& containerdAddress, const std::string& ns,
                                const std::string& containerId, ContainerdNativeInfo& out,
                                int& errorCode, std::string& errorMessage, int timeoutMs,
                                uint64_t maxResponseBytes) override;

private:
    struct Connection;

    std::shared_ptr<Connection> Current();
    std::shared_ptr<grpc::Channel> NativeChannel(const std::string& target,
                                                 uint64_t maxResponseBytes);

    std::mutex m_mtx;  // guards the members below; never held across a call
    std::shared_ptr<Connection> m_pConn;
    int m_nVersion = 0;
    // containerd addresses seen by InspectNativeContainer, with the response
    // limit the channel was built for.
    std::map<std::pair<std::string, uint64_t>, std::shared_ptr<grpc::Channel>> m_mapNative;
};

}  // namespace criclient
