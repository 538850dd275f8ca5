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

namespace standin {

// Creates every agent singleton the library looks for (tick clock, monitor,
// HTTP client, configuration, switches, queue manager with a budget of
// budgetBytes, message bus, process utility). Idempotent.
void InstallHostServices(uint64_t budgetBytes = 512ull << 20);
// Destroys what InstallHostServices created (stops the tick refresher first).
void RemoveHostServices();

// ---- logging
void SetLogLevel(int maxLevel);          // lines with level <= maxLevel are written; default 4
void SetLogFile(const std::string& path);  // empty: stderr
// Every line that passes the level filter also reaches the sink (tests capture it).
using LogSink = std::function<void(int level, const std::string& file, int line,
                                   const std::string& text)>;
void SetLogSink(LogSink sink);
// Collects the texts of lines written while it lives, at any level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    // Number of captured lines containing the text.
    int Count(const std::string& needle) const;
    bool Contains(const std::string& needle) const { return Count(needle) > 0; }
    void Clear();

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
// Replaces the OS monotonic clock (GetOsClock); nullptr restores the real one.
void SetOsClockOverride(std::function<uint64_t()> clock);
// msleep(ms) sleeps ms * percent / 100 (0 makes every sleep return at once).
void SetSleepScalePercent(int percent);
// Total of the milliseconds msleep was asked for since start.
uint64_t RequestedSleepMs();

// ---- tool utility
void SetApplicationDirPath(const std::string& dir);  // empty: the executable's directory

// ---- process utility
// Replace the process utility (nullptr: GetProcessUtil answers null). The
// default reads /proc.
void SetProcessUtil(hlx::IProcessUtil* util);
hlx::IProcessUtil* DefaultProcessUtil();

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

private:
    struct Impl;
    Impl* m_p;
};
// Observers see every sent message on the sender's thread.
using BusObserver = std::function<void(const SentMessage&)>;
int AddBusObserver(BusObserver obs);
void RemoveBusObserver(int id);
// Delivers body to the handlers registered for type, as the bus would.
bool DeliverToHandlers(const std::string& type, const std::string& body);
// Make GetMsgTransmitInstance answer null (true) or the bus (false).
void SetBusAbsent(bool absent);

// ---- monitor and exception registry
std::vector<std::string> PollMonitorLines();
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
// Calls every registered IMtInfo::GetExceptionInfo into one map.
std::map<std::string, std::string> CollectExceptionInfo();

// ---- configuration and switches
void SetMachineName(const std::string& name);
void SetSwitch(const std::string& key, const std::string& value);
void ClearSwitch(const std::string& key);
void SetNfsTypes(const std::vector<std::string>& types);
void SetLastWeekTime(int64_t seconds);  // 0: time() - 7 days

// ---- plain HTTP client
// The default client performs real GETs; tests may replace the answer.
using HttpGetHook = std::function<bool(const std::string& url, std::string& body, int timeoutMs)>;
void SetHttpGetHook(HttpGetHook hook);

}  // namespace standin
