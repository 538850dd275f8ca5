#pragma once
#include <functional>
#include <map>
#include <string>

namespace hlx {

using HttpHeaders = std::map<std::string, std::string>;
using HttpDataCallback = std::function<bool(const char* data, size_t len)>;

class CHttpUtil {
public:
    CHttpUtil();
    ~CHttpUtil();

    // HTTP GET over a unix-domain socket. True with the body on a transfer that
    // completed with a 2xx status; retcode is the HTTP status (0 without an
    // answer), curlcode the transfer library's code. Time-outs in ms (<= 0: none).
    // A callback sees every piece of the body; answering false aborts the transfer.
    bool UnixSocket_Get(const std::string& url, const std::string& socketPath, std::string& body,
                        long& retcode, int& curlcode, const HttpHeaders& headers,
                        const std::string& data, HttpDataCallback callback, int connectTimeoutMs,
                        int timeoutMs, int flag);
};

// The agent's plain HTTP client.
class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    virtual bool Get(const std::string& url, std::string& body, int timeoutMs, int flag) = 0;
};

IHttpClient* GetHttpInstance();

}  // namespace hlx
