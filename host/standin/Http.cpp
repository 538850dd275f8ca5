#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "host/HlxHttp.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace {

// The transfer library is loaded on the first request, not linked: it and
// the thirty libraries it needs cost every run of the tool several
// milliseconds of start-up, and most runs never make a request.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
    void (*slist_free_all)(struct curl_slist*);
};

std::once_flag g_curlInit;
const Curl* g_curl = nullptr;

template <class F>
bool Bind(void* lib, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// The loaded library, or nullptr when it is missing or lacks a function.
const Curl* LoadCurl()
{
    std::call_once(g_curlInit, [] {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            return;
        }
        static Curl c;
        if (Bind(lib, "curl_global_init", c.global_init) && Bind(lib, "curl_easy_init", c.easy_init) &&
            Bind(lib, "curl_easy_setopt", c.easy_setopt) && Bind(lib, "curl_easy_perform", c.easy_perform) &&
            Bind(lib, "curl_easy_getinfo", c.easy_getinfo) && Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
            Bind(lib, "curl_slist_append", c.slist_append) &&
            Bind(lib, "curl_slist_free_all", c.slist_free_all) && c.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
            g_curl = &c;
        }
    });
    return g_curl;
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
    body.clear();
    retcode = 0;
    const Curl* lib = LoadCurl();
    CURL* c = lib != nullptr ? lib->easy_init() : nullptr;
    if (c == nullptr) {
        curlcode = CURLE_FAILED_INIT;
        return false;
    }
    Sink sink{&body, callback, false};
    lib->easy_setopt(c, CURLOPT_URL, url.c_str());
    if (socketPath != nullptr) {
        lib->easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socketPath->c_str());
    }
    // Only plain and TLS HTTP; never another scheme a URL text might name.
    lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs from many threads
    lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    lib->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (connectTimeoutMs > 0) {
        lib->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    }
    if (timeoutMs > 0) {
        lib->easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    }
    struct curl_slist* list = nullptr;
    for (const auto& kv : headers) {
        list = lib->slist_append(list, (kv.first + ": " + kv.second).c_str());
    }
    if (list != nullptr) {
        lib->easy_setopt(c, CURLOPT_HTTPHEADER, list);
    }
    if (!data.empty()) {
        lib->easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
        lib->easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        lib->easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }
    CURLcode rc = lib->easy_perform(c);
    curlcode = static_cast<int>(rc);
    lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &retcode);
    lib->slist_free_all(list);
    lib->easy_cleanup(c);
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

CHttpUtil::CHttpUtil() = default;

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
    g_bClientInstalled.store(true);
}
void RemoveHttpClient()
{
    g_bClientInstalled.store(false);
}
}  // namespace detail

}  // namespace standin
