#pragma once
// Internal to container inspection: the engine API request and JSON reading that
// the inspection, image and detection steps share (JSON reading also with the
// CRI and sandbox readers). Not part of the interface.
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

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

// Parses a JSON text, skipping a UTF-8 byte-order mark. False on a parse error
// or a document nested too deep to parse safely (BoundedJson.h).
bool ParseJson(const std::string& text, rapidjson::Document& doc);
// The member name of obj; null when obj is no object or has no such member.
const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name);
// The text of a JSON string value.
inline std::string Str(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

uint64_t TickNow();

// Ids and names the engine API accepts in a path component: no separators, no
// query, no dot segments.
bool IsSafePathId(const std::string& id);

}  // namespace dcp
