// Tag lists and data collection rules of container records.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "container/runtime/DockerContainerParser.h"
#include "host/HlxLog.h"
#include "host/HlxUtil.h"
#include "host/Monitor.h"

namespace {

// Limits of the tag list the agent reports with a container.
const size_t MAX_TAG_LIST_ELEM_SIZE = 127;
// The two limits are tested differently: an element of exactly 127 characters still fits, while a
// list must stay below 384, so 383 is the longest.
const size_t MAX_TAG_LIST_SIZE = 384;

// The first map wins when both hold the key. The pointer refers into the map, so it is valid only
// while that entry exists; a key with an empty value still counts as found.
const std::string* FindKey(const std::map<std::string, std::string>& first,
                           const std::map<std::string, std::string>& second, const std::string& key)
{
    auto it = first.find(key);
    if (it != first.end()) return &it->second;
    it = second.find(key);
    if (it != second.end()) return &it->second;
    return nullptr;
}

std::string Join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

// A list that would not fit is reported empty, never cut, so the agent
// never matches on a partial list; the record says why.
void MarkTagTruncated(DockerInfo& info)
{
    // Reasons are joined with "|", so a mark set earlier for another field is kept.
    info.m_strTruncInfo += info.m_strTruncInfo.empty() ? "tag" : "|tag";
    CMtIntf::AddExceptonInfo("docker_proc_failed", 15, false, true);
}

}  // namespace

// Swapping keeps the time under the lock short. Afterwards the caller's vector holds the previous
// rules, and an empty vector passed in removes all rules.
bool DockerContainerParser::SetPodCollectRules(std::vector<_CollectRule>& rules)
{
    hlx::CMutexLockUtil lock(m_mtxRules);
    m_vecCollectRules.swap(rules);
    return true;
}

// Appends to matched and returns whether it holds anything, so the caller must pass it empty for
// the result to mean that a rule matched.
bool DockerContainerParser::GetPodRuleInfos(std::map<std::string, std::string>& labels,
                                            std::map<std::string, std::string>& annotations,
                                            std::vector<_CollectRule>& matched)
{
    if (labels.empty() && annotations.empty()) return false;
    hlx::CMutexLockUtil lock(m_mtxRules);
    for (const _CollectRule& rule : m_vecCollectRules) {
        const std::string* value = FindKey(labels, annotations, rule.m_strMatchKey);
        if (value == nullptr) continue;
        // An empty match value accepts any value of the key; otherwise the whole value must be
        // equal, including case.
        if (!rule.m_strMatchValue.empty() && rule.m_strMatchValue != *value) continue;
        // The object id belongs to this pod alone, so it is set on a copy; the shared rules stay
        // unchanged for the next pod.
        _CollectRule copy = rule;
        const std::string* objId = FindKey(labels, annotations, rule.m_strObjIdKey);
        if (objId != nullptr) copy.m_strObjId = *objId;
        matched.push_back(copy);
    }
    return !matched.empty();
}

// Builds an array with one object per rule, such as [{"product":"p","check_key":"k","id":"7"}] for
// a rule whose object id key is "id". With no rules it returns false and leaves json as it was.
bool DockerContainerParser::GetRuleInfoJsonStr(std::vector<_CollectRule>& rules, std::string& json)
{
    if (rules.empty()) return false;
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    writer.StartArray();
    for (const _CollectRule& rule : rules) {
        writer.StartObject();
        if (!rule.m_strProduct.empty()) {
            writer.Key("product");
            writer.String(rule.m_strProduct.data(), static_cast<rapidjson::SizeType>(rule.m_strProduct.size()));
        }
        writer.Key("check_key");
        writer.String(rule.m_strCheckKey.data(), static_cast<rapidjson::SizeType>(rule.m_strCheckKey.size()));
        if (!rule.m_strObjId.empty()) {
            // The member name comes from the rule itself. Without an object id the member is left
            // out rather than written empty.
            writer.Key(rule.m_strObjIdKey.data(), static_cast<rapidjson::SizeType>(rule.m_strObjIdKey.size()));
            writer.String(rule.m_strObjId.data(), static_cast<rapidjson::SizeType>(rule.m_strObjId.size()));
        }
        writer.EndObject();
    }
    writer.EndArray();
    json.assign(buf.GetString(), buf.GetSize());
    return true;
}

// Run this after AddK8sPlusInfo, since it reads the Kubernetes mark, namespace, images and labels
// set there. Apart from the sandbox case, which leaves the record untouched, each failure clears
// the list so that no old value remains.
void DockerContainerParser::GenerateTagList(DockerInfo& info)
{
    // A pod's sandbox container is reported through its pod.
    if (info.m_strId == info.m_strSandboxId) return;

    if (!info.m_bK8s) {
        if (info.m_strImage.empty()) {
            HLX_LOG(hlx::HLX_LOG_WARN, "container %s has 0 image, container id: %s", info.m_strName.c_str(),
                    info.m_strId.c_str());
            CMtIntf::AddExceptonInfo("docker_proc_failed", 16, false, true);
            info.m_strTagList.clear();
            return;
        }
        const std::vector<std::string> parts = hlx::CStringUtil::stringSplit(info.m_strImage, "/", false);
        // Only the part after the last slash is reported: "registry/team/web:1.2" gives
        // "image:web:1.2". The limit includes the 6 characters of "image:", which leaves 121 for
        // the name.
        const std::string tag = "image:" + (parts.empty() ? info.m_strImage : parts.back());
        if (tag.size() > MAX_TAG_LIST_ELEM_SIZE) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "Container image name %s size was %d, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty",
                    tag.c_str(), static_cast<int>(tag.size()));
            MarkTagTruncated(info);
            info.m_strTagList.clear();
            return;
        }
        info.m_strTagList = tag;
        return;
    }

    // Containers of system namespaces have no tags by design, so this is neither logged nor
    // reported.
    if (info.m_nSystemNamespace == 1) {
        info.m_strTagList.clear();
        return;
    }
    if (info.m_strNamespace.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "pod %s namespace is empty, pod id: %s", info.m_strPodName.c_str(),
                info.m_strSandboxId.c_str());
        CMtIntf::AddExceptonInfo("docker_proc_failed", 17, false, true);
        info.m_strTagList.clear();
        return;
    }
    const std::string nsTag = "namespace:" + info.m_strNamespace;
    // "namespace:" takes 10 of the 127 characters, so a namespace of up to 117 fits.
    if (nsTag.size() > MAX_TAG_LIST_ELEM_SIZE) {
        HLX_LOG(hlx::HLX_LOG_WARN,
                "k8sNameSpace %s size was %d, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty",
                info.m_strNamespace.c_str(), static_cast<int>(info.m_strNamespace.size()));
        MarkTagTruncated(info);
        info.m_strTagList.clear();
        return;
    }
    const std::vector<std::string> images = hlx::CStringUtil::stringSplit(info.m_strPodImages, ",", false);
    if (images.empty()) {
        HLX_LOG(hlx::HLX_LOG_WARN, "pod %s has 0 image, pod id: %s", info.m_strPodName.c_str(),
                info.m_strSandboxId.c_str());
        CMtIntf::AddExceptonInfo("docker_proc_failed", 16, false, true);
        info.m_strTagList.clear();
        return;
    }
    // The entries already carry their "image:" prefix from AddK8sPlusInfo. One that is too long
    // empties the whole list, even if the others fit.
    for (const std::string& image : images) {
        if (image.size() > MAX_TAG_LIST_ELEM_SIZE) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "k8s pod image name %s size was %d, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty",
                    image.c_str(), static_cast<int>(image.size()));
            MarkTagTruncated(info);
            info.m_strTagList.clear();
            return;
        }
    }
    std::vector<std::string> labels;
    for (const std::string& label : hlx::CStringUtil::stringSplit(info.m_strPodLabels, ",", false)) {
        bool ignored = false;
        for (const std::string& key : m_setIgnoredLabelKeys) {
            // The colon makes the key match in full: ignoring "app" drops "app:web" but keeps
            // "app2:web". Ignored labels are skipped before the size test, so a long one cannot
            // empty the list.
            if (label.compare(0, key.size() + 1, key + ":") == 0) {
                ignored = true;
                break;
            }
        }
        if (ignored) continue;
        if (label.size() > MAX_TAG_LIST_ELEM_SIZE) {
            HLX_LOG(hlx::HLX_LOG_WARN,
                    "k8s pod label %s size was %d, exceed MAX_TAG_LIST_ELEM_SIZE, tag_list remain empty",
                    label.c_str(), static_cast<int>(label.size()));
            MarkTagTruncated(info);
            info.m_strTagList.clear();
            return;
        }
        labels.push_back(label);
    }
    // Images come first, then the namespace, then the labels: "image:web,namespace:shop,app:web".
    const std::string list = Join(images) + "," + nsTag + "," + Join(labels);
    // Elements that fit one by one can still be too long together: four of 100 characters exceed
    // the limit, so the list is left empty.
    if (list.size() >= MAX_TAG_LIST_SIZE) {
        HLX_LOG(hlx::HLX_LOG_WARN, "tag_list size was %d, exceed MAX_TAG_LIST_SIZE, tag_list remain empty",
                static_cast<int>(list.size()));
        MarkTagTruncated(info);
        info.m_strTagList.clear();
        return;
    }
    info.m_strTagList = list;
}
