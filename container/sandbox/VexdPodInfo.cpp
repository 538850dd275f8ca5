// The pod record of a VM-sandboxed pod. Its processes live inside a VM, so
// the pod itself is reported as one container record: a FaaS sandbox from
// containerd's own record of it, a Kubernetes pod from the CRI's pod status.
// The result code is the only report; the pod worker logs it.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "container/cri/CriBase.h"
#include "container/runtime/DockerContainerParser.h"
#include "container/sandbox/VexdNative.h"
#include "host/Config.h"
#include "host/Singleton.h"

namespace {

constexpr size_t kMaxSandboxId = 256;
constexpr size_t kMaxPodUid = 256;
constexpr size_t kMaxObjIdLabel = 256;
constexpr size_t kMaxRuleObjId = 256;
constexpr size_t kMaxImage = 1024;
constexpr size_t kMaxPodField = 1024;
constexpr size_t kMaxIp = 256;
constexpr int kNativeTimeoutMs = 2000;
constexpr uint64_t kNativeMaxResponse = 4194304;
constexpr int kCriConfigTimeoutSec = 10;
constexpr int kCriInspectTimeoutSec = 5;
constexpr size_t kMaxRuleMember = 32768;
// Each rule costs its members plus 64 bytes of framing, so 32768 - 64 = 32704 is the most the
// members of one rule may add up to.
constexpr size_t kMaxRuleSum = 32704;
constexpr size_t kMaxRuleJson = 32768;
constexpr size_t kMaxTagElem = 127;
// Three entries of 127 bytes joined by two commas just fill it: 3 * 127 + 2 = 383.
constexpr size_t kMaxTagList = 383;

// 1700000000 becomes "2023-11-14T22:13:20Z"; a time gmtime_r cannot represent gives an empty
// string. With four-digit years the text has a fixed width, so comparing two strings compares the
// times, and CVexdPodWorker::Refresh relies on that to choose between two sandboxes of one pod.
std::string UtcText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) {
        return std::string();
    }
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

const std::string* Find(const std::map<std::string, std::string>& m, const char* key)
{
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

void MarkTruncated(DockerInfo& info, const char* what)
{
    info.m_strTruncInfo += info.m_strTruncInfo.empty() ? what : std::string("|") + what;
}

// The rule members that reach the rule JSON fit its 32768-byte limit, with
// 64 bytes of framing per rule and 2 for the brackets.
bool RulesFit(const std::vector<_CollectRule>& rules)
{
    size_t budget = 2;
    for (const _CollectRule& r : rules) {
        const size_t parts[] = {r.m_strProduct.size(), r.m_strCheckKey.size(),
                                r.m_strObjIdKey.size(), r.m_strObjId.size()};
        size_t s = 0;
        for (size_t p : parts) {
            // Bounding each part before adding it keeps the sum far from wrapping, whatever sizes
            // the labels produced.
            if (p > kMaxRuleMember) {
                return false;
            }
            s += p;
        }
        // s is tested first because kMaxRuleSum - s is unsigned and would wrap. A single rule with
        // s = 32702 passes, since 2 + 32702 + 64 is exactly 32768; one byte more is refused.
        if (s > kMaxRuleSum || budget > kMaxRuleSum - s) {
            return false;
        }
        budget += s + 64;
    }
    return true;
}

}  // namespace

// Tries containerd directly when the caller knows the shim's runtime, and otherwise, or when the
// sandbox is not a FaaS one, asks the CRI. podKey names the pod the record belongs to. It is
// cleared first and set as soon as it is known, so a failure after that point still tells the
// caller which pod was meant.
int DockerContainerParser::CreateVexdPodInfo(const std::string& sandboxId, DockerInfo& info,
                                             std::string& podKey, const vexdnative::Runtime* rt)
{
    podKey.clear();
    if (rt != nullptr && !rt->m_strAddress.empty() && !rt->m_strNamespace.empty() &&
        !rt->m_strId.empty()) {
        ICRIBase* module = nullptr;
        {
            // m_mtxCri covers loading the module and is released before the native query, which
            // may take up to its own timeout.
            hlx::CMutexLockUtil lock(m_mtxCri);
            module = LoadCriInterface();
        }
        ContainerdNativeInfo native;
        int errorCode = 0;
        std::string errorMessage;
        // containerd's own service answers on its socket; no CRI lock needed.
        if (module != nullptr &&
            module->InspectNativeContainer(rt->m_strAddress, rt->m_strNamespace, sandboxId, native,
                                           errorCode, errorMessage, kNativeTimeoutMs,
                                           kNativeMaxResponse) &&
            vexdnative::GetSource(native) == vexdnative::kSourceFaas) {
            info.m_bNativeSource = true;
            std::string assetName;
            // A sandbox already known to be FaaS does not fall back to the CRI when its identity
            // is unusable; it fails here with podKey still empty.
            if (!vexdnative::GetIdentity(native, info.m_strId, assetName)) {
                return kVexdPodObjIdInvalid;
            }
            info.m_strHeartObjId = info.m_strId;
            info.m_bVexdPod = true;
            info.m_bComplete = true;
            if (native.m_strImage.size() <= kMaxImage) {
                info.m_strImage = native.m_strImage;
            }
            info.m_strName = native.m_strId;
            // The prefix sets these keys apart from those of CRI pods, which are the bare pod UID.
            podKey = "sb|" + info.m_strId;
            if (native.m_bHasCreatedAt && native.m_llCreatedAtSec >= 0) {
                info.m_strStartTime = UtcText(native.m_llCreatedAtSec);
            }
            // A missing or unusable spec still leaves a usable record.
            vexdnative::ReadRuntimeSpec(native, info);
            return kVexdPodSuccess;
        }
    }

    if (sandboxId.empty() || sandboxId.size() > kMaxSandboxId) {
        return kVexdPodInvalidSandbox;
    }
    Initk8sInfo();
    std::map<std::string, std::string> status;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> annotations;
    {
        // The lock is held over both configuring and asking, because m_pCriInterface is shared and
        // must stay as configured until the answer is in.
        hlx::CMutexLockUtil lock(m_mtxCri);
        if (!InitAndConfigCriInterfaceLocked(kCriConfigTimeoutSec) || m_pCriInterface == nullptr ||
            !m_pCriInterface->InspectPodStatus(sandboxId, status, labels, annotations,
                                               kCriInspectTimeoutSec)) {
            return kVexdPodCriFailed;
        }
    }
    const std::string* answeredId = Find(status, "container_id");
    // The match is exact, so an answer about another sandbox, or under a shortened id, is never
    // recorded for this one.
    if (answeredId == nullptr || *answeredId != sandboxId) {
        return kVexdPodSandboxIdMismatch;
    }
    const std::string* uid = Find(status, "podUid");
    if (uid == nullptr || uid->empty() || uid->size() > kMaxPodUid) {
        return kVexdPodUidInvalid;
    }
    // Set before the label checks below, so that a pod with a bad object id label keeps its place
    // in the worker's table while the build is retried.
    podKey = *uid;

    std::string objIdKey = "io.kubernetes.pod.uid";
    CBrumeControl* control = CSingleton<CBrumeControl>::m_pInstance;
    std::string switchValue;
    // The switch names a different label to take the object id from. An empty or overlong value
    // leaves the default in force, but a usable one replaces it entirely: if the pod lacks that
    // label the build fails, without falling back to the UID label.
    if (control != nullptr && control->GetSwitchByKey("vexd_cri_pod_id", switchValue) &&
        !switchValue.empty() && switchValue.size() <= kMaxObjIdLabel) {
        objIdKey = switchValue;
    }
    const std::string* objLabel = Find(labels, objIdKey.c_str());
    if (objLabel == nullptr || objLabel->empty() || objLabel->size() > kMaxObjIdLabel) {
        return kVexdPodObjIdInvalid;
    }
    std::string objId = "vexd-" + *objLabel;

    std::vector<_CollectRule> rules;
    if (GetPodRuleInfos(labels, annotations, rules) && !rules.empty()) {
        for (const _CollectRule& r : rules) {
            // The first rule marked as heart object decides and later ones are not looked at. With
            // a label value of "a1b2" the id is "vexd-a1b2"; a heart rule with the id "web" makes
            // it "vexd-web", and one with an empty id leaves it alone.
            if (!r.m_bHeartObj) {
                continue;
            }
            if (r.m_strObjId.size() > kMaxRuleObjId) {
                return kVexdPodObjIdInvalid;
            }
            if (!r.m_strObjId.empty()) {
                objId = "vexd-" + r.m_strObjId;
            }
            break;
        }
        if (RulesFit(rules)) {
            GetRuleInfoJsonStr(rules, info.m_strRuleData);
            // RulesFit counts the raw members, so the finished text is measured again. Rule data
            // that does not fit is dropped whole, never cut, and the pod is still reported with
            // "rule" as its truncation mark.
            if (info.m_strRuleData.size() > kMaxRuleJson) {
                info.m_strRuleData.clear();
                info.m_strTruncInfo = "rule";
            }
        } else {
            info.m_strTruncInfo = "rule";
        }
    }

    // Nothing from here on fails the build. The fields below are optional, and one that is missing
    // or too long is left unset.
    info.m_strId = objId;
    info.m_strHeartObjId = objId;
    info.m_strSandboxId = sandboxId;
    info.m_strPodUid = *uid;
    info.m_bK8s = true;
    info.m_bComplete = true;
    info.m_bVexdPod = true;
    const std::string* v = Find(status, "podName");
    if (v != nullptr && v->size() <= kMaxPodField) {
        info.m_strName = *v;
        info.m_strPodName = *v;
    }
    v = Find(status, "podNamespace");
    if (v != nullptr && v->size() <= kMaxPodField) {
        info.m_strNamespace = *v;
    }
    v = Find(status, "ip");
    if (v != nullptr && v->size() <= kMaxIp) {
        info.m_strIp = *v;
    }
    v = Find(status, "created_at");
    // strtoll accepts an empty string as 0, which would turn into a start time in 1970.
    if (v != nullptr && !v->empty()) {
        errno = 0;
        char* end = nullptr;
        long long ns = std::strtoll(v->c_str(), &end, 10);
        // The whole value must be a number within range; trailing text or an overflow leaves the
        // start time empty. The value is in nanoseconds, so 1700000000123456789 is cut to
        // 1700000000 seconds.
        if (errno == 0 && end == v->c_str() + v->size()) {
            info.m_strStartTime = UtcText(ns / 1000000000LL);
        }
    }
    {
        hlx::CMutexLockUtil lock(m_mtxK8sInfo);
        info.m_strClusterId = m_strK8sClusterId;
        info.m_strClusterName = m_strK8sClusterName;
        info.m_strNodeId = m_strK8sNodeId;
        info.m_strNodeName = m_strK8sNodeName;
    }
    // Has to come after the namespace is set and before the tag list is made, which reads
    // m_nSystemNamespace.
    if (StartsWith(info.m_strNamespace, "kube-")) {
        info.m_nSystemNamespace = 1;
    }
    GenerateVexdPodTagList(labels, info);
    info.m_strPodLabels.clear();
    return kVexdPodSuccess;
}

// Derives the app entry and the comma-joined tag list from the pod's labels. The list is all or
// nothing: one entry that does not fit empties it and adds "tag" to the truncation mark, giving
// "rule|tag" if the rules were dropped too.
void DockerContainerParser::GenerateVexdPodTagList(const std::map<std::string, std::string>& labels,
                                                   DockerInfo& info)
{
    info.m_strTagList.clear();
    info.m_strPodLabels.clear();
    info.m_strApp.clear();
    for (const auto& kv : labels) {
        const std::string entry = kv.first + ":" + kv.second;
        if (entry.size() > kMaxTagElem) {
            continue;
        }
        // An exact "app" label wins and ends the search. Until one turns up, the first key in map
        // order that merely contains "app" is held as a stand-by, and an entry over 127 bytes
        // counts for neither.
        if (kv.first == "app") {
            info.m_strApp = entry;
            break;
        }
        if (info.m_strApp.empty() && kv.first.find("app") != std::string::npos) {
            info.m_strApp = entry;
        }
    }
    // Pods of a system namespace keep their app entry but get no tags, and this is not marked as
    // truncation.
    if (info.m_nSystemNamespace == 1) {
        return;
    }
    std::string tags = "namespace:" + info.m_strNamespace;
    if (info.m_strNamespace.empty() || tags.size() > kMaxTagElem) {
        MarkTruncated(info, "tag");
        return;
    }
    for (const auto& kv : labels) {
        const std::string& key = kv.first;
        // The prefixes match only at the start of the key, so "kubernetes.io/os" is left out while
        // "app.kubernetes.io/name" is kept.
        if (StartsWith(key, "io.kubernetes") || StartsWith(key, "kubernetes.io/") ||
            StartsWith(key, "k8s.io/") || m_setIgnoredLabelKeys.count(key) != 0) {
            continue;
        }
        const std::string entry = key + ":" + kv.second;
        // The extra 1 is the joining comma: with 300 bytes so far, an entry of 82 fits (383) and
        // one of 83 does not.
        if (entry.size() > kMaxTagElem || tags.size() + 1 + entry.size() > kMaxTagList) {
            info.m_strTagList.clear();
            MarkTruncated(info, "tag");
            return;
        }
        if (!info.m_strPodLabels.empty()) {
            info.m_strPodLabels += ",";
        }
        info.m_strPodLabels += entry;
        tags += "," + entry;
    }
    info.m_strTagList = tags;
}
