/*
 * Keeps one lazily started containerd and a list of temporary directories in globals shared by the
 * whole test program. A googletest environment, registered during static initialization, tears
 * both down after the tests. Callers only borrow the returned pointer, which dies in that
 * teardown.
 */
#include "support/ContainerdEnv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "support/EngineDaemon.h"

namespace fixture {

namespace {

std::unique_ptr<Containerd> g_containerd;
std::string g_containerdError;
// Set before the first start attempt, so a failed start is not retried: later callers get null and
// the same saved error.
bool g_started = false;
std::vector<std::string> g_tempDirs;

class Env : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (g_containerd) {
            g_containerd->Stop();
            g_containerd.reset();
        }
        for (const auto& d : g_tempDirs) {
            std::string cmd = "rm -rf --one-file-system '" + d + "'";
            if (std::system(cmd.c_str()) != 0) {
                ADD_FAILURE() << "cannot remove " << d;
            }
        }
        g_tempDirs.clear();
    }
};

// googletest takes ownership of the Env and deletes it.
const bool g_registered = [] {
    ::testing::AddGlobalTestEnvironment(new Env);
    return true;
}();

}  // namespace

Containerd* SharedContainerd(std::string& why)
{
    (void)g_registered;
    if (!g_started) {
        g_started = true;
        g_containerd = std::make_unique<Containerd>();
        if (!g_containerd->Start(g_containerdError)) {
            g_containerd.reset();
        }
    }
    why = g_containerdError;
    return g_containerd.get();
}

std::string MakeProgramTempDir(const std::string& area, const std::string& tag)
{
    (void)g_registered;
    std::string tmpl = "/tmp/procmng-" + area + "-" + std::to_string(::getpid()) + "-" + tag + "-XXXXXX";
    // mkdtemp overwrites the trailing XXXXXX in place, so tmpl then holds the real path.
    if (::mkdtemp(&tmpl[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return std::string();
    }
    g_tempDirs.push_back(tmpl);
    return tmpl;
}

const std::string& AppDirWithClient(const std::string& area, const std::string& libPath)
{
    static std::string dir;
    // Once dir is set, later calls return it whatever their arguments, with no second copy.
    if (dir.empty()) {
        dir = MakeProgramTempDir(area, "app");
        std::string out;
        if (enginetest::RunCommand({"cp", libPath, dir + "/libcri.so"}, &out) != 0) {
            ADD_FAILURE() << "cannot copy " << libPath << ": " << out;
        }
    }
    return dir;
}

}  // namespace fixture
