#pragma once
// Internal to container inspection: the engine API request that the
// inspection, image and detection steps share. Not part of the interface.
#include <cstdint>
#include <string>

namespace dcp {

struct EngineAnswer {
    bool ok = false;  // transfer completed (the body may still be empty)
    std::string body;
    long retcode = 0;   // HTTP status
    int curlcode = 0;   // transfer library code
    uint64_t t0 = 0;    // tick ms before and after the request
    uint64_t t1 = 0;
    bool Success() const { return ok && !body.empty(); }
    bool Slow() const { return t1 > t0 + 9000; }
};

// GET of an engine path ("/info", ...) over a unix socket through the host's
// client, timed on the tick clock.
EngineAnswer EngineGet(const std::string& path, const std::string& socket, int connectTimeoutMs,
                       int timeoutMs);

uint64_t TickNow();

}  // namespace dcp
