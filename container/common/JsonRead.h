#pragma once
// Reading the JSON answers of the engines and CRI runtimes: the engine API's
// inspection and image answers, the CRI verbose info, a sandbox's runtime document. Every
// accessor checks the type it reads, so a document of the wrong shape yields
// "absent", never a rapidjson assertion. Internal; not part of the interface.
#include <string>

#include <rapidjson/document.h>

namespace dcp {

// Parses a JSON text, skipping a UTF-8 byte-order mark. False on a parse error
// or a document nested too deep to parse safely (BoundedJson.h).
bool ParseJson(const std::string& text, rapidjson::Document& doc);
// The member name of obj; null when obj is no object or has no such member.
const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name);
// The text of a JSON string value.
inline std::string Str(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

// The string member name of obj into out; false (out untouched) when there is
// none or it is no string.
bool GetString(const rapidjson::Value& obj, const char* name, std::string& out);
// The object or array member name of obj; null when absent or of another type.
const rapidjson::Value* GetObject(const rapidjson::Value& obj, const char* name);
const rapidjson::Value* GetArray(const rapidjson::Value& obj, const char* name);

}  // namespace dcp
