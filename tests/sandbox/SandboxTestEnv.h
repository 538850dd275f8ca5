#pragma once
// What the sandbox tests share: stand-in shims installed under the real shim's
// file name in a temp dir, one containerd for the whole program (started on
// first use, stopped when the tests end) and an application directory
// holding a copy of libcri.so.
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ContainerdEnv.h"

namespace sbtest {

// A fresh temporary directory of this test program (removed at exit).
inline std::string MakeTempDir(const std::string& tag)
{
    return fixture::MakeProgramTempDir("sandbox", tag);
}

// Path of a copy of the stand-in shim named fileName (default: the real
// shim's file name) in a directory of its own.
std::string InstallShim(const std::string& fileName = "containerd-shim-vexd-v2");

struct ShimArgs {
    std::string address;
    std::string ns;
    std::string id;
    std::string comm;  // empty: "vexd-" + the start of the id
    uid_t uid = 0;     // non-zero: drop to this user before exec
    bool withAddress = true;
};

// Starts the shim at exe with "-namespace", "-address" and "-id" as the real
// shim gets them; null unless it is running with its "vexd-" command name.
std::unique_ptr<ChildProcess> StartShim(const std::string& exe, const ShimArgs& args);

// Null (with the reason in why) when containerd cannot run here.
using fixture::SharedContainerd;
// A directory holding a copy of the built libcri.so.
inline const std::string& AppDirWithClient()
{
    return fixture::AppDirWithClient("sandbox", PROCMNG_LIBCRI_PATH);
}

// `ctr containers create` of a container with the sandbox runtime that is
// never started: containerd's own record of a sandbox. With "--config" among
// extraArgs the record holds that spec and no image.
bool CreateNativeContainer(fixture::Containerd& c, const std::string& ns, const std::string& id,
                           const std::map<std::string, std::string>& labels, std::string& error,
                           const std::vector<std::string>& extraArgs = {});
bool DeleteNativeContainer(fixture::Containerd& c, const std::string& ns, const std::string& id);

// A name unique to this program and call ("sandbox<pid>-<tag><n>").
std::string UniqueName(const std::string& tag);

}  // namespace sbtest
