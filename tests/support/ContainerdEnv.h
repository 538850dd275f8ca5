#pragma once
// What the test programs that talk to a real containerd share (cri,
// sandbox): one containerd for the whole program, started on first use, and
// temporary directories; both go away when the tests end.
#include <string>

#include "support/Containerd.h"

namespace fixture {

// Null (with the reason in why) when containerd cannot run here.
Containerd* SharedContainerd(std::string& why);
// A fresh directory /tmp/procmng-<area>-<pid>-<tag>-XXXXXX.
std::string MakeProgramTempDir(const std::string& area, const std::string& tag);
// A directory of this program holding a copy of the client library at
// libPath under the name libcri.so.
const std::string& AppDirWithClient(const std::string& area, const std::string& libPath);

}  // namespace fixture
