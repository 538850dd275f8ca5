#pragma once
// What the /proc readers of CProcOs share across their files (not installed):
// bounded reads, which a CReadOnce scope serves from memory, and /proc paths.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace procos {

constexpr size_t kSmallBuf = 8192;     // texts: at most 8191 bytes, on the stack
constexpr size_t kStatBuf = 512;       // stat and most status reads: at most 511 bytes
constexpr size_t kProcRootMax = 128;   // a /proc root set by a test is shorter

// At most cap - 1 bytes of path into buf, NUL-terminated: the byte count or
// -1. Inside a CReadOnce scope its pid's stat, status and cgroup come from
// the scope's first read. With wholeLines, a cut text ends at a whole line.
ssize_t ReadBounded(const char* path, char* buf, size_t cap, bool wholeLines = false);
// The command name between the first "(" and the last ")" of a stat text.
bool CommFromStat(uint32_t pid, std::string& comm);
// "/proc/<pid>/<leaf>", under the root a test may have set instead of /proc.
std::string ProcPath(uint32_t pid, const char* leaf);
// "/proc/<name>" ("stat", "tty/drivers"), under that root too.
std::string ProcFile(const char* name);
// "/proc", or the root a test set.
std::string ProcRoot();
// The fields after the command name of a stat file, in buf.
const char* ReadStatFields(const char* path, char (&buf)[kStatBuf]);
// Session and tty_nr from a stat file.
bool ReadSidAndTtyNr(uint32_t pid, int& sid, int& ttyNr);

}  // namespace procos
