#pragma once
// What a VM-sandbox shim ("containerd-shim-vexd-v2") tells about itself in
// /proc, and how containerd's own record of its sandbox is classified. The
// pods' containers live inside a light VM, so the shim is all the host sees.
//
// Everything here is a pure function of its arguments (and of /proc for the
// readers); results are the only report, nothing is logged.
#include <string>

#include "container/cri/CriBase.h"
#include "container/registry/DockerInfo.h"

namespace vexdnative {

// How to reach containerd for one shim: its "-address", "-namespace" and "-id"
// arguments. Usable when all three are non-empty.
struct Runtime {
    std::string m_strAddress;
    std::string m_strNamespace;
    std::string m_strId;
};

// Source classes of GetSource.
constexpr int kSourceNone = 0;  // not a sandbox of interest
constexpr int kSourceCri = 1;   // a Kubernetes pod, managed through the CRI
constexpr int kSourceFaas = 2;  // a FaaS sandbox, managed outside the CRI

// Most bytes a bounded /proc read accepts.
constexpr size_t kMaxProcFileBytes = 65536;

// cmdline in the /proc/<pid>/cmdline form (NUL-separated). True when "-id",
// "-namespace" and "-address" all got a non-empty value; the later of two
// occurrences wins.
bool ParseCommandLine(const std::string& cmdline, Runtime& rt);

// The runtime of a live shim: /proc/<pid> owned by root, the executable named
// containerd-shim-vexd-v2, and the same process (start time) before and after
// its command line was read.
bool ReadRuntime(int pid, Runtime& rt);

// kSourceNone, kSourceCri or kSourceFaas.
int GetSource(const ContainerdNativeInfo& info);

// The pod object id of a sandbox record ("vexd-" + a formatted SHA-256 of the
// asset id for FaaS sandboxes, "vexd-" + the asset or container id otherwise)
// and the asset name carried in an asset id.
bool GetIdentity(const ContainerdNativeInfo& info, std::string& objId, std::string& assetName);

// The stored OCI runtime document of a record into the pod record: host name,
// process arguments, permitted capabilities and mounts, each within its
// limits (cut or skipped, never failed). False when there is no usable spec
// (NUL bytes, more than 262144 bytes, another type, not a JSON object).
bool ReadRuntimeSpec(const ContainerdNativeInfo& native, DockerInfo& info);

// Reads a whole file in 4096-byte pieces with close-on-exec, retrying reads a
// signal interrupted; false when it cannot be read or would pass maxBytes.
bool ReadBoundedFile(const std::string& path, std::string& out,
                     size_t maxBytes = kMaxProcFileBytes);

// Two /proc/<pid>/stat texts describe the same process: both have fields 3 to
// 22 after the command name's last ")" and agree on field 22 (start time).
bool SameStartTime(const std::string& statBefore, const std::string& statAfter);

}  // namespace vexdnative
