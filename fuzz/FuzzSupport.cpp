#include "FuzzSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/standin/Standin.h"

namespace fuzz {

namespace {

std::string g_scratch;

void RemoveScratch()
{
    if (!g_scratch.empty()) {
        std::string cmd = "rm -rf '" + g_scratch + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "fuzz: could not remove %s\n", g_scratch.c_str());
        }
    }
}

[[noreturn]] void Fail(const char* what, const std::string& path)
{
    perror(what);
    fprintf(stderr, "fuzz: set-up failed for %s\n", path.c_str());
    abort();
}

}  // namespace

void InitHost()
{
    standin::InstallHostServices();
    standin::SetLogLevel(0);
    // Whatever the parsers would sleep for (pauses between batches of lines)
    // only slows the fuzzer down.
    standin::SetSleepScalePercent(0);
}

const std::string& ScratchDir()
{
    if (g_scratch.empty()) {
        char tmpl[] = "/tmp/procmng-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            Fail("mkdtemp", tmpl);
        }
        g_scratch = tmpl;
        atexit(RemoveScratch);
    }
    return g_scratch;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail("open", path);
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            Fail("write", path);
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void ShowFileAt(const std::string& file, const std::string& path)
{
    static bool s_private = false;
    if (!s_private) {
        if (unshare(CLONE_NEWNS) != 0) {
            Fail("unshare(CLONE_NEWNS)", path);
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            Fail("mount(MS_PRIVATE)", path);
        }
        s_private = true;
    }
    if (access(file.c_str(), F_OK) != 0) {
        WriteFile(file, nullptr, 0);
    }
    if (mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        Fail("mount(MS_BIND)", path);
    }
}

}  // namespace fuzz
