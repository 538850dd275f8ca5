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
//
// ImportBusybox, Run ("podman run -d --cgroup-parent=<parent>" + args),
// Remove, InitPid, Name, Socket, Dir, Pid and CgroupParent (container cgroups
// are <parent>/libpod-<id> in every hierarchy) come from
// enginetest::EngineDaemon.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/EngineDaemon.h"

class Podman : public enginetest::EngineDaemon {
public:
    explicit Podman(const std::string& owner);

    static bool Installed();
    static std::string SkipReason();

    // Writes the configuration, starts the API service, waits for /_ping.
    bool Start(std::string& error);
    // The podman client with this instance's configuration.
    int Cli(const std::vector<std::string>& args, std::string* out = nullptr, int timeoutMs = 120000);

private:
    int Client(const std::vector<std::string>& args, std::string* out, int timeoutMs) override
    {
        return Cli(args, out, timeoutMs);
    }
    std::vector<std::string> RunOptions() const override { return {"--cgroup-parent=" + m_strCgroupParent}; }
    std::vector<std::string> RemoveOptions() const override { return {"-t", "0"}; }
    std::vector<std::string> Env() const;
};
