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
//
// ImportBusybox, Run ("docker run -d" + args), Remove, InitPid, Name, Socket,
// Dir, Pid and CgroupParent (container cgroups are <parent>/<id> in every
// hierarchy) come from enginetest::EngineDaemon.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/EngineDaemon.h"

class Dockerd : public enginetest::EngineDaemon {
public:
    // owner: the engineer area of the tests ("runtime", "processor", ...).
    explicit Dockerd(const std::string& owner);

    // dockerd and the docker client are on PATH.
    static bool Installed();
    static std::string SkipReason();

    // Starts the daemon and waits until /_ping answers OK.
    bool Start(std::string& error);
    // The docker client against this daemon: exit status, output in out.
    int Docker(const std::vector<std::string>& args, std::string* out = nullptr,
               int timeoutMs = 120000);

    const std::string& DataRoot() const { return m_strDataRoot; }

private:
    int Client(const std::vector<std::string>& args, std::string* out, int timeoutMs) override
    {
        return Docker(args, out, timeoutMs);
    }

    std::string m_strDataRoot;
    std::string m_strPidFile;
};
