// The installed package: `cmake --install` into a scratch prefix, the tool run
// from there, and the example agent built against it with find_package.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/EngineDaemon.h"

namespace {

std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef PROCMNG_SANITIZED
        GTEST_SKIP() << "the installed libraries carry the sanitizer runtime an agent lacks";
#endif
        m_source = Env("PROCMNG_SOURCE_DIR");
        m_build = Env("PROCMNG_BINARY_DIR");
        if (m_source.empty() || m_build.empty()) {
            GTEST_SKIP() << "run through ctest (PROCMNG_SOURCE_DIR, PROCMNG_BINARY_DIR)";
        }
        m_dir = enginetest::MakeScratchDir("package", "install");
        ASSERT_FALSE(m_dir.empty());
        m_prefix = m_dir + "/prefix";
    }
    void TearDown() override
    {
        if (!m_dir.empty()) {
            enginetest::RunCommand({"rm", "-rf", m_dir});
        }
    }
    int Run(const std::vector<std::string>& argv, std::string* out)
    {
        int rc = enginetest::RunCommand(argv, out, 600000);
        return rc;
    }

    std::string m_source;
    std::string m_build;
    std::string m_dir;
    std::string m_prefix;
};

TEST_F(Package, InstallsALayoutAnAgentBuildsAgainstAndARunnableTool)
{
    std::string out;
    ASSERT_EQ(Run({"cmake", "--install", m_build, "--prefix", m_prefix}, &out), 0) << out;
    for (const char* f :
         {"/lib/libprocmng.so", "/lib/libprocmng_host.so", "/include/procmng/proc/ProcMng.h",
          "/include/procmng/host/HlxLog.h", "/include/procmng/net/TcpInetDiag.h",
          "/include/procmng/container/processor/DockerProcessor.h",
          "/include/procmng/budget/ModuleCommon/SmartQueue/proc_info_budget_adapter.h",
          "/lib/cmake/procmng/procmngConfig.cmake", "/lib/pkgconfig/procmng.pc",
          "/lib/procmng/procmng", "/lib/procmng/libcri.so", "/lib/procmng/libcri_api.so",
          "/bin/procmng"}) {
        EXPECT_TRUE(Exists(m_prefix + f)) << f;
    }
    // Our stand-in's sources stay out of the library's headers.
    EXPECT_FALSE(Exists(m_prefix + "/include/procmng/host/standin"));

    // The installed tool runs from its application directory.
    ASSERT_EQ(Run({m_prefix + "/bin/procmng", "show", std::to_string(getpid()), "--json",
                   "--no-containers"},
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("\"pid\":" + std::to_string(getpid())), std::string::npos) << out;

    // pkg-config points at the installed headers and library.
    ASSERT_EQ(enginetest::RunCommand({"pkg-config", "--cflags", "--libs", "procmng"}, &out, 60000,
                                     {"PKG_CONFIG_PATH=" + m_prefix + "/lib/pkgconfig"}),
              0)
        << out;
    std::istringstream flags(out);
    std::string flag;
    bool include = false;
    bool lib = false;
    while (flags >> flag) {
        include = include || (flag.rfind("-I", 0) == 0 && Exists(flag.substr(2) + "/proc/ProcMng.h"));
        lib = lib || (flag.rfind("-L", 0) == 0 && Exists(flag.substr(2) + "/libprocmng.so"));
    }
    EXPECT_TRUE(include) << out;
    EXPECT_TRUE(lib) << out;
    EXPECT_NE(out.find("-lprocmng"), std::string::npos) << out;

    // The example agent, built against the installed package only.
    std::string agentBuild = m_dir + "/agent";
    ASSERT_EQ(Run({"cmake", "-S", m_source + "/examples/agent", "-B", agentBuild,
                   "-DCMAKE_PREFIX_PATH=" + m_prefix},
                  &out),
              0)
        << out;
    ASSERT_EQ(Run({"cmake", "--build", agentBuild}, &out), 0) << out;
    // The compiler's warnings about the example (not make's about clocks).
    std::istringstream build(out);
    std::string buildLine;
    while (std::getline(build, buildLine)) {
        EXPECT_FALSE(buildLine.find("agent.cpp:") != std::string::npos &&
                     buildLine.find("warning:") != std::string::npos)
            << buildLine;
    }
    ASSERT_EQ(Run({agentBuild + "/example_agent"}, &out), 0) << out;
    // Its exec'd child: the chain starts at it and goes on to the agent.
    std::istringstream in(out);
    std::string line;
    std::string exec;
    std::string chain;
    std::string handler;
    std::string container;
    while (std::getline(in, line)) {
        if (line.rfind("exec: ", 0) == 0) exec = line;
        if (line.rfind("chain: ", 0) == 0) chain = line;
        if (line.rfind("handler: ", 0) == 0) handler = line;
        if (line.rfind("container: ", 0) == 0) container = line;
    }
    ASSERT_NE(exec.find(" sleep 30"), std::string::npos) << out;
    std::string child = exec.substr(6, exec.find(' ', 6) - 6);
    EXPECT_EQ(chain.rfind("chain: [{\"" + child + "\":\"sleep 30\"},{\"", 0), 0u) << chain;
    EXPECT_NE(chain.find("example_agent"), std::string::npos) << chain;
    EXPECT_EQ(handler, "handler: " + child + " entered the snapshot: sleep 30") << out;
    EXPECT_EQ(container, "container: none") << out;
}

}  // namespace
