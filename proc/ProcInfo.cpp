// Process records: construction defaults, reference links to parent and
// service records, and the command chain each record inherits from its parent.
#include "proc/ProcInfo.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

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
        m_strCmdChain = ChainText(m_listCmdChain, parent);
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
        m_strCmdChain = ChainText(m_listCmdChain, m_pService == this ? nullptr : m_pParent);
    }
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Bytes that end a run copied as they are: control bytes, '"', '\\' and
// everything from 0x80 up.
struct EscapeTable {
    bool special[256];
    constexpr EscapeTable() : special()
    {
        for (int c = 0; c < 256; ++c) {
            special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
        }
    }
};
constexpr EscapeTable kEscape;

// The special bytes of x as their high bits. A flag may be false only above
// a true one (a borrow runs towards higher bytes), so the lowest flag, the
// first special byte in memory order, is always exact.
inline uint64_t SpecialMask(uint64_t x)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
    return (x & kHigh) | below20 | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'));
}

// The most one input byte becomes: a lone byte from 0x80 up is U+FFFD,
// six bytes; every longer sequence writes fewer per byte it takes.
constexpr size_t kMaxOutPerByte = 6;

char* PutEscapedUnit(char* w, unsigned unit)
{
    w[0] = '\\';
    w[1] = 'u';
    w[2] = kHexDigits[(unit >> 12) & 0xf];
    w[3] = kHexDigits[(unit >> 8) & 0xf];
    w[4] = kHexDigits[(unit >> 4) & 0xf];
    w[5] = kHexDigits[unit & 0xf];
    return w + 6;
}

// jsoncpp's decoding of one sequence at s (advanced to its last byte): the
// continuation bytes are not checked, a truncated, overlong or surrogate
// sequence is U+FFFD, and a lead byte from 0xf8 up is U+FFFD on its own.
unsigned DecodeLikeJsoncpp(const unsigned char*& s, const unsigned char* end)
{
    constexpr unsigned kReplacement = 0xfffd;
    unsigned first = *s;
    if (first < 0xe0) {
        if (end - s < 2) {
            return kReplacement;
        }
        unsigned cp = ((first & 0x1f) << 6) | (s[1] & 0x3f);
        s += 1;
        return cp < 0x80 ? kReplacement : cp;
    }
    if (first < 0xf0) {
        if (end - s < 3) {
            return kReplacement;
        }
        unsigned cp = ((first & 0x0f) << 12) | ((s[1] & 0x3fu) << 6) | (s[2] & 0x3f);
        s += 2;
        if (cp >= 0xd800 && cp <= 0xdfff) {
            return kReplacement;
        }
        return cp < 0x800 ? kReplacement : cp;
    }
    if (first < 0xf8) {
        if (end - s < 4) {
            return kReplacement;
        }
        unsigned cp = ((first & 0x07) << 18) | ((s[1] & 0x3fu) << 12) | ((s[2] & 0x3fu) << 6) | (s[3] & 0x3f);
        s += 3;
        return cp < 0x10000 ? kReplacement : cp;
    }
    return kReplacement;
}

// A JSON string as jsoncpp's FastWriter quotes it: the two-character escapes
// for " \\ \b \f \n \r \t, \u00XX for other control bytes (NUL included) and
// every non-ASCII character as \uXXXX (a surrogate pair above U+FFFF). w has
// room for 2 + kMaxOutPerByte * text.size() bytes.
char* PutQuoted(char* w, const std::string& text)
{
    *w++ = '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p != end) {
        // Eight bytes at a time up to the first special one (all eight are
        // stored: w has room for six times the input left), byte by byte in
        // the last seven.
        while (end - p >= 8) {
            uint64_t x;
            memcpy(&x, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            x = __builtin_bswap64(x);  // the first byte in memory as the lowest
#endif
            memcpy(w, p, 8);
            const uint64_t mask = SpecialMask(x);
            if (mask != 0) {
                const size_t plain = static_cast<size_t>(__builtin_ctzll(mask)) / 8;
                w += plain;
                p += plain;
                break;
            }
            w += 8;
            p += 8;
        }
        while (p != end && !kEscape.special[*p]) {
            *w++ = static_cast<char>(*p++);
        }
        if (p == end) {
            break;
        }
        unsigned c = *p;
        switch (c) {
        case '"': *w++ = '\\'; *w++ = '"'; break;
        case '\\': *w++ = '\\'; *w++ = '\\'; break;
        case '\b': *w++ = '\\'; *w++ = 'b'; break;
        case '\f': *w++ = '\\'; *w++ = 'f'; break;
        case '\n': *w++ = '\\'; *w++ = 'n'; break;
        case '\r': *w++ = '\\'; *w++ = 'r'; break;
        case '\t': *w++ = '\\'; *w++ = 't'; break;
        default:
            if (c < 0x20) {
                w = PutEscapedUnit(w, c);
            } else {
                unsigned cp = DecodeLikeJsoncpp(p, end);
                if (cp < 0x10000) {
                    w = PutEscapedUnit(w, cp);
                } else {
                    cp -= 0x10000;
                    w = PutEscapedUnit(w, 0xd800 + ((cp >> 10) & 0x3ff));
                    w = PutEscapedUnit(w, 0xdc00 + (cp & 0x3ff));
                }
            }
            break;
        }
        ++p;
    }
    *w++ = '"';
    return w;
}

// One chain entry, {"pid":"cmdline"}; w has room for 18 + kMaxOutPerByte *
// the command line's size.
char* PutEntry(char* w, const CProcTreeNode& node)
{
    *w++ = '{';
    *w++ = '"';
    char digits[10];
    size_t n = 0;
    uint32_t v = node.m_nPid;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) {
        *w++ = digits[--n];
    }
    *w++ = '"';
    *w++ = ':';
    w = PutQuoted(w, node.m_strCmdLine);
    *w++ = '}';
    return w;
}

// A buffer of the thread's for the worst case of a text; a rare huge one
// does not stay pinned.
class Scratch {
public:
    explicit Scratch(size_t bound)
    {
        if (m_buf.size() < bound) {
            m_buf.resize(bound);
        }
    }
    ~Scratch()
    {
        if (m_buf.size() > 65536) {
            std::vector<char>().swap(m_buf);
        }
    }
    char* Data() { return m_buf.data(); }

private:
    static thread_local std::vector<char> m_buf;
};
thread_local std::vector<char> Scratch::m_buf;

// Below this a parent's text is quicker written again than compared and copied.
constexpr size_t kReuseFrom = 256;

// Whether chain is its first entry and then exactly parent's chain, so that
// the parent's text (built from its chain) holds the rest of ours.
bool ExtendsParentChain(const std::list<CProcTreeNode>& chain, const CProcInfo* parent)
{
    if (parent == nullptr || parent->m_strCmdChain.size() < kReuseFrom || parent->m_strCmdChain.front() != '[' ||
        chain.size() != parent->m_listCmdChain.size() + 1) {
        return false;
    }
    auto mine = std::next(chain.begin());
    for (const CProcTreeNode& theirs : parent->m_listCmdChain) {
        if (mine->m_nPid != theirs.m_nPid || mine->m_strCmdLine != theirs.m_strCmdLine) {
            return false;
        }
        ++mine;
    }
    return true;
}

}  // namespace

// The chain as [{"pid":"cmdline"},...], the bytes jsoncpp's FastWriter gives
// for the same array without its trailing newline; written directly because
// the Value tree cost most of an exec event. It is written into a buffer of
// the thread's, sized for the worst case, and copied out at its length, so
// the record's text holds no spare capacity.
std::string CProcInfo::ListToString(const std::list<CProcTreeNode>& chain)
{
    if (chain.empty()) {
        return std::string();
    }
    // Per entry: {"4294967295":""} and a comma.
    size_t bound = 2;
    for (const CProcTreeNode& node : chain) {
        bound += 18 + kMaxOutPerByte * node.m_strCmdLine.size();
    }
    Scratch scratch(bound);
    char* const start = scratch.Data();
    char* w = start;
    *w++ = '[';
    for (const CProcTreeNode& node : chain) {
        if (w != start + 1) {
            *w++ = ',';
        }
        w = PutEntry(w, node);
    }
    *w++ = ']';
    return std::string(start, static_cast<size_t>(w - start));
}

// The same text; when the chain is this record's entry before its parent's
// whole chain, only that entry is written and the parent's text follows it,
// instead of quoting every ancestor's command line again.
std::string CProcInfo::ChainText(const std::list<CProcTreeNode>& chain, const CProcInfo* parent)
{
    if (!ExtendsParentChain(chain, parent)) {
        return ListToString(chain);
    }
    const CProcTreeNode& first = chain.front();
    const std::string& rest = parent->m_strCmdChain;
    Scratch scratch(20 + kMaxOutPerByte * first.m_strCmdLine.size());
    char* const start = scratch.Data();
    char* w = start;
    *w++ = '[';
    w = PutEntry(w, first);
    *w++ = ',';
    std::string out;
    out.reserve(static_cast<size_t>(w - start) + rest.size() - 1);
    out.append(start, static_cast<size_t>(w - start));
    out.append(rest, 1, std::string::npos);
    return out;
}
