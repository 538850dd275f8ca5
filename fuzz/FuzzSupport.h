#pragma once
// Set-up shared by the fuzz targets: a quiet host stand-in, and ways to hand
// the input to readers that only take a file or a /proc path.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Host services installed once, logging off: every reject is logged, and a
// line per input would drown the fuzzer.
void InitHost();

// A directory of this process's own, made once and removed at exit.
const std::string& ScratchDir();

// Replaces the contents of path in place (the inode stays, so a bind mount of
// the file sees the new bytes).
void WriteFile(const std::string& path, const uint8_t* data, size_t size);

// From now on path (a file under /proc, e.g. "/proc/<pid>/mountinfo") shows
// file, for this process only: the first call moves the process into a private
// mount namespace. Aborts when it cannot, rather than fuzz the real file.
// Call from LLVMFuzzerInitialize, before libFuzzer starts its threads.
void ShowFileAt(const std::string& file, const std::string& path);

// Points every runtime socket of the parser at a path that does not exist, so
// no input makes a target talk to a real engine on this machine.
void NoRuntimeSockets();

// Installs a process utility that knows one process named "kubelet" (this
// process, pid getpid()) whose command line is the last one set.
void InstallKubelet();
void SetKubeletCmdLine(const std::string& cmdline);

// A unix socket in the scratch directory where a peer of this process answers
// every HTTP request with the last answer set (200, the whole body).
const std::string& EngineSocket();
void SetEngineAnswer(const std::string& body);

// The input as text, NULs included.
inline std::string Text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
