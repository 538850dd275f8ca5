// The shim's identity from /proc and the classification of containerd's
// record of a sandbox.
#include "container/sandbox/VexdNative.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "container/common/BoundedJson.h"
#include "container/common/JsonRead.h"
#include "host/HlxUtil.h"

namespace vexdnative {

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kExeBuffer = 4096;
constexpr size_t kMaxIdentitySource = 4096;
constexpr size_t kMaxSpecBytes = 262144;
constexpr size_t kMaxHostName = 1024;
constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArgBytes = 16384;
constexpr size_t kMaxCapAdd = 127;
constexpr size_t kMaxMounts = 32;
constexpr size_t kMaxMountPair = 8192;
constexpr size_t kMaxMountBytes = 32768;
const char kShimSuffix[] = "/containerd-shim-vexd-v2";
const char kVexdRuntime[] = "io.containerd.vexd.v2";
const char kAssetLabel[] = "io.faas-containerd.asset-id";

// Closes its descriptor on every return path. Copying is disabled because two owners would close
// the same number twice, and by then it could belong to another file.
class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// kShimSuffix starts with a slash, so the whole file name has to match:
// "/usr/bin/containerd-shim-vexd-v2" passes, "/usr/bin/my-containerd-shim-vexd-v2" does not.
bool EndsWith(const std::string& text, const char* suffix)
{
    const std::string s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// Fields 3 to 22 of a stat text: the words after the last ")".
bool StatFields(const std::string& stat, std::vector<std::string>& words)
{
    // The command name may itself contain spaces and parentheses. In "12 (a) b) S 1" only the last
    // ")" ends it, which leaves "S" as the first word.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream in(stat.substr(close + 1));
    std::string w;
    // Stops at 20 words; a shorter text still returns true, so the caller has to check the size.
    while (words.size() < 20 && in >> w) {
        words.push_back(w);
    }
    return true;
}

using dcp::Member;
using dcp::Str;

}  // namespace

// All checks that can fail come before the first write to info, so false leaves the record
// untouched. After that, a member that is missing or of the wrong type is passed over.
bool ReadRuntimeSpec(const ContainerdNativeInfo& native, DockerInfo& info)
{
    const std::string& spec = native.m_strSpecValue;
    if (spec.find('\0') != std::string::npos || spec.size() > kMaxSpecBytes ||
        native.m_strSpecTypeUrl.find("opencontainers/runtime-spec") == std::string::npos) {
        return false;
    }
    rapidjson::Document doc;
    if (!dcp::ParseJsonBounded(doc, spec.data(), spec.size()) || !doc.IsObject()) {
        return false;
    }
    const rapidjson::Value* v = Member(doc, "hostname");
    if (v != nullptr && v->IsString() && v->GetStringLength() <= kMaxHostName) {
        info.m_strHostName = Str(*v);
    }
    const rapidjson::Value* process = Member(doc, "process");
    if (process != nullptr && process->IsObject()) {
        const rapidjson::Value* args = Member(*process, "args");
        if (args != nullptr && args->IsArray() && !args->Empty()) {
            size_t total = 0;
            for (const auto& a : args->GetArray()) {
                // Stops instead of skipping, so the stored arguments are an unbroken beginning of
                // the real command line.
                if (!a.IsString() || info.m_vecArgs.size() >= kMaxArgs ||
                    total + a.GetStringLength() > kMaxArgBytes) {
                    break;
                }
                total += a.GetStringLength();
                info.m_vecArgs.push_back(Str(a));
            }
        }
        const rapidjson::Value* caps = Member(*process, "capabilities");
        const rapidjson::Value* permitted = caps != nullptr ? Member(*caps, "permitted") : nullptr;
        if (permitted != nullptr && permitted->IsArray()) {
            for (const auto& cap : permitted->GetArray()) {
                if (!cap.IsString()) {
                    continue;
                }
                // The separator counts even before the first entry.
                if (info.m_strCapAdd.size() + 1 + cap.GetStringLength() > kMaxCapAdd) {
                    // Names of 13 characters such as CAP_SYS_ADMIN take 14 each with the
                    // separator: nine need 126 and fit, the tenth would need 140 and sets the
                    // mark. A single name can have at most 126 characters.
                    info.m_strTruncInfo = "cap";
                    break;
                }
                if (!info.m_strCapAdd.empty()) {
                    info.m_strCapAdd += ",";
                }
                info.m_strCapAdd += Str(cap);
            }
        }
    }
    const rapidjson::Value* mounts = Member(doc, "mounts");
    if (mounts != nullptr && mounts->IsArray()) {
        size_t total = 0;
        const rapidjson::SizeType n = mounts->Size();
        // The limit is on the position in the array, so entries skipped as malformed use up some
        // of the 32 places.
        for (rapidjson::SizeType i = 0; i < n && i < kMaxMounts; ++i) {
            const rapidjson::Value& m = (*mounts)[i];
            const rapidjson::Value* src = Member(m, "source");
            const rapidjson::Value* dst = Member(m, "destination");
            if (src == nullptr || dst == nullptr || !src->IsString() || !dst->IsString()) {
                continue;
            }
            const size_t pair = src->GetStringLength() + dst->GetStringLength();
            // An oversized pair ends the list; smaller mounts after it are not taken either.
            if (pair > kMaxMountPair || total + pair > kMaxMountBytes) {
                break;
            }
            total += pair;
            info.m_vecVolumes.push_back(DockerMapVolume{Str(*src), Str(*dst)});
        }
    }
    return true;
}

// Splits at the NULs, then scans for flag and value pairs. On false, rt may still hold the values
// that were found, so callers must not use it then.
bool ParseCommandLine(const std::string& cmdline, Runtime& rt)
{
    rt = Runtime();
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t nul = cmdline.find('\0', start);
        if (nul == std::string::npos) {
            args.emplace_back(cmdline, start, std::string::npos);
            break;
        }
        args.emplace_back(cmdline, start, nul - start);
        start = nul + 1;
    }
    // Starts after the program name. The loop needs a following argument, so a flag in last place
    // is ignored.
    size_t i = 1;
    while (i + 1 < args.size()) {
        const std::string& a = args[i];
        std::string* field = nullptr;
        if (a == "-id") {
            field = &rt.m_strId;
        } else if (a == "-namespace") {
            field = &rt.m_strNamespace;
        } else if (a == "-address") {
            field = &rt.m_strAddress;
        }
        if (field == nullptr) {
            i += 1;
            continue;
        }
        *field = args[i + 1];
        // The value is stepped over and never read as a flag: in "-id -namespace x" the id becomes
        // "-namespace" and no namespace is set.
        i += 2;
    }
    return !rt.m_strAddress.empty() && !rt.m_strNamespace.empty() && !rt.m_strId.empty();
}

// Reads until end of file instead of asking for the size, because /proc files report a size of 0.
// A file of exactly maxBytes is accepted, and on failure out is empty, never a partial text.
bool ReadBoundedFile(const std::string& path, std::string& out, size_t maxBytes)
{
    out.clear();
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            out.clear();
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            out.clear();
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool SameStartTime(const std::string& statBefore, const std::string& statAfter)
{
    std::vector<std::string> a;
    std::vector<std::string> b;
    if (!StatFields(statBefore, a) || !StatFields(statAfter, b)) {
        return false;
    }
    // Field 22 is the 20th word after the command name.
    if (a.size() < 20 || b.size() < 20) {
        return false;
    }
    // The words start at field 3, so field n is at index n - 3 and field 22 at 19. A reused pid
    // gets a new start time, so comparing the texts is enough.
    return a[19] == b[19];
}

// The cheap tests on owner and executable come first. The command line is then read between two
// reads of stat, and that order is what ties it to a single process.
bool ReadRuntime(int pid, Runtime& rt)
{
    rt = Runtime();
    if (pid <= 0) {
        return false;
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    char exe[kExeBuffer];
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof(exe));
    // readlink adds no NUL and cuts a long path silently. A result that fills all 4096 bytes may
    // be cut, so 4095 is the longest accepted.
    if (n < 1 || static_cast<size_t>(n) > kExeBuffer - 1) {
        return false;
    }
    // A deleted executable reads "... (deleted)" and fails the suffix test too.
    if (!EndsWith(std::string(exe, static_cast<size_t>(n)), kShimSuffix)) {
        return false;
    }
    std::string before;
    std::string cmdline;
    std::string after;
    if (!ReadBoundedFile(dir + "/stat", before) || !ReadBoundedFile(dir + "/cmdline", cmdline) ||
        !ReadBoundedFile(dir + "/stat", after)) {
        return false;
    }
    // The pid may have been reused while the command line was read.
    if (!SameStartTime(before, after)) {
        return false;
    }
    return ParseCommandLine(cmdline, rt);
}

// Collects CRI marks and FaaS marks separately from labels and extensions. Exactly one kind must
// be present: a record with both is as undecided as one with neither and gives kSourceNone.
int GetSource(const ContainerdNativeInfo& info)
{
    if (info.m_strRuntime != kVexdRuntime) {
        return kSourceNone;
    }
    const auto& labels = info.m_mapLabels;
    const auto& ext = info.m_setExtensions;
    const bool cri = labels.count("io.cri-containerd.kind") != 0 ||
                     ext.count("io.cri-containerd.sandbox.metadata") != 0 ||
                     ext.count("io.cri-containerd.container.metadata") != 0;
    // The group label counts only with the value "eeagent", whereas the asset label counts by its
    // presence, even when empty.
    auto group = labels.find("io.faas-containerd.group");
    const bool faas = labels.count(kAssetLabel) != 0 ||
                      (group != labels.end() && group->second == "eeagent") ||
                      ext.count("io.faas-containerd.container.config") != 0;
    if (cri) {
        return faas ? kSourceNone : kSourceCri;
    }
    return faas ? kSourceFaas : kSourceNone;
}

// Uses the asset label if it is not empty, otherwise the container id. On false both outputs are
// empty; on true assetName may still be empty.
bool GetIdentity(const ContainerdNativeInfo& info, std::string& objId, std::string& assetName)
{
    objId.clear();
    assetName.clear();
    std::string source = info.m_strId;
    bool asset = false;
    auto it = info.m_mapLabels.find(kAssetLabel);
    if (it != info.m_mapLabels.end() && !it->second.empty()) {
        source = it->second;
        asset = true;
    }
    if (source.empty() || source.size() > kMaxIdentitySource) {
        return false;
    }
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and be
    // refused as control characters. Spaces, control characters and DEL are refused.
    for (unsigned char c : source) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    const size_t hash = source.find('#');
    if (GetSource(info) == kSourceFaas) {
        const std::string digest = hlx::CAlgorithmUtil::GetBufferSha256(source);
        if (digest.size() != 64) {
            return false;
        }
        // Takes the first 32 of the 64 hex digits in groups of 8, 4, 4, 4 and 12, so the id is 41
        // characters long with its prefix.
        objId = "vexd-" + digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" +
                digest.substr(12, 4) + "-" + digest.substr(16, 4) + "-" + digest.substr(20, 12);
        // The name is the part between the first two '#': "a#b#c" gives "b", while "a#b" has no
        // second one and gives no name.
        if (asset && hash != std::string::npos) {
            const size_t next = source.find('#', hash + 1);
            if (next != std::string::npos) {
                assetName = source.substr(hash + 1, next - hash - 1);
            }
        }
        return true;
    }
    objId = "vexd-" + source;
    // Here the name is the part before the first '#': "a#b#c" gives "a", and "#b" gives none. A
    // non-empty asset label is itself a FaaS mark, so this applies only to records GetSource puts
    // under kSourceNone.
    if (asset && hash != std::string::npos && hash > 0) {
        assetName = source.substr(0, hash);
    }
    return true;
}

}  // namespace vexdnative
