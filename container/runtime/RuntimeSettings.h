#pragma once
// Where the container side finds the runtimes on a host that keeps their
// sockets away from the usual paths (a private engine, a test's containerd).
// This is the only setting an embedding program makes on the container side
// before start-up; everything else the library detects itself.
#include <string>

struct RuntimeSettings {
    // Each is a unix socket path; empty keeps the library's default.
    std::string m_strDockerSocket;      // the engine API ("/var/run/docker.sock")
    std::string m_strTarnSocket;        // the second engine's API ("/var/run/tarnd.sock")
    std::string m_strContainerdSocket;  // containerd ("/var/run/containerd/containerd.sock");
                                        // also the CRI endpoint until a kubelet names one
};

// Call once, before CProcMng::Init() and before the first CDockerProcessor is
// made: the library's threads read these paths without a lock. Returns false
// and changes nothing when a processor already exists.
bool ApplyRuntimeSettings(const RuntimeSettings& settings);
