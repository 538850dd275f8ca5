#pragma once
// Runs the built procmng binary for the end-to-end tests: to completion with
// its output captured, or as a live child whose output is read line by line.
#include <json/json.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tooltest {

std::string ToolPath();

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs prefix + tool + args (prefix: e.g. setpriv to drop root), with extra
// "NAME=value" environment entries; killed after timeoutMs.
ToolRun RunTool(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                const std::vector<std::string>& env = {}, int timeoutMs = 120000);

// The prefix that runs a command as nobody, empty when that is not possible here.
std::vector<std::string> AsNobody();

// One JSON object per non-empty line; a line that is not JSON fails the test.
std::vector<Json::Value> JsonLines(const std::string& text);
const Json::Value* FindPid(const std::vector<Json::Value>& objs, pid_t pid);
std::vector<std::string> Lines(const std::string& text);
std::string Compact(const Json::Value& v);

// docs/json.md: kind -> member path -> its row ("type", "when").
struct DocMember {
    std::string type;
    bool always = false;
};
using JsonDoc = std::map<std::string, std::map<std::string, DocMember>>;
const JsonDoc& TheJsonDoc();
// Fails the test (with what) when obj's kind is not documented, one of its
// members (nested ones too) is not documented for that kind or has another
// type, or a member documented as always there is missing.
void ExpectDocumented(const Json::Value& obj, const std::string& what = "");

// The tool as a child: stdout read line by line, stderr kept in a file.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Next line of output; false at end of output or after timeoutMs without one.
    bool ReadLine(std::string& line, int timeoutMs);
    // Reads JSON lines until pred holds for one (true) or maxLines lines or
    // the output end (false). Lines that are not JSON fail the test.
    bool WaitForJson(const std::function<bool(const Json::Value&)>& pred, Json::Value& found,
                     int maxLines, int timeoutMs);
    // Ctrl-C, then the exit status (-1 when it did not exit by itself).
    int Interrupt();
    std::string Stderr() const;
    pid_t Pid() const { return m_pid; }
    // Waits until the tool has subscribed to its event source: a netlink
    // connector socket of its own in /proc/net/netlink, or the exec feed
    // named on stderr (said once it is attached).
    bool WaitSubscribed(int timeoutMs);

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buf;
    std::string m_errPath;
};

}  // namespace tooltest
