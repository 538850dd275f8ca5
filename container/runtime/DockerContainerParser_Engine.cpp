/*
 * Sends one HTTP GET over a unix socket and hands back the outcome by value, with a tick reading
 * on either side so that callers can tell a slow engine from a failed one.
 */
#include "container/runtime/DockerContainerParser_Engine.h"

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
    // Without a client instance the answer keeps its defaults, so ok stays false and Success()
    // fails.
    hlx::CHttpUtil* http = CSingleton<hlx::CHttpUtil>::m_pInstance;
    if (http != nullptr) {
        a.ok = http->UnixSocket_Get(std::string(kEngineUrlPrefix) + path, socket, a.body, a.retcode,
                                    a.curlcode, hlx::HttpHeaders(), std::string(), nullptr,
                                    connectTimeoutMs, timeoutMs, -1);
    }
    a.t1 = TickNow();
    return a;
}

}  // namespace dcp
