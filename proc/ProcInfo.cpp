// Process records: construction defaults, reference links to parent and
// service records, and the command chain each record inherits from its parent.
#include "proc/ProcInfo.h"

#include <json/json.h>

#include <algorithm>
#include <string>

#include "host/HlxLog.h"
#include "proc/ProcMng.h"

int32_t g_nProcInfoNum = 0;
int64_t g_nCmdChainTooLongCount = 0;

namespace {

// The chain holds the process itself and at most this many ancestors' entries.
constexpr size_t kMaxInheritedEntries = 31;
// Walking further than this many visited pids without a service process fails.
constexpr size_t kMaxVisited = 30;
// Cut chains since the last monitor report that switch the manager to verify mode.
constexpr int64_t kCutChainsForTooLongMode = 100;

// The monitor resets the counter from another thread without the main lock.
void CountCutChain()
{
    int64_t now = __atomic_add_fetch(&g_nCmdChainTooLongCount, 1, __ATOMIC_RELAXED);
    if (now == kCutChainsForTooLongMode && CProcMng::m_pPriv != nullptr) {
        CProcMng::m_pPriv->SetCmdChainTooLong(true);
    }
}

}  // namespace

CProcExtInfo::CProcExtInfo()
    : m_nSid(-1),
      m_nFileUid(-1),
      m_nFileGid(-1),
      m_nCreateTime(static_cast<int32_t>(time(nullptr))),
      m_bInherited(false),
      m_nUid(-1),
      m_nGid(-1),
      m_nEuid(-1),
      m_nEgid(-1),
      m_nFileMode(0)
{
}

CProcInfo::CProcInfo(uint32_t pid, uint32_t ppid, uint32_t seq)
    : m_nPid(pid),
      m_nPPid(ppid),
      m_nSeq(seq),
      m_nStatus(0),
      m_nRef(1),
      m_nLevel(1),
      m_ulTimeStamp(0),
      m_llOrder(-1),
      m_llHostReserved1(-1),
      m_bInSnap(false),
      m_bHostReserved1(false),
      m_bHostReserved2(false),
      m_bVerifyParent(false),
      m_bHostReserved3(true),
      m_bCmdChainTooLong(false),
      m_bParentChecked(false),
      m_ulStartTime(0),
      m_ulStartTicks(0),
      m_ulHostReserved1(0),
      m_ulDelTime(0),
      m_ulHostReserved2(0),
      m_ulHostReserved3(0),
      m_nContainerPid(0),
      m_nContainerSid(0),
      m_ulStartNs(0),
      m_ulParentStartNs(0),
      m_nHostReserved1(0),
      m_ulHostReserved4(0),
      m_nHostReserved2(0),
      m_ulBudgetBytes(0),
      m_ulBudgetCmdLine(0),
      m_ulBudgetCmdChain(0),
      m_ulBudgetChainList(0),
      m_ulBudgetGen(0),
      m_pExtInfo(nullptr),
      m_pParent(nullptr),
      m_pService(nullptr)
{
    __atomic_add_fetch(&g_nProcInfoNum, 1, __ATOMIC_RELAXED);  // read by the monitor without the lock
}

CProcInfo::CProcInfo(uint32_t pid, uint32_t seq) : CProcInfo(pid, 0, seq)
{
    m_nHostReserved2 = static_cast<uint32_t>(-1);
}

CProcInfo::CProcInfo(CProcInfo* other)
    : CProcInfo(other->m_nPid, other->m_nPPid, other->m_nSeq)
{
    m_nLevel = other->m_nLevel;
    m_nHostReserved2 = static_cast<uint32_t>(-1);
}

CProcInfo::~CProcInfo()
{
    delete m_pExtInfo;
    m_pExtInfo = nullptr;
    // Runs under the manager's main lock; releasing may destroy the parent in
    // cascade. Without a manager nobody can own the release path any more.
    CProcMng* mng = CProcMng::m_pPriv;
    if (mng != nullptr) {
        if (m_pParent != nullptr && m_pParent != this) {
            mng->PutProcInfoNoLock(m_pParent);
        }
        if (m_pService != nullptr && m_pService != this) {
            mng->PutProcInfoNoLock(m_pService);
        }
    }
    m_pParent = nullptr;
    m_pService = nullptr;
    __atomic_sub_fetch(&g_nProcInfoNum, 1, __ATOMIC_RELAXED);
}

bool CProcInfo::IsServiceProcess()
{
    return m_nPid <= 1 || m_nPPid <= 1;
}

CProcInfo* CProcInfo::ClearParent()
{
    CProcInfo* old = m_pParent;
    if (m_pParent != nullptr && m_pParent != this) {
        --m_pParent->m_nRef;
        m_pParent = nullptr;
    }
    m_nPPid = 0;
    return old;
}

CProcInfo* CProcInfo::ClearService()
{
    CProcInfo* old = m_pService;
    if (m_pService != nullptr && m_pService != this) {
        --m_pService->m_nRef;
        m_pService = nullptr;
    }
    return old;
}

void CProcInfo::DumpCmdChain() {}

void CProcInfo::PromoteToServiceProcess()
{
    if (m_pService != nullptr && m_pService != this && CProcMng::m_pPriv != nullptr) {
        CProcMng::m_pPriv->PutProcInfoNoLock(m_pService);
    }
    m_pService = this;
    m_listCmdChain.clear();
    m_listCmdChain.push_back(CProcTreeNode{m_nPid, m_strCmdLine});
    if (!m_strCmdChain.empty()) {
        m_strCmdChain = ListToString(m_listCmdChain);
    }
}

bool CProcInfo::InheritServiceInfo(CProcInfo* parent)
{
    if (parent == nullptr || m_pService != nullptr || parent->m_pService == nullptr) {
        return false;
    }
    m_pService = parent->m_pService;
    ++m_pService->m_nRef;

    m_listCmdChain.clear();
    m_listCmdChain.push_back(CProcTreeNode{m_nPid, m_strCmdLine});
    size_t copied = 0;
    bool cut = false;
    for (const CProcTreeNode& node : parent->m_listCmdChain) {
        m_listCmdChain.push_back(node);
        if (++copied == kMaxInheritedEntries) {
            cut = true;
            break;
        }
    }
    if (cut) {
        m_bCmdChainTooLong = true;
        CountCutChain();
    } else if (m_bCmdChainTooLong) {
        CountCutChain();
    }
    if (!m_strCmdChain.empty()) {
        m_strCmdChain = ListToString(m_listCmdChain);
    }
    return true;
}

bool CProcInfo::ComputeCmdChain(std::vector<uint32_t>& visited)
{
    visited.push_back(m_nPid);
    if (m_pService != nullptr) {
        if (!m_listCmdChain.empty()) {
            return true;
        }
        // A computed chain is never empty: this one was cleared and must be
        // built again (a service process keeps itself through every clear).
        if (m_pService == this) {
            PromoteToServiceProcess();
            return true;
        }
        CProcInfo* former = m_pService;
        m_pService = nullptr;
        if (CProcMng::m_pPriv != nullptr) {
            CProcMng::m_pPriv->PutProcInfoNoLock(former);
        }
    }
    if (IsServiceProcess()) {
        PromoteToServiceProcess();
        return true;
    }
    if (std::find(visited.begin(), visited.end(), m_nPPid) != visited.end()) {
        std::string pids;
        for (uint32_t pid : visited) {
            pids += std::to_string(pid);
            pids += ' ';
        }
        HLX_LOG(hlx::HLX_LOG_WARN, "pid loop:%s", pids.c_str());
        return false;
    }
    if (visited.size() > kMaxVisited) {
        HLX_LOG(hlx::HLX_LOG_WARN, "pid chain too large:%u", m_nPid);
        PromoteToServiceProcess();
        return false;
    }
    CProcMng* mng = CProcMng::m_pPriv;
    if (m_pParent == nullptr && mng != nullptr) {
        // The reference the lookup hands out is the one m_pParent keeps.
        CProcInfo* parent = nullptr;
        if (!mng->FindProcInfoByStartTime(m_nPPid, m_ulParentStartNs, parent, m_bVerifyParent)) {
            parent = nullptr;
            mng->CreateProcByStartTime(m_nPPid, m_ulParentStartNs, parent);
        }
        if (parent != nullptr) {
            m_pParent = parent;
            m_nLevel = parent->m_nLevel + 1;
        }
    }
    if (m_pParent == nullptr) {
        PromoteToServiceProcess();
        return false;
    }
    if (m_pParent->m_pService == nullptr || m_pParent->m_listCmdChain.empty()) {
        m_pParent->ComputeCmdChain(visited);
        if (m_pParent->m_pService == nullptr) {
            return false;
        }
    }
    InheritServiceInfo(m_pParent);
    return true;
}

void CProcInfo::ComputeCmdChainString()
{
    if (m_strCmdChain.empty()) {
        m_strCmdChain = ListToString(m_listCmdChain);
    }
}

std::string CProcInfo::ListToString(const std::list<CProcTreeNode>& chain)
{
    if (chain.empty()) {
        return std::string();
    }
    Json::Value array(Json::arrayValue);
    for (const CProcTreeNode& node : chain) {
        // Built in place: appending a finished object would copy it.
        Json::Value& entry = array.append(Json::Value(Json::objectValue));
        entry[std::to_string(node.m_nPid)] = node.m_strCmdLine;
    }
    Json::FastWriter writer;
    std::string text = writer.write(array);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}
