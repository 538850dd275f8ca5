#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "host/HlxLog.h"
#include "host/standin/Standin.h"

namespace {

struct LogState {
    std::mutex mtx;
    std::atomic<int> maxLevel{hlx::HLX_LOG_INFO};
    std::atomic<int> captures{0};
    FILE* file = nullptr;  // null: stderr
    standin::LogSink sink;
    std::vector<standin::LogCapture*> captureList;
};

// Never destroyed: threads may still log while static destructors run.
LogState& State()
{
    static LogState* s = new LogState();
    return *s;
}

const char* LevelName(int level)
{
    switch (level) {
    case hlx::HLX_LOG_ERROR: return "ERROR";
    case hlx::HLX_LOG_WARN: return "WARN";
    case hlx::HLX_LOG_INFO: return "INFO";
    case hlx::HLX_LOG_DETAIL: return "DETAIL";
    default: return level < hlx::HLX_LOG_ERROR ? "FATAL" : "TRACE";
    }
}

const char* BaseName(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// A line carries outside text (engine answers, paths, names chosen inside a
// container). What reaches a terminal or a log reader must not steer it, nor
// forge a line: C0 controls but tab, DEL, C1 controls (also as UTF-8) and
// bytes that are no well-formed UTF-8 are written as \xNN. A line stops at
// kMaxLineBytes, with the cut noted.
const size_t kMaxLineBytes = 4096;

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes: no overlong
// form, no surrogate, nothing above U+10FFFF), 0 when there is none.
size_t Utf8Length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) {
        return 0;
    }
    for (size_t k = 2; k < len; ++k) {
        const unsigned char ck = static_cast<unsigned char>(s[i + k]);
        if (ck < 0x80 || ck > 0xBF) {
            return 0;
        }
    }
    if (len == 2 && c == 0xC2 && c1 <= 0x9F) {
        return 0;  // U+0080..U+009F, the C1 controls
    }
    return len;
}

// text made safe to write, at most kMaxLineBytes long plus the note of a cut;
// total is the length of the whole text when it was already cut before.
std::string SafeLine(const std::string& text, size_t total)
{
    std::string out;
    out.reserve(std::min(text.size(), kMaxLineBytes) + 48);
    size_t i = 0;
    const size_t n = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        bool escape = false;
        if (c >= 0x80) {
            len = Utf8Length(text, i);
            escape = len == 0;
            len = len == 0 ? 1 : len;
        } else {
            escape = (c < 0x20 && c != '\t') || c == 0x7F;
        }
        if (out.size() + (escape ? 4 : len) > kMaxLineBytes) {
            break;
        }
        if (escape) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    if (i < n || total > text.size()) {
        out += " [line cut, " + std::to_string(std::max(total, text.size())) + " bytes]";
    }
    return out;
}

void Emit(int level, const char* file, int line, const std::string& raw, size_t total)
{
    const std::string text = SafeLine(raw, total);

    LogState& s = State();
    const bool pass = level <= s.maxLevel.load(std::memory_order_relaxed);
    standin::LogEntry entry{level, file, line, text};
    standin::LogSink sink;
    {
        std::lock_guard<std::mutex> lk(s.mtx);
        for (standin::LogCapture* c : s.captureList) {
            c->Append(entry);
        }
        if (!pass) {
            return;
        }
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tmv;
        localtime_r(&ts.tv_sec, &tmv);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
        std::string out;
        out.reserve(text.size() + 96);
        char head[160];
        const long tid = static_cast<long>(syscall(SYS_gettid));
        if (*file != '\0') {
            snprintf(head, sizeof(head), "%s.%03ld [%s] [%ld] %s:%d ", stamp, ts.tv_nsec / 1000000,
                     LevelName(level), tid, file, line);
        } else {
            snprintf(head, sizeof(head), "%s.%03ld [%s] [%ld] ", stamp, ts.tv_nsec / 1000000,
                     LevelName(level), tid);
        }
        out += head;
        out += text;
        if (out.empty() || out.back() != '\n') {
            out += '\n';
        }
        FILE* f = s.file != nullptr ? s.file : stderr;
        fwrite(out.data(), 1, out.size(), f);
        fflush(f);
        sink = s.sink;
    }
    // Outside the lock: a sink may log again.
    if (sink) {
        sink(level, file, line, text);
    }
}

}  // namespace

namespace hlx {

CLogMessage* CLogMessage::GetInstance()
{
    static CLogMessage* inst = new CLogMessage();
    return inst;
}

void CLogMessage::log(int level, const char* sourceFile, int line, const char* format, ...)
{
    LogState& s = State();
    if (level > s.maxLevel.load(std::memory_order_relaxed) &&
        s.captures.load(std::memory_order_relaxed) == 0) {
        return;  // detail lines cost nothing while nobody looks at them
    }
    // Only what a line can show is formatted: an argument of many megabytes
    // costs a pass over it, not a copy.
    char buf[kMaxLineBytes + 1];
    va_list ap;
    va_start(ap, format);
    buf[0] = '\0';
    int n = format != nullptr ? vsnprintf(buf, sizeof(buf), format, ap) : 0;
    va_end(ap);
    std::string text;
    size_t total = 0;
    if (n < 0) {
        text = "(bad log format)";
    } else {
        total = static_cast<size_t>(n);
        text.assign(buf, std::min(total, kMaxLineBytes));
    }
    Emit(level, BaseName(sourceFile), line, text, total);
}

void CLogMessage::WriteLogMessage(const std::string& text, int level)
{
    LogState& s = State();
    if (level > s.maxLevel.load(std::memory_order_relaxed) &&
        s.captures.load(std::memory_order_relaxed) == 0) {
        return;
    }
    Emit(level, "", 0, text, text.size());
}

}  // namespace hlx

namespace standin {

struct LogCapture::Impl {
    mutable std::mutex mtx;
    std::vector<LogEntry> entries;
};

void SetLogLevel(int maxLevel)
{
    State().maxLevel.store(maxLevel);
}

int GetLogLevel()
{
    return State().maxLevel.load();
}

bool SetLogFile(const std::string& path)
{
    LogState& s = State();
    FILE* f = nullptr;
    if (!path.empty()) {
        f = fopen(path.c_str(), "ae");
        if (f == nullptr) {
            return false;
        }
    }
    std::lock_guard<std::mutex> lk(s.mtx);
    if (s.file != nullptr) {
        fclose(s.file);
    }
    s.file = f;
    return true;
}

void SetLogSink(LogSink sink)
{
    LogState& s = State();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.sink = std::move(sink);
}

LogCapture::LogCapture() : m_p(new Impl())
{
    LogState& s = State();
    std::lock_guard<std::mutex> lk(s.mtx);
    s.captureList.push_back(this);
    s.captures.fetch_add(1);
}

LogCapture::~LogCapture()
{
    {
        LogState& s = State();
        std::lock_guard<std::mutex> lk(s.mtx);
        for (auto it = s.captureList.begin(); it != s.captureList.end(); ++it) {
            if (*it == this) {
                s.captureList.erase(it);
                break;
            }
        }
        s.captures.fetch_sub(1);
    }
    delete m_p;
}

void LogCapture::Append(const LogEntry& e)
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    m_p->entries.push_back(e);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    std::vector<std::string> out;
    out.reserve(m_p->entries.size());
    for (const LogEntry& e : m_p->entries) {
        out.push_back(e.text);
    }
    return out;
}

std::vector<LogEntry> LogCapture::Entries() const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    return m_p->entries;
}

int LogCapture::Count(const std::string& needle) const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    int n = 0;
    for (const LogEntry& e : m_p->entries) {
        n += e.text.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

int LogCapture::Count(const std::string& needle, int level) const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    int n = 0;
    for (const LogEntry& e : m_p->entries) {
        n += (e.level == level && e.text.find(needle) != std::string::npos) ? 1 : 0;
    }
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    m_p->entries.clear();
}

}  // namespace standin
