// Container identity from cgroup and namespace text: the four patterns, the
// cgroup readers and the containment test the registry relies on.
#include <pcre.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxLog.h"
#include "proc/Proc_linux.h"

CPcreMHolder::~CPcreMHolder()
{
    if (m_pExtra != nullptr) {
        pcre_free_study(m_pExtra);
        m_pExtra = nullptr;
    }
    if (m_pPcre != nullptr) {
        free(m_pPcre);
        m_pPcre = nullptr;
    }
}

std::shared_ptr<CPcreMHolder> DockerMng::m_pcreDockerIDObject = std::make_shared<CPcreMHolder>();
std::shared_ptr<CPcreMHolder> DockerMng::m_pcreCgroupathObject = std::make_shared<CPcreMHolder>();
std::shared_ptr<CPcreMHolder> DockerMng::m_pcreNsNumObject = std::make_shared<CPcreMHolder>();
std::shared_ptr<CPcreMHolder> DockerMng::m_pcreCgroupV2pathObject =
    std::make_shared<CPcreMHolder>();

namespace {

const char* const kIdPattern = "([a-z0-9]{64})";
const char* const kCgroupV1Pattern = "devices[^:]*:(\\S*[a-z0-9]{64}\\S*)";
const char* const kNsNumPattern = "net:\\[(\\d+)\\]";
const char* const kCgroupV2Pattern = "0::(\\S*[a-z0-9]{64}\\S*)";
// caseless | multiline | dotall
const int kPcreOptions = PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL;
static_assert(kPcreOptions == 7, "the identity patterns are compiled with options 7");

// Serialises installation; readers take their own reference with atomic_load,
// so a holder replaced by a later InitRegPCRE stays alive while in use.
std::mutex g_mtxPcreInit;
// Moves with every holder installed here; a thread's cached holders are good
// while it has not moved, which spares the hot path atomic_load's lock and
// reference count.
std::atomic<uint64_t> g_ulPatternGeneration{1};

struct CachedPattern {
    uint64_t gen = 0;
    std::shared_ptr<CPcreMHolder> holder;
};

std::shared_ptr<CPcreMHolder> Load(const std::shared_ptr<CPcreMHolder>& slot)
{
    return std::atomic_load(&slot);
}

bool Missing(const std::shared_ptr<CPcreMHolder>& h)
{
    return h == nullptr || h->m_pPcre == nullptr;
}

void CompileInto(std::shared_ptr<CPcreMHolder>& slot, const char* pattern)
{
    const char* err = nullptr;
    int errOffset = 0;
    pcre* re = pcre_compile(pattern, kPcreOptions, &err, &errOffset, nullptr);
    if (re == nullptr) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "initRegPCRE failed to compile pcre, regstr : %s", pattern);
        return;
    }
    // With JIT code when this pcre has a JIT; otherwise the plain study data
    // (or none), which pcre_exec takes the same way.
    const char* studyErr = nullptr;
    pcre_extra* extra = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &studyErr);
    if (extra == nullptr && studyErr != nullptr) {
        extra = pcre_study(re, 0, &studyErr);
    }
    std::atomic_store(&slot, std::make_shared<CPcreMHolder>(re, extra));
    g_ulPatternGeneration.fetch_add(1, std::memory_order_release);
}

void CompileAll()
{
    CompileInto(DockerMng::m_pcreDockerIDObject, kIdPattern);
    CompileInto(DockerMng::m_pcreCgroupathObject, kCgroupV1Pattern);
    CompileInto(DockerMng::m_pcreNsNumObject, kNsNumPattern);
    CompileInto(DockerMng::m_pcreCgroupV2pathObject, kCgroupV2Pattern);
}

// The lazy path: compiles only when a pattern is still missing once we hold the
// init lock, so racing first callers compile once.
void EnsurePatterns()
{
    std::lock_guard<std::mutex> guard(g_mtxPcreInit);
    if (Missing(Load(DockerMng::m_pcreDockerIDObject)) ||
        Missing(Load(DockerMng::m_pcreCgroupathObject)) ||
        Missing(Load(DockerMng::m_pcreNsNumObject)) ||
        Missing(Load(DockerMng::m_pcreCgroupV2pathObject))) {
        CompileAll();
    }
}

// The pattern of one of the four slots (index 0-3) for this thread; the
// pointer stays valid until this thread asks for the same slot again.
const CPcreMHolder* Pattern(const std::shared_ptr<CPcreMHolder>& slot, size_t index)
{
    thread_local CachedPattern cache[4];
    CachedPattern& c = cache[index];
    const uint64_t gen = g_ulPatternGeneration.load(std::memory_order_acquire);
    if (c.gen == gen && !Missing(c.holder)) {
        return c.holder.get();
    }
    std::shared_ptr<CPcreMHolder> h = Load(slot);
    if (Missing(h)) {
        EnsurePatterns();
        h = Load(slot);
    }
    c.gen = Missing(h) ? 0 : gen;
    c.holder = std::move(h);
    return c.holder.get();
}

bool Missing(const CPcreMHolder* h)
{
    return h == nullptr || h->m_pPcre == nullptr;
}

// pcre_exec through the study data; a match the JIT gives up on for want of
// stack is tried again by the interpreter, so the answer never depends on it.
int Exec(const CPcreMHolder* h, const char* p, size_t len, int* ov, int n)
{
    int rc = pcre_exec(h->m_pPcre, h->m_pExtra, p, static_cast<int>(len), 0, 0, ov, n);
    if (rc == PCRE_ERROR_JIT_STACKLIMIT) {
        rc = pcre_exec(h->m_pPcre, nullptr, p, static_cast<int>(len), 0, 0, ov, n);
    }
    return rc;
}

// pcre_exec takes the subject length as an int.
const size_t kMaxSubject = 0x7fffffff;

// The output vector of a match, on the stack for the patterns we compile.
class OutputVector {
public:
    explicit OutputVector(int n) : m_n(n)
    {
        if (n > static_cast<int>(sizeof(m_local) / sizeof(m_local[0]))) {
            m_heap.resize(static_cast<size_t>(n));
        }
    }
    int* data() { return m_heap.empty() ? m_local : m_heap.data(); }
    int size() const { return m_n; }
    int operator[](int i) { return data()[i]; }

private:
    int m_n;
    int m_local[48] = {};
    std::vector<int> m_heap;
};

int CaptureCount(const pcre* re)
{
    int n = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &n) != 0 || n < 0) {
        n = 0;
    }
    return n;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Group 1 of the pattern on [p, p+len); false when the pattern gives no group 1.
bool Group1(const CPcreMHolder* h, const char* p, size_t len, std::string& out)
{
    int ov[16];
    int rc = Exec(h, p, len, ov, 16);
    if (rc < 2) {
        return false;
    }
    out.assign(p + ov[2], static_cast<size_t>(ov[3] - ov[2]));
    return true;
}

}  // namespace

void DockerMng::InitRegPCRE()
{
    std::lock_guard<std::mutex> guard(g_mtxPcreInit);
    CompileAll();
}

bool DockerMng::GetDockerIdFromInput(const std::string& text, std::string& id)
{
    if (text.empty()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "getDockerIdFromInput invalid params");
        return false;
    }
    const CPcreMHolder* h = Pattern(m_pcreDockerIDObject, 0);
    if (Missing(h)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "failed get valid docker id regObj");
        return false;
    }
    // Mount units of a container's layers name the id too; they are not containers.
    if (text.size() < 64 || EndsWith(text, ".mount") || text.size() > kMaxSubject) {
        return false;
    }
    OutputVector ov(CaptureCount(h->m_pPcre) + 16);
    int rc = Exec(h, text.data(), text.size(), ov.data(), ov.size());
    if (rc < 0 || ov[0] >= ov[1]) {
        return false;
    }
    id.assign(text, static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1] - ov[0]));
    return true;
}

bool DockerMng::GetNsNumFromInput(const std::string& text, std::string& number)
{
    if (text.empty()) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "GetNsNumFromInput invalid params");
        return false;
    }
    const CPcreMHolder* h = Pattern(m_pcreNsNumObject, 1);
    if (Missing(h)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "failed get valid docker id regObj");
        return false;
    }
    if (text.size() > kMaxSubject) {
        return false;
    }
    OutputVector ov(CaptureCount(h->m_pPcre) + 16);
    int rc = Exec(h, text.data(), text.size(), ov.data(), ov.size());
    if (rc < 2 || ov[2] < 0 || ov[3] <= ov[2]) {
        return false;
    }
    number.assign(text, static_cast<size_t>(ov[2]), static_cast<size_t>(ov[3] - ov[2]));
    return true;
}

bool DockerMng::GetCgroupByPid(uint32_t pid, std::string& cgroup, uint32_t& version,
                               const std::string& cgroupText)
{
    const CPcreMHolder* v1 = Pattern(m_pcreCgroupathObject, 2);
    const CPcreMHolder* v2 = Pattern(m_pcreCgroupV2pathObject, 3);
    if (Missing(v1) || Missing(v2)) {
        HLX_LOG(hlx::HLX_LOG_ERROR, "failed get valid cgroup regObj");
        return false;
    }
    std::string procText;
    const std::string* text = &cgroupText;
    if (cgroupText.empty()) {
        if (!CProcOs::GetCgroup(pid, procText)) {
            return false;
        }
        text = &procText;
    }
    const bool v2Enabled = DockerContainerParser::IsCGroupV2Enable();
    const char* base = text->data();
    const size_t size = text->size();
    const char* v2Line = nullptr;
    size_t v2Len = 0;
    std::string group;
    for (size_t pos = 0; pos <= size;) {
        size_t end = text->find('\n', pos);
        if (end == std::string::npos) {
            end = size;
        }
        const char* line = base + pos;
        const size_t len = end - pos;
        pos = end + 1;
        if (len < 64 || len > kMaxSubject) {
            continue;
        }
        if (v2Enabled && len >= 3 && memcmp(line, "0::", 3) == 0) {
            v2Line = line;
            v2Len = len;
            continue;
        }
        if (memmem(line, len, "devices", 7) == nullptr) {
            continue;
        }
        if (!Group1(v1, line, len, group)) {
            break;
        }
        if (group.empty()) {
            continue;
        }
        version = 1;
        cgroup = group;
        return true;
    }
    if (v2Line != nullptr && Group1(v2, v2Line, v2Len, group) && !group.empty()) {
        version = 2;
        cgroup = group;
        return true;
    }
    return false;
}

std::string FixCgroup(const std::string& cgroup)
{
    std::string result = cgroup;
    std::string id;
    if (DockerMng::GetDockerIdFromInput(cgroup, id) && !EndsWith(cgroup, id.c_str())) {
        size_t pos = cgroup.find(id);
        if (pos != std::string::npos) {
            result = cgroup.substr(0, pos + id.size());
        }
    }
    return result;
}

namespace {

bool IsLowerHexId(const std::string& id)
{
    if (id.size() != 64) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string_view TrimTrailingSlashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

// A cgroup component that names the container: its id, or a systemd scope
// made from it. Compared in place: this runs on every lookup of a pid.
bool NamesContainer(std::string_view component, std::string_view id)
{
    if (component == id) {
        return true;
    }
    static constexpr std::string_view kScopeSuffix = ".scope";
    static constexpr std::string_view kScopePrefixes[] = {"cri-containerd-", "docker-", "crio-"};
    for (std::string_view prefix : kScopePrefixes) {
        if (component.size() == prefix.size() + id.size() + kScopeSuffix.size() &&
            component.compare(0, prefix.size(), prefix) == 0 &&
            component.compare(prefix.size(), id.size(), id) == 0 &&
            component.compare(prefix.size() + id.size(), kScopeSuffix.size(), kScopeSuffix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsSubCgroup(const std::string& containerCgroup, uint32_t containerVersion,
                 const std::string& procCgroup, uint32_t procVersion,
                 const std::string& containerId)
{
    if (containerCgroup.empty() || procCgroup.empty()) {
        return false;
    }
    if (containerVersion != 0 && procVersion != 0 && containerVersion != procVersion) {
        return false;
    }
    // A container's own processes may sit in sub-cgroups below the one that
    // names it (systemd scopes, an "init" leaf): the container's cgroup counts
    // from the component that carries the id.
    const std::string_view whole = containerCgroup;
    std::string_view prefix = whole;
    if (whole[0] == '/' && IsLowerHexId(containerId)) {
        size_t pos = 1;
        while (pos <= whole.size()) {
            size_t end = whole.find('/', pos);
            if (end == std::string_view::npos) {
                end = whole.size();
            }
            if (NamesContainer(whole.substr(pos, end - pos), containerId)) {
                prefix = whole.substr(0, end);
                break;
            }
            pos = end + 1;
        }
    }
    prefix = TrimTrailingSlashes(prefix);
    const std::string_view proc = TrimTrailingSlashes(procCgroup);
    if (prefix == "/") {
        return proc == "/";
    }
    if (proc == prefix) {
        return true;
    }
    return proc.size() > prefix.size() && proc.compare(0, prefix.size(), prefix) == 0 &&
           proc[prefix.size()] == '/';
}

bool IsPidInContainer(uint32_t pid, const DockerInfo& info, bool useGivenCgroup,
                      const std::string& cgroupText, const std::string& procContainerId)
{
    std::string cgroup;
    uint32_t version = 0;
    if (useGivenCgroup && !cgroupText.empty()) {
        // A text read before the process joined its container names none: /proc then.
        if (!DockerMng::GetCgroupByPid(pid, cgroup, version, cgroupText) &&
            !DockerMng::GetCgroupByPid(pid, cgroup, version, "")) {
            return false;
        }
    } else if (!DockerMng::GetCgroupByPid(pid, cgroup, version, "")) {
        if (!procContainerId.empty() && info.m_strId.find(procContainerId) != std::string::npos) {
            return true;
        }
        if (cgroupText.empty() || !DockerMng::GetCgroupByPid(pid, cgroup, version, cgroupText)) {
            return false;
        }
    }
    if (useGivenCgroup && cgroup != info.m_strCgroup) {
        cgroup = FixCgroup(cgroup);
    }
    // On a host with both hierarchies a process that has exited but is not yet
    // reaped shows "/" on every v1 line and keeps its path only on "0::": the
    // hierarchy that still names a container is the one to judge by.
    uint32_t recordVersion = info.m_nCgroupVersion;
    if (version != 0 && recordVersion != 0 && version != recordVersion) {
        recordVersion = 0;
        version = 0;
    }
    return IsSubCgroup(info.m_strCgroup, recordVersion, cgroup, version, info.m_strId);
}
