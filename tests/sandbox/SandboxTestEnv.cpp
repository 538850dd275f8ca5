#include "SandboxTestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

#include "support/EngineDaemon.h"

namespace sbtest {

namespace {

// Reads to the end instead of asking for a size, since files under /proc report 0. A file that
// cannot be opened gives an empty text.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string UniqueName(const std::string& tag)
{
    static std::atomic<int> serial{0};
    return "sandbox" + std::to_string(::getpid()) + "-" + tag + std::to_string(++serial);
}

std::string InstallShim(const std::string& fileName)
{
    const std::string dir = MakeTempDir("shim");
    // Tests also run it as another user.
    ::chmod(dir.c_str(), 0755);
    const std::string path = dir + "/" + fileName;
    std::string out;
    if (enginetest::RunCommand({"cp", VEXD_TEST_SHIM, path}, &out) != 0) {
        ADD_FAILURE() << "cannot install the shim: " << out;
        return std::string();
    }
    return path;
}

std::unique_ptr<ChildProcess> StartShim(const std::string& exe, const ShimArgs& args)
{
    std::vector<std::string> argv = {exe, "-namespace", args.ns, "-id", args.id};
    if (args.withAddress) {
        argv.push_back("-address");
        argv.push_back(args.address);
    }
    if (!args.comm.empty()) {
        argv.push_back("--comm=" + args.comm);
    }
    const uid_t uid = args.uid;
    std::function<bool()> setup;
    // The group goes first: after setuid has given up root, setgid would be refused.
    if (uid != 0) {
        setup = [uid] { return ::setgid(uid) == 0 && ::setuid(uid) == 0; };
    }
    auto child = std::make_unique<ChildProcess>(argv, setup);
    if (!child->WaitExec()) {
        ADD_FAILURE() << "shim " << exe << " did not start";
        return nullptr;
    }
    // Exec sets the command name from the file name, so WaitExec alone is too early; the shim
    // renames itself afterwards.
    const std::string commPath = "/proc/" + std::to_string(child->Pid()) + "/comm";
    if (!ChildProcess::WaitFor([&] { return ReadAll(commPath).compare(0, 5, "vexd-") == 0; })) {
        ADD_FAILURE() << "shim " << exe << " kept its command name";
        return nullptr;
    }
    return child;
}

bool CreateNativeContainer(fixture::Containerd& c, const std::string& ns, const std::string& id,
                           const std::map<std::string, std::string>& labels, std::string& error,
                           const std::vector<std::string>& extraArgs)
{
    // Images belong to a namespace, so one import serves later calls for it. The key does not
    // include the containerd, so c must be the same instance throughout the program. A failed
    // import stays unmarked and is tried again.
    static std::map<std::string, bool> imported;
    std::string out;
    if (!imported[ns]) {
        if (enginetest::RunCommand({"ctr", "-a", c.Socket(), "-n", ns, "images", "import", "--snapshotter",
                                    "overlayfs", c.Dir() + "/images/tools.tar"},
                                   &out) != 0) {
            error = "ctr images import: " + out;
            return false;
        }
        imported[ns] = true;
    }
    std::vector<std::string> argv = {"ctr", "-a", c.Socket(), "-n", ns, "containers", "create",
                                     "--snapshotter", "overlayfs", "--runtime",
                                     "io.containerd.vexd.v2"};
    for (const auto& kv : labels) {
        argv.push_back("--label");
        argv.push_back(kv.first + "=" + kv.second);
    }
    // Options have to come before the positional image and id.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // A spec of its own comes without an image.
    if (std::find(extraArgs.begin(), extraArgs.end(), "--config") == extraArgs.end()) {
        argv.push_back(c.ToolsImage());
    }
    argv.push_back(id);
    if (enginetest::RunCommand(argv, &out) != 0) {
        error = "ctr containers create: " + out;
        return false;
    }
    return true;
}

bool DeleteNativeContainer(fixture::Containerd& c, const std::string& ns, const std::string& id)
{
    std::string out;
    return enginetest::RunCommand({"ctr", "-a", c.Socket(), "-n", ns, "containers", "delete", id}, &out) == 0;
}

}  // namespace sbtest
