#pragma once
// Controls of our stand-in for the agent's facilities. Only tests, benchmarks
// and the command-line tool include this; the library never does.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/HlxProcessUtil.h"
#include "host/MsgTransmit.h"
#include "host/SmartQueue.h"

namespace standin {

// Creates every agent singleton the library looks for (tick clock, monitor,
// HTTP client, configuration, switches, queue manager with a budget of
// budgetBytes, message bus, process utility). Idempotent.
void InstallHostServices(uint64_t budgetBytes = 512ull << 20);
// Destroys what InstallHostServices created and joins the host's threads (tick
// refresher, timer thread). Objects of the library must be gone by then.
void RemoveHostServices();
bool HostServicesInstalled();

// ---- logging
void SetLogLevel(int maxLevel);          // lines with level <= maxLevel are written; default 4
int GetLogLevel();
// Appends to path; empty: stderr. False (and no change) when the file cannot be opened.
bool SetLogFile(const std::string& path);
// Every line that passes the level filter also reaches the sink (tests capture it).
using LogSink = std::function<void(int level, const std::string& file, int line,
                                   const std::string& text)>;
void SetLogSink(LogSink sink);
struct LogEntry {
    int level;
    std::string file;  // source file name as the caller passed it ("" for WriteLogMessage)
    int line;
    std::string text;
};
// Collects the lines written on any thread while it lives, at any level (the
// level filter does not apply to captures).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Lines() const;
    std::vector<LogEntry> Entries() const;
    // Number of captured lines containing the text (at the level, in the second form).
    int Count(const std::string& needle) const;
    int Count(const std::string& needle, int level) const;
    bool Contains(const std::string& needle) const { return Count(needle) > 0; }
    void Clear();
    void Append(const LogEntry& e);  // called by the logger

private:
    struct Impl;
    Impl* m_p;
};

// ---- clocks and sleeping
void SetTickClock(uint64_t ms);
uint64_t GetTickClock();
void AdvanceTickClock(uint64_t ms);
// Keeps the tick clock at the OS monotonic clock, refreshed every periodMs.
void StartTickRefresher(uint64_t periodMs = 100);
void StopTickRefresher();
bool TickRefresherRunning();
// Replaces the OS monotonic clock (GetOsClock); nullptr restores the real one.
void SetOsClockOverride(std::function<uint64_t()> clock);
// msleep(ms) sleeps ms * percent / 100 (0 makes every sleep return at once).
void SetSleepScalePercent(int percent);
// The same for the calling thread only, over the process-wide scale; -1 drops
// the override. A host whose user waits on one thread shortens that thread's
// sleeps and leaves the library's own threads at their pace.
void SetThreadSleepScalePercent(int percent);
// Total of the milliseconds msleep was asked for since start.
uint64_t RequestedSleepMs();
// Called by every msleep, on the sleeping thread, before it sleeps; a test
// holds a thread at a chosen sleep with it. nullptr removes it.
void SetSleepHook(std::function<void(uint64_t ms)> hook);

// ---- timers
// Runs every started timer once now, on the timer thread, and returns when they
// have run (at once when called from a timer callback). Counts as one repeat.
void FireTimersNow();
size_t ActiveTimerCount();

// ---- tool utility
void SetApplicationDirPath(const std::string& dir);  // empty: the executable's directory

// ---- process utility
// Replace the process utility (nullptr: GetProcessUtil answers null). The
// default reads /proc.
void SetProcessUtil(hlx::IProcessUtil* util);
hlx::IProcessUtil* DefaultProcessUtil();
// What the default utility's IsCommNameMode answers (default true).
void SetCommNameMode(bool commMode);

// ---- message bus
struct SentMessage {
    std::string source;
    std::string type;
    std::string body;
    std::string target;
};
// Every message sent on the bus, in order.
class BusCapture {
public:
    BusCapture();
    ~BusCapture();
    std::vector<SentMessage> Messages() const;
    std::vector<SentMessage> OfType(const std::string& type) const;
    void Clear();
    void Append(const SentMessage& m);  // called by the bus
    BusCapture(const BusCapture&) = delete;
    BusCapture& operator=(const BusCapture&) = delete;

private:
    struct Impl;
    Impl* m_p;
};
// Observers see every sent message on the sender's thread. RemoveBusObserver
// waits for a call in progress on another thread (do not call it from inside
// the observer itself).
using BusObserver = std::function<void(const SentMessage&)>;
int AddBusObserver(BusObserver obs);
void RemoveBusObserver(int id);
// Sent messages also reach the handlers registered for their type, on the
// sender's thread, after captures and observers.
// Delivers body to the handlers registered for type, as the bus would, on the
// caller's thread. True when at least one handler received it.
bool DeliverToHandlers(const std::string& type, const std::string& body);
size_t HandlerCount(const std::string& type);
// Make GetMsgTransmitInstance answer null (true) or the bus (false).
void SetBusAbsent(bool absent);
// Make SendMsg/SendMsgTo answer false without recording anything (true).
void SetBusRefuse(bool refuse);

// ---- monitor and exception registry
// Calls GetMonitorInfo of every monitor point, in the order they were added.
std::vector<std::string> PollMonitorLines();
size_t MonitorPointCount();
std::map<uint32_t, std::string> WatcherProcesses();
bool MonitorIOEnabled();
struct ExceptionReport {
    std::string name;
    int64_t code;
    bool flag1;
    bool flag2;
};
std::vector<ExceptionReport> ExceptionReports();
void ClearExceptionReports();
int CountExceptions(const std::string& name, int64_t code);
int CountExceptions(const std::string& name);  // any code
// Calls every registered IMtInfo::GetExceptionInfo into one map.
std::map<std::string, std::string> CollectExceptionInfo();

// ---- configuration and switches
void SetMachineName(const std::string& name);
void SetSwitch(const std::string& key, const std::string& value);
void ClearSwitch(const std::string& key);
void SetNfsTypes(const std::vector<std::string>& types);
void ResetNfsTypes();  // back to the built-in list
void SetLastWeekTime(int64_t seconds);  // 0: time() - 7 days

// ---- plain HTTP client
// The default client performs real GETs; tests may replace the answer.
using HttpGetHook = std::function<bool(const std::string& url, std::string& body, int timeoutMs)>;
void SetHttpGetHook(HttpGetHook hook);

// ---- memory budget
// The figures getSmartQueueLocalCacheStatsSnapshot hands out (default: all zero).
void SetLocalCacheStats(const SmartQueueLocalCacheStats& stats);

}  // namespace standin
