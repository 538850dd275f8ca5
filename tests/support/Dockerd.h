#pragma once
// A private Docker engine for tests: its own data root, exec root, socket,
// pid file, containerd namespace and cgroup parent under a scratch directory
// named for the owner and the test's pid. Everything it started is removed
// when the object goes away, and also when the test process dies.
//
//   Dockerd d("runtime");
//   if (!Dockerd::Installed()) GTEST_SKIP() << Dockerd::SkipReason();
//   ASSERT_TRUE(d.Start(err)) << err;
//   ASSERT_TRUE(d.ImportBusybox("testbb:latest", err)) << err;
//   std::string id = d.Run({"--name", d.Name("web"), "testbb", "sleep", "3600"}, &err);
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/EngineDaemon.h"

class Dockerd {
public:
    // owner: the engineer area of the tests ("runtime", "processor", ...).
    explicit Dockerd(const std::string& owner);
    ~Dockerd();
    Dockerd(const Dockerd&) = delete;
    Dockerd& operator=(const Dockerd&) = delete;

    // dockerd and the docker client are on PATH.
    static bool Installed();
    static std::string SkipReason();

    // Starts the daemon and waits until /_ping answers OK.
    bool Start(std::string& error);
    // Imports the busybox image under tag (as "name:tag").
    bool ImportBusybox(const std::string& tag, std::string& error);
    // The docker client against this daemon: exit status, output in out.
    int Docker(const std::vector<std::string>& args, std::string* out = nullptr,
               int timeoutMs = 120000);
    // "docker run -d" + args; the full container id, empty on failure.
    std::string Run(const std::vector<std::string>& args, std::string* error = nullptr);
    // Removes the container at once (sleep as pid 1 ignores SIGTERM).
    bool Remove(const std::string& idOrName);
    // State.Pid of a container, 0 when unknown.
    pid_t InitPid(const std::string& idOrName);
    // A container name unique to this daemon: "procmng-<owner>-<pid>-<base>".
    std::string Name(const std::string& base) const;

    const std::string& Socket() const { return m_strSocket; }
    const std::string& Dir() const { return m_strDir; }
    const std::string& DataRoot() const { return m_strDataRoot; }
    // Container cgroups are <parent>/<id> in every hierarchy.
    const std::string& CgroupParent() const { return m_strCgroupParent; }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_strOwner;
    std::string m_strDir;
    std::string m_strSocket;
    std::string m_strDataRoot;
    std::string m_strPidFile;
    std::string m_strCgroupParent;
    pid_t m_pid = -1;
    enginetest::CleanupGuard m_guard;
};
