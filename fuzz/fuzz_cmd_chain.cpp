// Command chains of arbitrary pids and command lines: the directly written
// text must be the bytes jsoncpp's FastWriter gives for the same array.
#include <json/json.h>

#include <cstring>
#include <list>
#include <string>

#include "FuzzSupport.h"
#include "proc/ProcInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::InitHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Entries: a 4-byte pid, a 2-byte length, then that many bytes of command
    // line (or what is left).
    std::list<CProcTreeNode> chain;
    Json::Value array(Json::arrayValue);
    size_t at = 0;
    while (at < size && chain.size() < 64) {
        CProcTreeNode node;
        uint8_t head[6] = {};
        const size_t headLen = size - at < sizeof(head) ? size - at : sizeof(head);
        memcpy(head, data + at, headLen);
        at += headLen;
        memcpy(&node.m_nPid, head, 4);
        size_t len = static_cast<size_t>(head[4]) | (static_cast<size_t>(head[5]) << 8);
        len = len < size - at ? len : size - at;
        node.m_strCmdLine.assign(reinterpret_cast<const char*>(data + at), len);
        at += len;
        array.append(Json::Value(Json::objectValue))[std::to_string(node.m_nPid)] = node.m_strCmdLine;
        chain.push_back(std::move(node));
    }
    std::string want;
    if (!chain.empty()) {
        want = Json::FastWriter().write(array);
        if (!want.empty() && want.back() == '\n') {
            want.pop_back();
        }
    }
    if (CProcInfo::ListToString(chain) != want) {
        __builtin_trap();
    }
    return 0;
}
