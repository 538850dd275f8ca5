#pragma once
// Receives "T_MSG_NEW_BRUME_INFO" from the agent's message bus: the agent's
// Kubernetes deployment information changed. The container event processor
// creates, registers and deletes it.
#include <string>

#include "host/MsgTransmit.h"

class CK8sInfoUpdateProtocolHandler : public IProtocolHandler {
public:
    ~CK8sInfoUpdateProtocolHandler() override = default;
    // Runs on the bus thread; {"info":"k8s_info"} makes the processor re-read
    // the deployment information. Anything else is ignored.
    void handler(const std::string& body) override;
};
