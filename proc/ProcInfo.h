/*
 * Holds the records that carry process data through the manager. Data read from /proc arrives in a
 * CProcItem and an exec notice in an stSimpleExecInfo; the manager's SetProcInfo overloads take
 * either one to fill a CProcInfo, the long-lived record kept in its table. CProcInfo derives from
 * CListNode, so moving it between lists only rewires pointers, and m_nRef decides how long it
 * lives. The records do no locking of their own: CProcInfo fields are guarded by the manager's
 * main lock.
 */
#pragma once
// The per-process records. The host reads CProcInfo fields directly, so every
// public field here is part of the library's interface.
#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

// Intrusive node of a circular doubly linked list with a sentinel.
class CListNode {
public:
    // A fresh node points at itself. ListEmpty relies on this to recognise an empty sentinel, and
    // unlinking a node that was never listed changes nothing.
    CListNode() : m_pPrev(this), m_pNext(this) {}
    // Destruction does not unlink, so a node must leave its list before it is deleted, or its
    // neighbours keep pointing at freed memory.
    virtual ~CListNode() = default;

    // ListUnlink rewires the neighbours but leaves these two as they were. A removed node
    // therefore still points into its old list and must not be unlinked again until ListAppend has
    // overwritten both.
    CListNode* m_pPrev;
    CListNode* m_pNext;
};

class CProcTreeNode {
public:
    uint32_t m_nPid = 0;
    std::string m_strCmdLine;
};

class CProcExtInfo {
public:
    CProcExtInfo();

    int32_t m_nSid;
    int32_t m_nFileUid;
    int32_t m_nFileGid;
    int32_t m_nCreateTime;
    bool m_bInherited;
    std::string m_strCwd;
    std::string m_strHostReserved;  // host-owned; cleared on refill, never filled here
    int32_t m_nUid;
    int32_t m_nGid;
    int32_t m_nEuid;
    int32_t m_nEgid;
    uint32_t m_nFileMode;
    std::string m_strTty;
};

class CProcStrInfo {
public:
    std::string m_strUser;
    std::string m_strGroup;
    std::string m_strEUser;
    std::string m_strEGroup;
    std::string m_strFileMode;
    std::string m_strFileUser;
    std::string m_strFileGroup;
};

class CProcItem : public CListNode {
public:
    explicit CProcItem(uint32_t pid = 0, uint32_t ppid = 0) : m_nPid(pid), m_nPPid(ppid) {}
    ~CProcItem() override = default;

    std::string m_strPath;
    std::string m_strName;
    std::string m_strComm;
    std::string m_strCmdLine;
    std::string m_strCgroup;
    std::string m_strCmdIndex;
    uint64_t m_ulStartTime = 0;
    uint64_t m_ulStartTicks = 0;
    uint32_t m_nPid;
    uint32_t m_nPPid;
    // Host-owned, never filled or read here.
    std::string m_strReserved;
    int32_t m_nReserved[5] = {-1, -1, -1, -1, -1};
};

struct stSimpleExecInfo {
    uint64_t m_ulTimeStamp = 0;
    uint64_t m_ulStartTime = 0;
    uint64_t m_ulStartTicks = 0;
    uint32_t m_nPid = 0;
    uint32_t m_nPPid = 0;
    int32_t m_nSid = -1;
    // The ids start at -1 because 0 is a real user and group id, root's, and an unset field must
    // not pass for it.
    int32_t m_nUid = -1;
    int32_t m_nGid = -1;
    int32_t m_nEuid = -1;
    int32_t m_nEgid = -1;
    std::string m_strPath;
    std::string m_strCmdLine;
    std::string m_strCmdIndex;
    std::string m_strComm;
    std::string m_strName;
    std::string m_strCgroup;
    std::string m_strCwd;
    std::string m_strTty;
    std::string m_strExtra1;
    std::string m_strExtra2;
    std::string m_strExtra3;
};

struct stTidNode {
    uint32_t m_nTgid = 0;
    uint64_t m_ulStartTime = 0;
    time_t m_tLastAccess = 0;
};

class CProcInfo : public CListNode {
public:
    CProcInfo(uint32_t pid, uint32_t seq);
    CProcInfo(uint32_t pid, uint32_t ppid, uint32_t seq);
    explicit CProcInfo(CProcInfo* other);
    ~CProcInfo() override;
    // A member-wise copy would duplicate the list links, the reference count and the raw pointers
    // below, so copying is disabled.
    CProcInfo(const CProcInfo&) = delete;
    CProcInfo& operator=(const CProcInfo&) = delete;

    bool IsServiceProcess();
    CProcInfo* ClearParent();
    CProcInfo* ClearService();
    void DumpCmdChain();

    // Command chain (called with the manager's main lock held).
    void PromoteToServiceProcess();
    bool InheritServiceInfo(CProcInfo* parent);
    bool ComputeCmdChain(std::vector<uint32_t>& visited);
    void ComputeCmdChainString();
    static std::string ListToString(const std::list<CProcTreeNode>& chain);
    // ListToString(chain), reusing parent's text where chain extends parent's chain.
    static std::string ChainText(const std::list<CProcTreeNode>& chain, const CProcInfo* parent);

    uint32_t m_nPid;
    uint32_t m_nPPid;
    uint32_t m_nSeq;
    uint16_t m_nStatus;
    // Guarded by the main lock. PutProcInfoNoLock destroys the record when it finds 1 here: a
    // count of 2 drops to 1 and the record stays, the next put takes it to 0 and frees it.
    int64_t m_nRef;
    uint64_t m_nLevel;
    uint64_t m_ulTimeStamp;
    int64_t m_llOrder;
    int64_t m_llHostReserved1;
    bool m_bInSnap;
    bool m_bHostReserved1;
    bool m_bHostReserved2;
    bool m_bVerifyParent;
    bool m_bHostReserved3;
    bool m_bCmdChainTooLong;
    bool m_bParentChecked;
    uint64_t m_ulStartTime;
    // The kernel reuses pids, so the exit report of a destroyed record passes this along with
    // m_nPid to tell which process it described.
    uint64_t m_ulStartTicks;
    uint64_t m_ulHostReserved1;
    uint64_t m_ulDelTime;
    uint64_t m_ulHostReserved2;
    uint64_t m_ulHostReserved3;
    std::string m_strCmdLine;
    std::string m_strCmdIndex;
    std::string m_strPath;
    std::string m_strName;
    std::string m_strComm;
    std::string m_strCmdChain;
    std::string m_strExtra1;
    std::string m_strExtra2;
    std::string m_strExtra3;
    std::string m_strCgroup;
    std::string m_strHostPath;
    std::string m_strContainerId;
    std::string m_strContainerName;
    std::string m_strImageId;
    std::string m_strImage;
    std::string m_strContainerType;
    std::string m_strInstanceId;
    std::string m_strPodName;
    std::string m_strNamespace;
    std::string m_strNodeId;
    std::string m_strNodeName;
    std::string m_strClusterId;
    std::string m_strContainerIp;
    std::string m_strHostName;
    std::string m_strHostReserved1;
    uint32_t m_nContainerPid;
    uint32_t m_nContainerSid;
    std::list<CProcTreeNode> m_listCmdChain;
    std::string m_strHostReserved2;
    std::string m_strHostReserved3;
    // The manager's nsec_to_clock_t divides nanoseconds by 10000000 to get ticks: 1234567890 ns
    // gives 123, so starts within the same 10 ms step cannot be told apart in ticks.
    uint64_t m_ulStartNs;
    uint64_t m_ulParentStartNs;
    std::string m_strHostReserved4;
    // Host-owned group, zero except the last (-1 for constructors 1 and 3).
    uint32_t m_nHostReserved1;
    uint64_t m_ulHostReserved4;
    uint32_t m_nHostReserved2;
    // Zero keeps the record out of the accounting: BudgetUpdated and BudgetDeleted skip the
    // adapter unless this is non-zero.
    uint64_t m_ulBudgetBytes;
    uint64_t m_ulBudgetCmdLine;
    uint64_t m_ulBudgetCmdChain;
    uint64_t m_ulBudgetChainList;
    // The budget adapter's accounting generation the four fields above belong
    // to; a clear() of the adapter starts a new one.
    uint64_t m_ulBudgetGen;
    CProcExtInfo* m_pExtInfo;
    CProcInfo* m_pParent;
    CProcInfo* m_pService;
};

extern int32_t g_nProcInfoNum;
extern int64_t g_nCmdChainTooLongCount;
