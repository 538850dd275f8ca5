#pragma once
// What the CRI tests share: one containerd for the whole program (started on
// first use, stopped when the tests end) with one pod and one container in
// it, and an application directory holding a copy of libcri.so.
#include <string>

#include "support/ContainerdEnv.h"

namespace critest {

struct SharedPod {
    fixture::CriPod pod;
    std::string containerId;
    uint32_t containerPid = 0;
    uint32_t pausePid = 0;
    std::string hostMount;  // host side of the container's bind mount
};

// Null (with the reason in why) when containerd cannot run here.
using fixture::SharedContainerd;
// The pod "web" in namespace "shop" with container "app"; null on failure.
const SharedPod* SharedWebPod(std::string& why);
// A directory holding a copy of the built libcri.so.
inline const std::string& AppDirWithClient()
{
    return fixture::AppDirWithClient("cri", PROCMNG_LIBCRI_PATH);
}
// A fresh temporary directory of this test program (removed at exit).
inline std::string MakeTempDir(const std::string& tag)
{
    return fixture::MakeProgramTempDir("cri", tag);
}

}  // namespace critest
