// containerd's stored record of a VM sandbox: the OCI runtime document's bytes read
// into the pod record, and the labels that classify the sandbox and name the
// pod. The bytes before a first NUL are "key=value" label lines, the rest the
// OCI runtime document (which must not hold NULs, so this also reaches its
// parser).
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "container/sandbox/VexdNative.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ContainerdNativeInfo native;
    native.m_strId = "sandbox-1";
    native.m_strRuntime = "io.containerd.vexd.v2";
    native.m_strSpecTypeUrl = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (nul != nullptr) {
        std::string labels = fuzz::Text(data, static_cast<size_t>(nul - data));
        size_t start = 0;
        while (start < labels.size()) {
            size_t end = labels.find('\n', start);
            if (end == std::string::npos) {
                end = labels.size();
            }
            std::string line = labels.substr(start, end - start);
            size_t eq = line.find('=');
            native.m_mapLabels[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
            start = end + 1;
        }
        native.m_strSpecValue = fuzz::Text(nul + 1, static_cast<size_t>(data + size - nul - 1));
    } else {
        native.m_strSpecValue = fuzz::Text(data, size);
    }

    DockerInfo info;
    vexdnative::ReadRuntimeSpec(native, info);
    vexdnative::GetSource(native);
    std::string objId, assetName;
    vexdnative::GetIdentity(native, objId, assetName);
    return 0;
}
