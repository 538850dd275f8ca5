// Command chains of arbitrary pids and command lines: the directly written
// text must be the bytes jsoncpp's FastWriter gives for the same array.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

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
    FuzzedDataProvider in(data, size);
    std::list<CProcTreeNode> chain;
    Json::Value array(Json::arrayValue);
    while (in.remaining_bytes() > 0 && chain.size() < 64) {
        CProcTreeNode node;
        node.m_nPid = in.ConsumeIntegral<uint32_t>();
        node.m_strCmdLine = in.ConsumeRandomLengthString(in.remaining_bytes());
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
