#include "container/runtime/DockerContainerParser_Engine.h"

#include "container/runtime/BoundedJson.h"

#include "host/HlxHttp.h"
#include "host/HlxTickClock.h"
#include "host/Singleton.h"

namespace dcp {

namespace {
// The request never leaves the socket; the host name is only a placeholder.
const char kEngineUrlPrefix[] = "http://engine";
}  // namespace

uint64_t TickNow()
{
    return hlx::ReadTickClock();
}

EngineAnswer EngineGet(const std::string& path, const std::string& socket, int connectTimeoutMs,
                       int timeoutMs)
{
    EngineAnswer a;
    a.t0 = TickNow();
    hlx::CHttpUtil* http = CSingleton<hlx::CHttpUtil>::m_pInstance;
    if (http != nullptr) {
        a.ok = http->UnixSocket_Get(std::string(kEngineUrlPrefix) + path, socket, a.body, a.retcode,
                                    a.curlcode, hlx::HttpHeaders(), std::string(), nullptr,
                                    connectTimeoutMs, timeoutMs, -1);
    }
    a.t1 = TickNow();
    return a;
}

bool ParseJson(const std::string& text, rapidjson::Document& doc)
{
    size_t skip = 0;
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        skip = 3;
    }
    return ParseJsonBounded(doc, text.data() + skip, text.size() - skip);
}

const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name)
{
    if (!obj.IsObject()) {
        return nullptr;
    }
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

bool IsSafePathId(const std::string& id)
{
    if (id.empty() || id.size() > 256 || id == "." || id == "..") {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace dcp
