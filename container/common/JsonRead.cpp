/*
 * Turns JSON text into a document and reads typed members from it. The typed readers all go
 * through Member, which absorbs non-objects and missing names, and then check the type themselves.
 * Returned pointers point into the document, so they last only while it is alive and unchanged.
 */
#include "container/common/JsonRead.h"

#include "container/common/BoundedJson.h"

namespace dcp {

bool ParseJson(const std::string& text, rapidjson::Document& doc)
{
    size_t skip = 0;
    // The casts matter where char is signed: 0xEF would otherwise compare as -17.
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

bool GetString(const rapidjson::Value& obj, const char* name, std::string& out)
{
    const rapidjson::Value* v = Member(obj, name);
    if (v == nullptr || !v->IsString()) {
        return false;
    }
    // The explicit length keeps text after an embedded NUL.
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

const rapidjson::Value* GetObject(const rapidjson::Value& obj, const char* name)
{
    const rapidjson::Value* v = Member(obj, name);
    return v != nullptr && v->IsObject() ? v : nullptr;
}

const rapidjson::Value* GetArray(const rapidjson::Value& obj, const char* name)
{
    const rapidjson::Value* v = Member(obj, name);
    return v != nullptr && v->IsArray() ? v : nullptr;
}

}  // namespace dcp
