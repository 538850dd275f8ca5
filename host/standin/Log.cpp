#include <sys/syscall.h>
#include <unistd.h>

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

void Emit(int level, const char* file, int line, const std::string& text)  // file never null
{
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
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    buf[0] = '\0';
    int n = format != nullptr ? vsnprintf(buf, sizeof(buf), format, ap) : 0;
    va_end(ap);
    std::string text;
    if (n < 0) {
        text = "(bad log format)";
    } else if (static_cast<size_t>(n) < sizeof(buf)) {
        text.assign(buf, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        va_start(ap, format);
        vsnprintf(&text[0], text.size(), format, ap);
        va_end(ap);
        text.resize(static_cast<size_t>(n));
    }
    Emit(level, BaseName(sourceFile), line, text);
}

void CLogMessage::WriteLogMessage(const std::string& text, int level)
{
    LogState& s = State();
    if (level > s.maxLevel.load(std::memory_order_relaxed) &&
        s.captures.load(std::memory_order_relaxed) == 0) {
        return;
    }
    Emit(level, "", 0, text);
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
