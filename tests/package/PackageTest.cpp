// The installed packages: `cmake --install` into a scratch prefix, and the
// three Debian packages built with CPack, linted, installed with dpkg and
// removed again. Each install runs the tool and builds the example agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/EngineDaemon.h"

namespace {

// Runs the build tree's install and packaging commands as child processes and judges them by exit
// status, captured output and the files they leave behind. The fixture takes the source and build
// directories from the environment and keeps what it generates below one scratch directory, which
// TearDown deletes. One test installs under a prefix inside that directory. The other installs on
// the machine itself, so it needs root and a system where none of the three packages is present,
// and a guard object purges them again. Both then hand their install location to the same helpers,
// which run the tool, compile the headers and build the agent twice.
const std::vector<std::string> kPackages = {"libprocmng0", "libprocmng-dev", "procmng"};

std::string Env(const char* name)
{
    const char* v = getenv(name);
    // An unset variable becomes an empty string, since building a std::string from a null pointer
    // is undefined. SetUp therefore needs only one test for unset and empty.
    return v != nullptr ? v : "";
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing. Any lstat failure counts as absent.
    return lstat(path.c_str(), &st) == 0;
}

// Splits at newlines and drops them. A final newline adds no empty element, while an empty line in
// the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Strips newlines and spaces from the end only, so that a command's one-line answer can be used
// inside a path.
std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

// Files below dir (recursively), as paths relative to it.
std::vector<std::string> FilesBelow(const std::string& dir)
{
    std::string out;
    // The doubled backslash leaves the two characters \n for find itself to expand. %P prints the
    // path without the starting directory, and -type f leaves out directories and symbolic links.
    enginetest::RunCommand({"find", dir, "-type", "f", "-printf", "%P\\n"}, &out);
    return Lines(out);
}

bool IsInstalled(const std::string& package)
{
    std::string out;
    // The abbreviated status begins with the wanted and the current state, so "ii" means installed
    // and meant to be. A package that was removed but left its configuration reads "rc" and counts
    // as not installed; one unknown to dpkg makes the query itself fail.
    return enginetest::RunCommand({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", package}, &out) == 0 &&
           out.rfind("ii", 0) == 0;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef PROCMNG_SANITIZED
        // GTEST_SKIP returns from SetUp at once and the test body does not run, but TearDown still
        // does.
        GTEST_SKIP() << "the installed libraries carry the sanitizer runtime an agent lacks";
#endif
        m_source = Env("PROCMNG_SOURCE_DIR");
        m_build = Env("PROCMNG_BINARY_DIR");
        if (m_source.empty() || m_build.empty()) {
            GTEST_SKIP() << "run through ctest (PROCMNG_SOURCE_DIR, PROCMNG_BINARY_DIR)";
        }
        m_dir = enginetest::MakeScratchDir("package", "install");
        ASSERT_FALSE(m_dir.empty());
        std::string out;
        ASSERT_EQ(Run({"dpkg-architecture", "-qDEB_HOST_MULTIARCH"}, &out), 0) << out;
        // The multiarch name, for example x86_64-linux-gnu, is a directory level in the library
        // paths that both tests check, so the newline after it has to go.
        m_multiarch = Trimmed(out);
    }
    void TearDown() override
    {
        // m_dir is still empty when SetUp skipped before making the directory, and then there is
        // nothing to delete.
        if (!m_dir.empty()) {
            enginetest::RunCommand({"rm", "-rf", m_dir});
        }
    }
    // Returns the command's result without asserting on it, so each caller decides whether a
    // failure matters. Entries of env have the form NAME=value.
    int Run(const std::vector<std::string>& argv, std::string* out,
            const std::vector<std::string>& env = {})
    {
        return enginetest::RunCommand(argv, out, 600000, env);
    }

    // The installed tool runs and reads this process.
    void ExpectToolShowsUs(const std::string& tool)
    {
        std::string out;
        // The test's own process is a convenient subject: it is certain to be alive during the
        // call and its pid is known. A failed ASSERT here leaves only this helper, and the calling
        // test goes on.
        ASSERT_EQ(Run({tool, "show", std::to_string(getpid()), "--json", "--no-containers"}, &out), 0)
            << out;
        EXPECT_NE(out.find("\"pid\":" + std::to_string(getpid())), std::string::npos) << out;
    }

    // Builds examples/agent with extra cmake arguments, runs it and checks what
    // it saw of its exec'd child.
    void BuildAndRunAgent(const std::string& name, const std::vector<std::string>& cmakeArgs,
                          const std::vector<std::string>& env = {})
    {
        SCOPED_TRACE(name);
        // The name doubles as the build directory, so the CMake and pkg-config variants do not
        // share a CMake cache.
        std::string build = m_dir + "/" + name;
        std::vector<std::string> configure = {"cmake", "-S", m_source + "/examples/agent", "-B", build};
        configure.insert(configure.end(), cmakeArgs.begin(), cmakeArgs.end());
        std::string out;
        // env reaches the configure and build steps only; the finished agent is started without
        // it.
        ASSERT_EQ(Run(configure, &out, env), 0) << out;
        ASSERT_EQ(Run({"cmake", "--build", build}, &out, env), 0) << out;
        // The compiler's warnings about the example (not make's about clocks).
        for (const std::string& line : Lines(out)) {
            EXPECT_FALSE(line.find("agent.cpp:") != std::string::npos &&
                         line.find("warning:") != std::string::npos)
                << line;
        }
        ASSERT_EQ(Run({build + "/example_agent"}, &out), 0) << out;
        std::string exec, chain, handler, container;
        for (const std::string& line : Lines(out)) {
            // rfind with position 0 is a starts-with test. If a prefix occurs on several lines,
            // the last one wins.
            if (line.rfind("exec: ", 0) == 0) exec = line;
            if (line.rfind("chain: ", 0) == 0) chain = line;
            if (line.rfind("handler: ", 0) == 0) handler = line;
            if (line.rfind("container: ", 0) == 0) container = line;
        }
        // This has to stop the helper when no exec line was found, because substr(6) on an empty
        // string throws.
        ASSERT_NE(exec.find(" sleep 30"), std::string::npos) << out;
        // Takes the pid between the six-character prefix and the next space. In "exec: 4242 sleep
        // 30" that space is at index 10, so 10 - 6 = 4 characters from index 6 give "4242".
        std::string child = exec.substr(6, exec.find(' ', 6) - 6);
        // Its exec'd child: the chain starts at it and goes on to the agent.
        EXPECT_EQ(chain.rfind("chain: [{\"" + child + "\":\"sleep 30\"},{\"", 0), 0u) << chain;
        EXPECT_NE(chain.find("example_agent"), std::string::npos) << chain;
        EXPECT_EQ(handler, "handler: " + child + " entered the snapshot: sleep 30") << out;
        EXPECT_EQ(container, "container: none") << out;
    }

    // Every installed header compiles on its own with only the directory above
    // procmng/ on the include path; none pulls in a library the development
    // package does not depend on.
    void ExpectHeadersSelfContained(const std::string& includeDir)
    {
        std::vector<std::string> headers = FilesBelow(includeDir + "/procmng");
        // Without this, a wrong directory would pass, as the loop would have nothing to check.
        ASSERT_FALSE(headers.empty());
        for (const std::string& header : headers) {
            std::string unit = m_dir + "/header.cpp";
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before g++ reads it. Each header overwrites the same unit.
            std::ofstream(unit) << "#include <procmng/" << header << ">\n";
            std::vector<std::string> argv = {"g++", "-std=c++17", "-Wall", "-Wextra", "-Werror",
                                             "-fsyntax-only", unit};
            // g++ searches /usr/include by default, so the system-wide install is tested with no
            // include option at all.
            if (includeDir != "/usr/include") {
                argv.push_back("-I" + includeDir);
            }
            std::string out;
            EXPECT_EQ(Run(argv, &out), 0) << header << "\n" << out;
            std::ifstream in(includeDir + "/procmng/" + header);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // This is a plain text search, so even a comment that mentions the library fails it.
            EXPECT_EQ(text.find("rapidjson"), std::string::npos) << header;
        }
        // The manager's implementation, the engine JSON helpers and our
        // stand-in's internals are not part of the interface.
        for (const char* internal :
             {"proc/ProcMngPri.h", "container/runtime/DockerContainerParser_Engine.h",
              "host/standin/StandinPri.h", "standin/StandinPri.h", "container/cri/libcri/CriClient.h"}) {
            EXPECT_FALSE(Exists(includeDir + "/procmng/" + internal)) << internal;
        }
    }

    // The lintian warnings the README names and justifies.
    std::set<std::string> JustifiedWarnings()
    {
        std::ifstream in(m_source + "/README.md");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::set<std::string> tags;
        size_t start = text.find("Lintian warnings");
        // A missing README or heading gives an empty set, which the caller reports as a failure of
        // its own.
        if (start == std::string::npos) {
            return tags;
        }
        // The section runs to the next line that starts with #, or to the end of the file if there
        // is none.
        size_t end = text.find("\n#", start);
        std::string section = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Matches a table row whose first cell is a tag in backquotes: "| `some-tag` | reason |"
        // yields some-tag. Heading and separator rows have no backquoted first cell and are passed
        // over.
        std::regex row("\\n\\| `([a-z0-9-]+)`");
        for (std::sregex_iterator it(section.begin(), section.end(), row), last; it != last; ++it) {
            tags.insert((*it)[1]);
        }
        return tags;
    }

    std::string m_source;
    std::string m_build;
    std::string m_dir;
    std::string m_multiarch;
};

TEST_F(Package, InstallsALayoutAnAgentBuildsAgainstAndARunnableTool)
{
    std::string prefix = m_dir + "/prefix";
    std::string libdir = prefix + "/lib/" + m_multiarch;
    std::string out;
    ASSERT_EQ(Run({"cmake", "--install", m_build, "--prefix", prefix}, &out), 0) << out;
    for (const std::string& f :
         {libdir + "/libprocmng.so", libdir + "/libprocmng_host.so", libdir + "/libprocmng.so.0",
          libdir + "/cmake/procmng/procmngConfig.cmake", libdir + "/pkgconfig/procmng.pc",
          libdir + "/pkgconfig/procmng-host.pc", prefix + "/include/procmng/proc/ProcMng.h",
          prefix + "/include/procmng/host/HlxLog.h", prefix + "/include/procmng/standin/Standin.h",
          prefix + "/lib/procmng/procmng", prefix + "/lib/procmng/libcri.so",
          prefix + "/lib/procmng/libcri_api.so", prefix + "/bin/procmng"}) {
        EXPECT_TRUE(Exists(f)) << f;
    }
    // Shared libraries are not executables.
    struct stat st;
    // stat follows the soname link, so the mode is that of the library file and not of the link.
    ASSERT_EQ(stat((libdir + "/libprocmng.so.0").c_str(), &st), 0);
    // 0111 covers the execute bits of owner, group and others: mode 0644 passes, 0755 fails.
    EXPECT_EQ(st.st_mode & 0111, 0u);

    // The installed tool runs from its application directory.
    ExpectToolShowsUs(prefix + "/bin/procmng");
    ExpectHeadersSelfContained(prefix + "/include");

    // pkg-config points at the installed headers and libraries.
    ASSERT_EQ(Run({"pkg-config", "--cflags", "--libs", "procmng-host"}, &out,
                  {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"}),
              0)
        << out;
    std::istringstream flags(out);
    std::string flag;
    bool include = false;
    bool lib = false;
    std::vector<std::string> libs;
    while (flags >> flag) {
        // One matching -I flag is enough. The path after the two option letters must really hold
        // the header, so a flag that points elsewhere does not count.
        include = include || (flag.rfind("-I", 0) == 0 && Exists(flag.substr(2) + "/procmng/proc/ProcMng.h"));
        lib = lib || (flag.rfind("-L", 0) == 0 && Exists(flag.substr(2) + "/libprocmng.so"));
        if (flag.rfind("-l", 0) == 0) libs.push_back(flag);
    }
    EXPECT_TRUE(include) << out;
    EXPECT_TRUE(lib) << out;
    // The comparison covers order and number: a swapped pair, a repeated flag or an additional
    // library fails it.
    EXPECT_EQ(libs, (std::vector<std::string>{"-lprocmng_host", "-lprocmng"})) << out;

    // The example agent, built against the installed tree only, both ways.
    BuildAndRunAgent("agent-cmake", {"-DCMAKE_PREFIX_PATH=" + prefix});
    BuildAndRunAgent("agent-pkgconfig", {"-DUSE_PKG_CONFIG=ON"},
                     {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"});
}

TEST_F(Package, DebianPackagesLintCleanInstallRunBuildTheAgentAndRemove)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "dpkg -i needs root";
    }
    for (const std::string& p : kPackages) {
        // Checked before anything is installed, since the guard below purges these packages and
        // would otherwise take away a copy the machine already had.
        ASSERT_FALSE(IsInstalled(p)) << p << " is installed already; this test installs and removes it, "
                                     << "so remove it first (dpkg --purge " << p << ")";
    }

    std::string debs = m_dir + "/debs";
    std::string out;
    ASSERT_EQ(Run({"cpack", "--config", m_build + "/CPackConfig.cmake", "-G", "DEB", "-B", debs}, &out), 0)
        << out;
    std::vector<std::string> files;
    for (const std::string& f : FilesBelow(debs)) {
        // FilesBelow also descends into subdirectories, and a slash marks a file found there; only
        // packages at the top level count. The size test comes before compare because size() - 4
        // would wrap around for a shorter name.
        if (f.find('/') == std::string::npos && f.size() > 4 && f.compare(f.size() - 4, 4, ".deb") == 0) {
            files.push_back(debs + "/" + f);
        }
    }
    ASSERT_EQ(files.size(), kPackages.size()) << out;

    // The library package: named for its soname, with shlibs and the trigger.
    std::string control = m_dir + "/control";
    for (const std::string& f : files) {
        // The leading slash and the underscore after the name select the library package alone;
        // libprocmng-dev and procmng do not match.
        if (f.find("/libprocmng0_") == std::string::npos) continue;
        ASSERT_EQ(Run({"dpkg-deb", "-e", f, control}, &out), 0) << out;
        std::ifstream shlibs(control + "/shlibs");
        std::string text((std::istreambuf_iterator<char>(shlibs)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("libprocmng 0 libprocmng0 (>= "), std::string::npos) << text;
        std::ifstream triggers(control + "/triggers");
        std::string trig((std::istreambuf_iterator<char>(triggers)), std::istreambuf_iterator<char>());
        EXPECT_NE(trig.find("activate-noawait ldconfig"), std::string::npos) << trig;
    }

    // No lintian error; every warning is one the README justifies.
    std::vector<std::string> lint = {"lintian", "--allow-root", "--no-tag-display-limit"};
    lint.insert(lint.end(), files.begin(), files.end());
    // The result is not used: the verdict comes from the single lines of the output.
    Run(lint, &out);
    std::set<std::string> justified = JustifiedWarnings();
    EXPECT_FALSE(justified.empty()) << "README.md: no table of lintian warnings";
    // In "W: procmng: some-tag detail" the groups are the severity W, the package procmng and the
    // tag some-tag. Lines of another form, such as notes, are skipped.
    std::regex hint("^([EW]): ([a-z0-9-]+): ([a-z0-9-]+)");
    for (const std::string& line : Lines(out)) {
        std::smatch m;
        if (!std::regex_search(line, m, hint)) continue;
        if (m[1] == "E") {
            ADD_FAILURE() << "lintian error: " << line;
        } else {
            EXPECT_TRUE(justified.count(m[3]) == 1) << "lintian warning not named in README.md: " << line;
        }
    }

    // Installed system-wide, and removed whatever happens below.
    std::vector<std::string> install = {"dpkg", "-i"};
    install.insert(install.end(), files.begin(), files.end());
    int rc = 1;
    // Another apt or dpkg on the machine holds its lock for a while at most.
    for (int i = 0; i < 60; ++i) {
        rc = Run(install, &out);
        // Only a failure whose output mentions a lock is tried again; any other ends the loop at
        // once. With 60 tries and 2 seconds between them, the pauses add up to two minutes at
        // most.
        if (rc == 0 || out.find("lock") == std::string::npos) break;
        sleep(2);
    }
    // The destructor runs on every return from the test, a failed ASSERT included, and before
    // TearDown. The object must exist before rc is asserted, because a failed dpkg -i can leave
    // some of the packages behind. It uses EXPECT, as ASSERT cannot be used in a destructor.
    struct Remove {
        ~Remove()
        {
            std::vector<std::string> purge = {"dpkg", "--purge"};
            // Reverse order names the library package last, after the two others.
            purge.insert(purge.end(), kPackages.rbegin(), kPackages.rend());
            std::string out;
            for (int i = 0; i < 60; ++i) {
                if (enginetest::RunCommand(purge, &out, 600000) == 0 || out.find("lock") == std::string::npos) break;
                sleep(2);
            }
            for (const std::string& p : kPackages) {
                EXPECT_FALSE(IsInstalled(p)) << p << " left installed: " << out;
            }
            EXPECT_FALSE(Exists("/usr/bin/procmng")) << out;
        }
    } remove;
    ASSERT_EQ(rc, 0) << out;

    std::string libdir = "/usr/lib/" + m_multiarch;
    for (const std::string& f :
         {libdir + "/libprocmng.so.0", libdir + "/libprocmng_host.so.0", libdir + "/libprocmng.so",
          libdir + "/cmake/procmng/procmngConfig.cmake", libdir + "/pkgconfig/procmng.pc",
          std::string("/usr/lib/procmng/libcri.so"), std::string("/usr/share/man/man1/procmng.1.gz"),
          std::string("/usr/share/bash-completion/completions/procmng"),
          std::string("/usr/share/doc/libprocmng0/copyright"),
          std::string("/usr/share/doc/procmng/changelog.Debian.gz")}) {
        EXPECT_TRUE(Exists(f)) << f;
    }
    // The trigger ran: the dynamic linker knows the library (/lib is /usr/lib).
    std::regex known("libprocmng\\.so\\.0 .*=> (/usr)?/lib/" + m_multiarch + "/libprocmng\\.so\\.0\n");
    ASSERT_EQ(Run({"ldconfig", "-p"}, &out), 0);
    EXPECT_TRUE(std::regex_search(out, known)) << out;
    // The installed tool uses the installed library, not the build tree's.
    ASSERT_EQ(Run({"ldd", "/usr/bin/procmng"}, &out), 0) << out;
    // ldd prints the path each library resolves to. A path into the build tree would not match the
    // pattern, even though the tool would run.
    EXPECT_TRUE(std::regex_search(out, std::regex("libprocmng\\.so\\.0 => (/usr)?/lib/" + m_multiarch +
                                                  "/libprocmng\\.so\\.0 ")))
        << out;
    ExpectToolShowsUs("/usr/bin/procmng");
    ExpectHeadersSelfContained("/usr/include");

    // The example agent against the system's development package, both ways.
    BuildAndRunAgent("agent-cmake", {});
    BuildAndRunAgent("agent-pkgconfig", {"-DUSE_PKG_CONFIG=ON"});
}

}  // namespace
