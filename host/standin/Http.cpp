#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "host/HlxHttp.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace {

std::once_flag g_curlInit;

void InitCurl()
{
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// No answer the library takes is longer (the engine's inspect limit). A peer
// that sends more is cut off there, rather than buffered whole first.
const size_t kMaxBodyBytes = 5242880;

struct Sink {
    std::string* body;
    const hlx::HttpDataCallback* callback;
    bool tooLong;
};

size_t OnData(char* data, size_t size, size_t nmemb, void* user)
{
    Sink* s = static_cast<Sink*>(user);
    const size_t len = size * nmemb;
    if (s->callback != nullptr && *s->callback && !(*s->callback)(data, len)) {
        return 0;  // the callback asked to stop: curl reports a write error
    }
    if (len > kMaxBodyBytes - s->body->size()) {
        s->tooLong = true;
        return 0;
    }
    s->body->append(data, len);
    return len;
}

// One GET. True only for a completed transfer answered with a 2xx status.
bool DoGet(const std::string& url, const std::string* socketPath, std::string& body, long& retcode,
         int& curlcode, const hlx::HttpHeaders& headers, const std::string& data,
         const hlx::HttpDataCallback* callback, long connectTimeoutMs, long timeoutMs)
{
    InitCurl();
    body.clear();
    retcode = 0;
    CURL* c = curl_easy_init();
    if (c == nullptr) {
        curlcode = CURLE_FAILED_INIT;
        return false;
    }
    Sink sink{&body, callback, false};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (socketPath != nullptr) {
        curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath->c_str());
    }
    // Only plain and TLS HTTP; never another scheme a URL text might name.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs from many threads
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (connectTimeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    }
    if (timeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    }
    struct curl_slist* list = nullptr;
    for (const auto& kv : headers) {
        list = curl_slist_append(list, (kv.first + ": " + kv.second).c_str());
    }
    if (list != nullptr) {
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    }
    if (!data.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
    CURLcode rc = curl_easy_perform(c);
    curlcode = static_cast<int>(rc);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &retcode);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    if (sink.tooLong) {
        std::string().swap(body);  // a failed request hands back no part of the answer
        return false;
    }
    return rc == CURLE_OK && retcode >= 200 && retcode < 300;
}

class CDefaultHttpClient : public hlx::IHttpClient {
public:
    bool Get(const std::string& url, std::string& body, int timeoutMs, int /*flag*/) override
    {
        standin::HttpGetHook hook;
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            hook = m_hook;
        }
        if (hook) {
            return hook(url, body, timeoutMs);
        }
        long retcode = 0;
        int curlcode = 0;
        return DoGet(url, nullptr, body, retcode, curlcode, hlx::HttpHeaders(), std::string(), nullptr,
                     timeoutMs, timeoutMs);
    }

    std::mutex m_mtx;
    standin::HttpGetHook m_hook;
};

CDefaultHttpClient& Client()
{
    static CDefaultHttpClient* c = new CDefaultHttpClient();
    return *c;
}

std::atomic<bool> g_bClientInstalled{false};

}  // namespace

namespace hlx {

CHttpUtil::CHttpUtil()
{
    InitCurl();
}

CHttpUtil::~CHttpUtil() = default;

bool CHttpUtil::UnixSocket_Get(const std::string& url, const std::string& socketPath, std::string& body,
                               long& retcode, int& curlcode, const HttpHeaders& headers,
                               const std::string& data, HttpDataCallback callback, int connectTimeoutMs,
                               int timeoutMs, int /*flag*/)
{
    if (socketPath.empty()) {
        // Without a socket the request would go out over TCP: refuse it instead.
        body.clear();
        retcode = 0;
        curlcode = CURLE_COULDNT_CONNECT;
        return false;
    }
    return DoGet(url, &socketPath, body, retcode, curlcode, headers, data, &callback, connectTimeoutMs,
                 timeoutMs);
}

IHttpClient* GetHttpInstance()
{
    return g_bClientInstalled.load() ? &Client() : nullptr;
}

}  // namespace hlx

namespace standin {

void SetHttpGetHook(HttpGetHook hook)
{
    CDefaultHttpClient& c = Client();
    std::lock_guard<std::mutex> lk(c.m_mtx);
    c.m_hook = std::move(hook);
}

namespace detail {
void InstallHttpClient()
{
    InitCurl();
    g_bClientInstalled.store(true);
}
void RemoveHttpClient()
{
    g_bClientInstalled.store(false);
}
}  // namespace detail

}  // namespace standin
