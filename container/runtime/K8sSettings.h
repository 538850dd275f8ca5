#pragma once
// Site settings of the Kubernetes context. The agent sets them once at start
// (CK8sSettings::Set) before the container side starts; the library reads a
// copy wherever it needs one, so a later Set reaches the next lookup.
#include <string>

struct stK8sSettings {
    // Node label (kubelet --node-labels) whose value is the cluster id. The
    // key names the cloud provider's label; empty: labels are not read.
    std::string m_strClusterIdLabelKey = "cluster-id";
    // Base address of the cloud instance-metadata service, e.g.
    // "http://169.254.169.254"; "/latest/meta-data/instance-id" is appended.
    // Empty: the node id is not looked up and no request leaves the machine.
    std::string m_strInstanceMetadataAddress;
    // Registry host of the pause image reference given to pod sandbox
    // containers: <host>/library/pause:3.6.
    std::string m_strPauseImageRegistry = "docker.io";
};

class CK8sSettings {
public:
    static stK8sSettings Get();
    static void Set(const stK8sSettings& settings);
    // Set back to the defaults above.
    static void Reset();
    // The instance-id URL, empty while the metadata address is not set.
    static std::string InstanceIdUrl();
    // A node id is looked up: the metadata address is set.
    static bool NodeIdLookupEnabled();
    // <registry host>/library/pause:3.6
    static std::string PauseImage();
};
