/*
 * Keeps one process-wide settings object behind a mutex and derives URLs and image names from
 * copies of it. Get and Set copy the whole struct under the lock, so a reader sees either the old
 * or the new settings, never a mixture.
 */
#include "container/runtime/K8sSettings.h"

#include <mutex>

namespace {

std::mutex& SettingsLock()
{
    static std::mutex m;
    return m;
}

stK8sSettings& Current()
{
    static stK8sSettings s;
    return s;
}

}  // namespace

stK8sSettings CK8sSettings::Get()
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    return Current();
}

void CK8sSettings::Set(const stK8sSettings& settings)
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    Current() = settings;
}

void CK8sSettings::Reset() { Set(stK8sSettings()); }

std::string CK8sSettings::InstanceIdUrl()
{
    std::string base = Get().m_strInstanceMetadataAddress;
    if (base.empty()) return "";
    if (base.find("://") == std::string::npos) base = "http://" + base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/latest/meta-data/instance-id";
}

bool CK8sSettings::NodeIdLookupEnabled()
{
    std::lock_guard<std::mutex> lock(SettingsLock());
    return !Current().m_strInstanceMetadataAddress.empty();
}

std::string CK8sSettings::PauseImage() { return Get().m_strPauseImageRegistry + "/library/pause:3.6"; }
