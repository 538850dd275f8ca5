/*
 * Filters bus messages down to a JSON object whose "info" is "k8s_info" and passes the hint to the
 * processor. CheckK8sInfoUpdate only raises a flag when something changed, so the rescan runs
 * later on the processor's own thread.
 */
#include "container/messages/K8sInfoUpdateProtocolHandler.h"

#include <rapidjson/document.h>

#include "container/processor/DockerProcessor.h"
#include "container/common/BoundedJson.h"
#include "host/HlxLog.h"
#include "host/Singleton.h"

void CK8sInfoUpdateProtocolHandler::handler(const std::string& body)
{
    if (body.empty()) {
        hlx::CLogMessage::GetInstance()->WriteLogMessage("CK8sInfoUpdateProtocolHandler Msg Empty",
                                                         hlx::HLX_LOG_ERROR);
        return;
    }
    const char* text = body.data();
    size_t len = body.size();
    // A UTF-8 byte order mark is not part of the JSON value, so it is stepped over before parsing.
    if (len >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text += 3;
        len -= 3;
    }
    // One JSON value and nothing but white space after it.
    rapidjson::Document doc;
    if (!dcp::ParseJsonBounded(doc, text, len) || !doc.IsObject()) return;
    auto info = doc.FindMember("info");
    if (info == doc.MemberEnd() || !info->value.IsString() || info->value.GetStringLength() == 0) return;
    if (std::string(info->value.GetString(), info->value.GetStringLength()) != "k8s_info") return;
    CDockerProcessor* processor = CSingleton<CDockerProcessor>::m_pInstance;
    if (processor != nullptr) processor->CheckK8sInfoUpdate();
}
