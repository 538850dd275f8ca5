#pragma once
// A private podman for tests: storage, run root, temporary dir, events file,
// network config and file locks under a scratch directory named for the owner
// and the test's pid, and its engine API service ("podman system service") on
// a socket there. Containers run without a network, in a cgroup parent of
// their own. Everything is removed when the object goes away, and also when
// the test process dies.
//
//   Podman p("runtime");
//   if (!Podman::Installed()) GTEST_SKIP() << Podman::SkipReason();
//   ASSERT_TRUE(p.Start(err)) << err;
//   ASSERT_TRUE(p.ImportBusybox("testbb:latest", err)) << err;  // localhost/testbb:latest
//   std::string id = p.Run({"--name", p.Name("web"), "testbb", "sleep", "3600"}, &err);
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/EngineDaemon.h"

class Podman {
public:
    explicit Podman(const std::string& owner);
    ~Podman();
    Podman(const Podman&) = delete;
    Podman& operator=(const Podman&) = delete;

    static bool Installed();
    static std::string SkipReason();

    // Writes the configuration, starts the API service, waits for /_ping.
    bool Start(std::string& error);
    bool ImportBusybox(const std::string& tag, std::string& error);
    // The podman client with this instance's configuration.
    int Cli(const std::vector<std::string>& args, std::string* out = nullptr, int timeoutMs = 120000);
    // "podman run -d --cgroup-parent=<parent>" + args; the full id, empty on failure.
    std::string Run(const std::vector<std::string>& args, std::string* error = nullptr);
    bool Remove(const std::string& idOrName);
    pid_t InitPid(const std::string& idOrName);
    std::string Name(const std::string& base) const;

    const std::string& Socket() const { return m_strSocket; }
    const std::string& Dir() const { return m_strDir; }
    // Container cgroups are <parent>/libpod-<id> in every hierarchy.
    const std::string& CgroupParent() const { return m_strCgroupParent; }
    pid_t Pid() const { return m_pid; }

private:
    std::vector<std::string> Env() const;

    std::string m_strOwner;
    std::string m_strDir;
    std::string m_strSocket;
    std::string m_strCgroupParent;
    pid_t m_pid = -1;
    enginetest::CleanupGuard m_guard;
};
