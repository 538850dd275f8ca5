// The binding of the CRI client library: loading libcri.so from the
// application directory, configuring its endpoint, and re-creating it with
// back-off when the configuration failed or the runtime answered
// "unimplemented". Everything here runs under m_mtxCri.
#include <ctime>
#include <map>
#include <new>

#include "container/cri/CriBase.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"
#include "host/Singleton.h"

uint32_t DockerContainerParser::m_nCriRecreateCount = 0;
int64_t DockerContainerParser::m_tCriLastRecreate = 0;

namespace {

constexpr const char* kCriLibraryName = "libcri.so";
constexpr uint32_t kMaxCriRecreates = 3;
constexpr int64_t kCriRecreateStepSec = 14400;

// The loader of a library path, created once per process and never released:
// the client starts threads of its own, so the library must never be unloaded,
// and every parser of the process shares the one loaded copy.
hlx::CLibLoader* ProcessLoader(const std::string& path)
{
    static hlx::CMutexUtil s_lock;
    static std::map<std::string, hlx::CLibLoader*>* s_loaders =
        new std::map<std::string, hlx::CLibLoader*>();
    hlx::CMutexLockUtil guard(s_lock);
    auto it = s_loaders->find(path);
    if (it != s_loaders->end()) {
        return it->second;
    }
    hlx::CLibLoader* loader = new (std::nothrow) hlx::CLibLoader(path);
    if (loader != nullptr) {
        s_loaders->emplace(path, loader);
    }
    return loader;
}

}  // namespace

ICRIBase* DockerContainerParser::LoadCriInterface()
{
    if (m_pCriModule != nullptr) {
        return m_pCriModule;
    }
    const std::string path = hlx::CToolUtil::GetApplicationDirPath() + "/" + kCriLibraryName;
    if (!hlx::CFileUtil::IsFile(path)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "Can't find load file %s", path.c_str());
        return nullptr;
    }
    if (m_pCriLoader == nullptr) {
        m_pCriLoader = ProcessLoader(path);
        if (m_pCriLoader == nullptr) {
            HLX_LOG(hlx::HLX_LOG_ERROR, "Cant create CLibLoader");
            return nullptr;
        }
    }
    if (m_pCriLoader->isload()) {
        HLX_LOG(hlx::HLX_LOG_INFO, "OnLoadModule:%s already Loaded.", path.c_str());
    } else if (!m_pCriLoader->load()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "ModuleLoad Fail :%s %s", path.c_str(),
                m_pCriLoader->error().c_str());
        return nullptr;
    }
    auto getModuleBase = reinterpret_cast<PFN_GetModuleBase>(m_pCriLoader->resolve("GetModuleBase"));
    if (getModuleBase == nullptr) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "Failed resolve GetModuleBase");
        return nullptr;
    }
    m_pCriModule = getModuleBase();
    return m_pCriModule;
}

ICRIBase* DockerContainerParser::CreateCriInterface(const std::string& endpoint, int timeoutSec)
{
    // Metadata fetched from another runtime is not this one's.
    DockerMng* registry = CSingleton<DockerMng>::m_pInstance;
    if (registry != nullptr) {
        registry->m_metadataCache.SetEndpoint(endpoint);
    }
    m_strCriEndpoint = endpoint;
    ICRIBase* module = LoadCriInterface();
    if (module == nullptr) {
        return nullptr;
    }
    int errorCode = 0;
    std::string errorMessage;
    if (module->SetEndpoint(endpoint, errorCode, errorMessage, timeoutSec)) {
        m_nCriInitError = 0;
        HLX_LOG(hlx::HLX_LOG_INFO, "Success load cri interface, endpoint: %s , cri ver: %d",
                endpoint.c_str(), module->GetVersion());
    } else {
        HLX_LOG(hlx::HLX_LOG_ERROR,
                "Failed set cri endpoint %s, pCRIBase: %d, errcode: %d, errmsg: %s",
                endpoint.c_str(), 1, errorCode, errorMessage.c_str());
        CMtIntf::AddExceptonInfo("docker_proc_failed", 22, false, false);
        m_nCriInitError = errorCode;
    }
    // Kept in use even after a failed SetEndpoint: the next use retries it.
    m_pCriInterface = module;
    return module;
}

bool DockerContainerParser::InitAndConfigCriInterfaceLocked(int timeoutSec)
{
    std::string endpoint;
    if (!GetCriEndPoint(endpoint)) {
        return false;
    }
    if (m_pCriInterface == nullptr || endpoint != m_strCriEndpoint) {
        CreateCriInterface(endpoint, timeoutSec);
    } else if (m_nCriInitError != 0 || m_nCriLastError == 12) {
        // At once, then 8 h later, then 12 h after that; never a fourth time.
        const int64_t now = static_cast<int64_t>(time(nullptr));
        if (m_nCriRecreateCount < kMaxCriRecreates &&
            now > m_tCriLastRecreate +
                      static_cast<int64_t>(m_nCriRecreateCount + 1) * kCriRecreateStepSec) {
            ++m_nCriRecreateCount;
            m_tCriLastRecreate = now;
            std::string fresh;
            if (GetCriEndPoint(fresh)) {
                CreateCriInterface(fresh, timeoutSec);
            }
        }
    }
    if (m_pCriInterface != nullptr) {
        if (IsCriMode(m_nWorkMode)) {
            m_pK8sCriInterface = m_pCriInterface;
        }
        return true;
    }
    HLX_LOG(hlx::HLX_LOG_WARN, "create containerd cri interface(type: %d) instance failed",
            static_cast<int>(m_nWorkMode));
    CMtIntf::AddExceptonInfo("docker_proc_failed", 13, false, false);
    return false;
}
