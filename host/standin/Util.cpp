/*
 * Implements the host's utility classes over POSIX, the dynamic loader and OpenSSL: text, files,
 * paths, scaled sleeping, time formatting, digests and library loading. Most helpers keep no state
 * and report failure by their return value. The exception is the process-wide ToolState, through
 * which the standin functions at the end steer msleep and GetApplicationDirPath; a per-thread
 * sleep scale overrides the shared one. A CLibLoader must load successfully before resolve can
 * find a symbol.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "host/HlxUtil.h"
#include "host/standin/Standin.h"

namespace {

char Lower(char c)
{
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7f can
    // be, hence the cast.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Reads n bytes from both sides without a length check, so callers compare sizes first.
bool EqualRange(const char* a, const char* b, size_t n, bool caseSensitive)
{
    for (size_t i = 0; i < n; ++i) {
        if (caseSensitive ? a[i] != b[i] : Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads from fd until EOF or limit bytes (0: no limit), retrying interrupted reads.
bool ReadFd(int fd, std::string& out, uint64_t limit)
{
    char buf[65536];
    for (;;) {
        size_t want = sizeof(buf);
        if (limit != 0) {
            // Counts what out already holds. With a limit of 100000, a full first read takes 65536
            // bytes and the next asks for only 34464.
            if (out.size() >= limit) {
                return true;
            }
            want = static_cast<size_t>(std::min<uint64_t>(want, limit - out.size()));
        }
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes read before the error stay in out, so the caller has to discard them.
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The atomics are read without mtx; appDir and sleepHook need it. hasSleepHook spares msleep the
// lock when there is no hook.
struct ToolState {
    std::mutex mtx;
    std::string appDir;
    std::atomic<int> sleepPercent{100};
    std::atomic<uint64_t> requestedMs{0};
    std::atomic<bool> hasSleepHook{false};
    std::function<void(uint64_t)> sleepHook;  // guarded by mtx
};

ToolState& Tool()
{
    // Never freed, so threads that still run during process exit can go on using it.
    static ToolState* s = new ToolState();
    return *s;
}

// Per-thread override of the sleep scale; -1 follows the process-wide one.
thread_local int t_threadSleepPercent = -1;

}  // namespace

namespace hlx {

// ---- strings

std::vector<std::string> CStringUtil::stringSplit(const std::string& text, const std::string& sep,
                                                  bool keepEmpty)
{
    std::vector<std::string> out;
    // An empty separator would match at every position without moving start forward, so the loop
    // below would not end.
    if (sep.empty()) {
        if (keepEmpty || !text.empty()) {
            out.push_back(text);
        }
        return out;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        std::string field = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        // "a,,b" split at "," gives "a", "", "b" with keepEmpty and "a", "b" without. A trailing
        // separator counts as being followed by one more empty field.
        if (keepEmpty || !field.empty()) {
            out.push_back(std::move(field));
        }
        if (pos == std::string::npos) {
            break;
        }
        start = pos + sep.size();
    }
    return out;
}

std::string CStringUtil::stringTrimmed(const std::string& text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && IsSpace(text[b])) {
        ++b;
    }
    while (e > b && IsSpace(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

bool CStringUtil::stringStartWith(const std::string& text, const std::string& prefix, bool caseSensitive)
{
    // The size test comes first because it keeps EqualRange inside text. An empty prefix matches
    // any text.
    return text.size() >= prefix.size() &&
           EqualRange(text.data(), prefix.data(), prefix.size(), caseSensitive);
}

bool CStringUtil::stringEndWith(const std::string& text, const std::string& suffix, bool caseSensitive)
{
    return text.size() >= suffix.size() &&
           EqualRange(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size(),
                      caseSensitive);
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool caseSensitive)
{
    return a.size() == b.size() && EqualRange(a.data(), b.data(), a.size(), caseSensitive);
}

bool CStringUtil::stringContains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

int CStringUtil::stringIndexOf(const std::string& text, const std::string& needle)
{
    size_t pos = text.find(needle);
    // An index too large for int is reported as not found rather than wrapped.
    if (pos == std::string::npos || pos > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(pos);
}

// Returns the number of replacements. Matches are taken left to right without overlap, and
// inserted text is not searched again: "aaa" with "aa" replaced by "b" becomes "ba" and returns 1.
int CStringUtil::stringReplace(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty()) {
        return 0;
    }
    int n = 0;
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(from, start);
        if (pos == std::string::npos) {
            break;
        }
        out.append(text, start, pos - start);
        out += to;
        start = pos + from.size();
        ++n;
    }
    // Without a match text is left untouched; otherwise the tail after the last match still has to
    // be copied.
    if (n > 0) {
        out.append(text, start, std::string::npos);
        text.swap(out);
    }
    return n;
}

// Formats into a stack buffer first and formats again only when the result needs more room. No
// argument may point into out, since a long result overwrites it before the second pass.
void CStringUtil::strprintf(std::string& out, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char buf[512];
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n < 0) {
        out.clear();
        return;
    }
    // vsnprintf returns the full length without the terminator, so 511 characters still fit and
    // 512 do not.
    if (static_cast<size_t>(n) < sizeof(buf)) {
        out.assign(buf, static_cast<size_t>(n));
        return;
    }
    // The extra byte takes the terminator and is cut off again by the resize below.
    out.assign(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started afresh.
    va_start(ap, format);
    vsnprintf(&out[0], out.size(), format, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
}

std::string CStringUtil::IntToString(int64_t v)
{
    return std::to_string(v);
}

std::string CStringUtil::UIntToString(uint64_t v)
{
    return std::to_string(v);
}

// Accepts the text only if all of it, apart from surrounding space, is a number in range: " 42 "
// gives 42, while "42x" gives 0 with ok false. Without ok, a caller cannot tell a failure from a
// real 0.
int64_t CStringUtil::StringToInt(const std::string& text, bool* ok, int base)
{
    const std::string t = stringTrimmed(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long v = t.empty() ? 0 : strtoll(t.c_str(), &end, base);
    const bool good = !t.empty() && errno == 0 && end != nullptr && *end == '\0';
    if (ok != nullptr) {
        *ok = good;
    }
    return good ? static_cast<int64_t>(v) : 0;
}

uint64_t CStringUtil::StringToUInt(const std::string& text, bool* ok, int base)
{
    const std::string t = stringTrimmed(text);
    char* end = nullptr;
    errno = 0;
    // strtoull takes "-1" as a huge value; a negative text is no unsigned number.
    const bool negative = !t.empty() && t[0] == '-';
    unsigned long long v = (t.empty() || negative) ? 0 : strtoull(t.c_str(), &end, base);
    // A value above the unsigned range sets errno and is rejected, as is text left over after the
    // digits.
    const bool good = !t.empty() && !negative && errno == 0 && end != nullptr && *end == '\0';
    if (ok != nullptr) {
        *ok = good;
    }
    return good ? static_cast<uint64_t>(v) : 0;
}

// ---- files

bool CFileUtil::IsFile(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CFileUtil::IsExists(const std::string& path)
{
    struct stat st;
    // A link whose target is missing does not exist by this test, though IsSymLink still reports
    // it.
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool CFileUtil::IsSymLink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A maxBytes of 0 reads the whole file; a longer file is cut at the limit and still counts as
// success. On failure out keeps its old content, because the data is gathered in a separate
// string.
bool CFileUtil::ReadFullFile(const std::string& path, std::string& out, uint64_t maxBytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string data;
    bool ok = ReadFd(fd, data, maxBytes);
    close(fd);
    if (ok) {
        out.swap(data);
    }
    return ok;
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::list<std::string>& lines,
                                   uint64_t maxLines)
{
    std::string data;
    if (!ReadFullFile(path, data, 0)) {
        return false;
    }
    // Cleared only once the file has been read, so a failure leaves the caller's list as it was.
    lines.clear();
    size_t start = 0;
    // A newline ends a line rather than starting another: "a\nb\n" gives two lines, "a\n\nb" gives
    // three with an empty one in the middle. A '\r' stays in its line.
    while (start < data.size() && (maxLines == 0 || lines.size() < maxLines)) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    return true;
}

bool CFileUtil::ReadLine(const std::string& path, std::string& out, bool trim)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    std::string line;
    char buf[4096];
    bool any = false;
    // fgets returns at most 4095 characters at a time, so a longer line is joined from pieces
    // until its newline appears.
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        any = true;
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            break;
        }
    }
    const bool err = ferror(f) != 0;
    fclose(f);
    // An empty file is a success with an empty line. A read error counts as failure only if
    // nothing was read before it.
    if (err && !any) {
        return false;
    }
    out = trim ? CStringUtil::stringTrimmed(line) : line;
    return true;
}

// size goes in as the number of bytes wanted and comes out as the number obtained. Asking for 20
// bytes at offset 90 of a 100-byte file returns true with size 10. Unlike ReadFullFile, a size of
// 0 reads nothing.
bool CFileUtil::ReadOffsetFile(const std::string& path, uint64_t offset, uint64_t& size,
                               std::string& out, bool /*binary: Linux makes no difference*/)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        size = 0;
        return false;
    }
    std::string data;
    bool ok = true;
    char buf[65536];
    off_t pos = static_cast<off_t>(offset);
    while (data.size() < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), size - data.size()));
        ssize_t n = pread(fd, buf, want, pos);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // What was read before the error is still handed over in out and size, together with
            // the false result.
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    close(fd);
    size = data.size();
    out.swap(data);
    return ok;
}

CFileInfo::CFileInfo(const std::string& path) : m_strPath(path) {}

bool CFileInfo::exists() const
{
    return CFileUtil::IsExists(m_strPath);
}

bool CFileInfo::isSymLink() const
{
    return CFileUtil::IsSymLink(m_strPath);
}

std::string CFileInfo::symLinkTarget() const
{
    char buf[PATH_MAX];
    ssize_t n = readlink(m_strPath.c_str(), buf, sizeof(buf));
    if (n <= 0) {
        return std::string();
    }
    // readlink writes no terminator, so the length must come from n. The target is returned as
    // stored and may be relative to the link's directory.
    return std::string(buf, static_cast<size_t>(n));
}

bool CDirUtil::IsDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// size is the byte limit on entry, 0 meaning none, and the length read on return. A failure sets
// it to 0 and leaves out alone.
bool CFileOperatorLinux::ReadFileAllOperator(const std::string& path, std::string& out, uint64_t& size)
{
    const uint64_t limit = size;
    if (!CFileUtil::ReadFullFile(path, out, limit)) {
        size = 0;
        return false;
    }
    size = out.size();
    return true;
}

// ---- tool

std::string CToolUtil::GetApplicationDirPath()
{
    {
        ToolState& t = Tool();
        std::lock_guard<std::mutex> lk(t.mtx);
        // A directory set through SetApplicationDirPath takes precedence over the executable's own
        // location.
        if (!t.appDir.empty()) {
            return t.appDir;
        }
    }
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return std::string();
    }
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    // "/opt/bin/app" gives "/opt/bin"; for "/app" the slash itself must be kept, or the result
    // would be empty.
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string CToolUtil::GetAbsolutePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/') {
        return NormalizePath(path);
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        // Without a working directory the path can only be normalised, so a relative one stays
        // relative.
        return NormalizePath(path);
    }
    return NormalizePath(path.empty() ? std::string(cwd) : std::string(cwd) + "/" + path);
}

// Works on the text alone and never looks at the disk, so ".." removes the name before it even if
// that name is a symbolic link. "/a/./b//../c" becomes "/a/c" and "a/../../b" becomes "../b".
std::string CToolUtil::NormalizePath(const std::string& path)
{
    if (path.empty()) {
        return std::string();
    }
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    // Dropping empty fields removes doubled and trailing slashes.
    for (const std::string& part : CStringUtil::stringSplit(path, "/", false)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);  // a relative path keeps what climbs above it
            }
            continue;  // "/.." is "/"
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    // Only a relative path can end up empty here, as "a/.." does; an absolute one keeps at least
    // "/".
    return out.empty() ? std::string(".") : out;
}

void CToolUtil::msleep(uint64_t ms)
{
    ToolState& t = Tool();
    // Adds the time asked for, before scaling, so RequestedSleepMs also counts sleeps that are
    // shortened or skipped.
    t.requestedMs.fetch_add(ms);
    if (t.hasSleepHook.load()) {
        std::function<void(uint64_t)> hook;
        {
            // The hook is copied so that it runs without the lock and may itself call functions
            // that take it.
            std::lock_guard<std::mutex> lk(t.mtx);
            hook = t.sleepHook;
        }
        if (hook) {
            // The hook does not replace the sleep; the scaled wait below still follows.
            hook(ms);
        }
    }
    const int percent = t_threadSleepPercent >= 0 ? t_threadSleepPercent : t.sleepPercent.load();
    if (percent <= 0 || ms == 0) {
        return;
    }
    // 250 ms at 10 percent sleeps 25 ms; 5 ms at 10 percent rounds down to 0 and does not sleep at
    // all.
    const uint64_t scaled = ms * static_cast<uint64_t>(percent) / 100u;
    if (scaled > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
    }
}

// ---- time

CTimeUtil::CTimeUtil(time_t seconds) : m_tTime(seconds) {}

std::string CTimeUtil::ToString(const std::string& strftimeFormat) const
{
    struct tm tmv;
    // Converts to the local time zone, into a caller-owned struct rather than the buffer localtime
    // shares between threads.
    if (localtime_r(&m_tTime, &tmv) == nullptr) {
        return std::string();
    }
    char buf[512];
    // strftime returns 0 when the result does not fit in buf, so an overlong text comes back
    // empty.
    size_t n = strftime(buf, sizeof(buf), strftimeFormat.c_str(), &tmv);
    return std::string(buf, n);
}

std::string CTimeUtil::QuickToString(time_t seconds)
{
    return CTimeUtil(seconds).ToString("%Y-%m-%d %H:%M:%S");
}

// ---- digests

namespace {
// Returns the raw digest bytes, not hex. An empty string means failure, as a real digest is never
// empty.
std::string Digest(const EVP_MD* md, const std::string& bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

// Gives the 16 raw bytes, unlike GetBufferSha256, which returns 64 hex characters; use toHex for
// readable text.
std::string CAlgorithmUtil::GetBufferMD5(const std::string& bytes)
{
    return Digest(EVP_md5(), bytes);
}

std::string CAlgorithmUtil::GetBufferSha256(const std::string& bytes)
{
    std::string raw = Digest(EVP_sha256(), bytes);
    return raw.empty() ? raw : toHex(raw);
}

std::string CAlgorithmUtil::toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes must be unsigned: a negative char shifted right would index before the digit
    // table. 0xaf gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

// ---- library loader

CLibLoader::CLibLoader(const std::string& path) : m_strPath(path), m_pHandle(nullptr) {}

CLibLoader::~CLibLoader()
{
    // Like the agent's loader, destruction leaves the library loaded: objects it
    // handed out (and threads it started) may outlive the loader.
}

bool CLibLoader::load()
{
    // A repeated load takes no second reference, so a single unload balances any number of calls.
    if (m_pHandle != nullptr) {
        return true;
    }
    dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
    // keeps the library's symbols out of the lookup for libraries loaded later.
    m_pHandle = dlopen(m_strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pHandle == nullptr) {
        const char* e = dlerror();
        m_strError = e != nullptr ? e : "dlopen failed";
        return false;
    }
    m_strError.clear();
    return true;
}

bool CLibLoader::isload() const
{
    return m_pHandle != nullptr;
}

void* CLibLoader::resolve(const std::string& symbol)
{
    if (m_pHandle == nullptr) {
        m_strError = "library not loaded";
        return nullptr;
    }
    // Clears any older error. A symbol's address may legitimately be null, so only dlerror after
    // the lookup tells failure from success.
    dlerror();
    void* p = dlsym(m_pHandle, symbol.c_str());
    const char* e = dlerror();
    if (e != nullptr) {
        m_strError = e;
        return nullptr;
    }
    return p;
}

// Unloading when nothing is loaded succeeds. Pointers obtained from resolve must not be used after
// a successful unload, since the library may be gone from memory.
bool CLibLoader::unload()
{
    if (m_pHandle == nullptr) {
        return true;
    }
    if (dlclose(m_pHandle) != 0) {
        const char* e = dlerror();
        m_strError = e != nullptr ? e : "dlclose failed";
        // The handle is kept on failure, so isload stays true and unload can be tried again.
        return false;
    }
    m_pHandle = nullptr;
    return true;
}

std::string CLibLoader::error() const
{
    return m_strError;
}

}  // namespace hlx

namespace standin {

void SetApplicationDirPath(const std::string& dir)
{
    ToolState& t = Tool();
    std::lock_guard<std::mutex> lk(t.mtx);
    // An empty dir removes the override, and the executable's directory is used again.
    t.appDir = dir;
}

// 100 sleeps for the time asked, larger values stretch it, and 0 or less skips the sleep.
void SetSleepScalePercent(int percent)
{
    Tool().sleepPercent.store(percent);
}

void SetThreadSleepScalePercent(int percent)
{
    // Every negative value is stored as -1, which returns this thread to the process-wide scale; 0
    // stops just this thread from sleeping.
    t_threadSleepPercent = percent < 0 ? -1 : percent;
}

void SetSleepHook(std::function<void(uint64_t ms)> hook)
{
    ToolState& t = Tool();
    std::lock_guard<std::mutex> lk(t.mtx);
    // An empty hook clears the flag. An msleep that saw the flag just before finds an empty copy
    // under the lock and skips the call.
    t.hasSleepHook.store(static_cast<bool>(hook));
    t.sleepHook = std::move(hook);
}

uint64_t RequestedSleepMs()
{
    // The sum over all threads since the process started; nothing here resets it, so callers
    // compare two readings.
    return Tool().requestedMs.load();
}

}  // namespace standin
