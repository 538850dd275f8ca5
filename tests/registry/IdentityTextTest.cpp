// Container identity from text: ids, namespace numbers, cgroup lines, the
// cut after the id and the containment rule, as tables of real-looking input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"

namespace {

// Exactly 64 lower-case hex characters. The tables cut pieces from it to build ids that are too
// short, so a change of length would alter what those rows test.
const std::string kId = "3f4e2a1b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
// Also 64 hex characters but different from kId, so a result shows which of two ids in a text was
// taken.
const std::string kId2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Works on its own copy. The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string Upper(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

TEST(DockerIdFromInput, Table)
{
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string id;
    };
    // A match needs 64 hex characters in one unbroken run, whatever the length of the whole text.
    // The short id row is 8 + 40 + 1 + 40 = 89 characters long but its hex run is only 40; the
    // dash row has all 64 digits, split 30 and 34. The layer mount row does hold a full run and
    // must still be refused, because it names an overlay mount and not a container.
    const std::vector<Case> cases = {
        {"bare id", kId, true, kId},
        {"engine cgroup", "/docker/" + kId, true, kId},
        {"systemd scope", "/system.slice/docker-" + kId + ".scope", true, kId},
        {"kubepods", "/kubepods/burstable/pod1a2b/" + kId + "/init", true, kId},
        {"layer mount unit", "/system.slice/var-lib-docker-overlay2-" + kId + "-merged.mount", false,
         ""},
        {"63 characters", kId.substr(1), false, ""},
        {"long text, short id", "/docker/" + kId.substr(0, 40) + "/" + std::string(40, 'x'),
         false, ""},
        {"upper case is matched too", "/docker/" + Upper(kId), true, Upper(kId)},
        {"65 characters give the first 64", kId + "a", true, kId},
        {"first of two ids", "/" + kId2 + "/" + kId, true, kId2},
        {"broken by a dash", kId.substr(0, 30) + "-" + kId.substr(30), false, ""},
    };
    for (const Case& c : cases) {
        // A seed value no row expects: when nothing is found, the caller's string must be left as
        // it was.
        std::string id = "unchanged";
        EXPECT_EQ(c.found, DockerMng::GetDockerIdFromInput(c.text, id)) << c.name;
        EXPECT_EQ(c.found ? c.id : "unchanged", id) << c.name;
    }
}

TEST(DockerIdFromInput, EmptyTextIsLogged)
{
    standin::LogCapture log;
    std::string id;
    EXPECT_FALSE(DockerMng::GetDockerIdFromInput("", id));
    EXPECT_TRUE(log.Contains("getDockerIdFromInput invalid params"));
}

TEST(NsNumFromInput, Table)
{
    struct Case {
        std::string text;
        bool found;
        std::string number;
    };
    // Only digits may stand between the brackets, so 12a fails as a whole and does not give 12.
    // With two links in the text the first one counts.
    const std::vector<Case> cases = {
        {"net:[4026531992]", true, "4026531992"},
        {"link net:[12] and net:[34]", true, "12"},
        {"NET:[77]", true, "77"},  // caseless
        {"mnt:[4026531840]", false, ""},
        {"net:[]", false, ""},
        {"net:[12a]", false, ""},
        {"net:4026531992", false, ""},
    };
    for (const Case& c : cases) {
        std::string n = "unchanged";
        EXPECT_EQ(c.found, DockerMng::GetNsNumFromInput(c.text, n)) << c.text;
        EXPECT_EQ(c.found ? c.number : "unchanged", n) << c.text;
    }
    standin::LogCapture log;
    std::string n;
    EXPECT_FALSE(DockerMng::GetNsNumFromInput("", n));
    EXPECT_TRUE(log.Contains("GetNsNumFromInput invalid params"));
}

// Cgroup file contents as the kernel writes them (v1 lines, then "0::").
TEST(CgroupByText, Table)
{
    // Rows whose answer comes from a 0:: line are found only where the host uses cgroup v2, so
    // their expected result is this flag and not a fixed true.
    const bool v2 = DockerContainerParser::IsCGroupV2Enable();
    const std::string v1Docker = "12:devices:/docker/" + kId;
    const std::string v2Scope = "0::/system.slice/docker-" + kId + ".scope";
    // A devices line whose id is cut to 40 characters, too short to be a container id.
    const std::string shortDevices = "5:devices:/kubepods/besteffort/pod0d1e2f3a4b5c6d7e/" +
                                     kId.substr(0, 40);
    struct Case {
        const char* name;
        std::string text;
        bool found;
        uint32_t version;
        std::string cgroup;
    };
    // Order matters in the short id rows. With the scope line first, the walk keeps it, stops at
    // the short devices line and never reaches the good docker line, so the answer is version 2
    // and not 1. With the short line first, nothing has been kept when the walk stops, so nothing
    // is found.
    const std::vector<Case> cases = {
        {"v1 devices line", "13:pids:/docker/" + kId + "\n" + v1Docker + "\n11:memory:/docker/" +
                                kId + "\n",
         true, 1, "/docker/" + kId},
        {"v1 wins over a 0:: line", v2Scope + "\n" + v1Docker + "\n", true, 1, "/docker/" + kId},
        {"devices among several controllers", "4:cpuset,devices,freezer:/kubepods/pod1/" + kId,
         true, 1, "/kubepods/pod1/" + kId},
        {"other controllers only", "3:cpu,cpuacct:/docker/" + kId + "\n1:name=systemd:/docker/" +
                                       kId + "\n",
         false, 0, ""},
        {"v2 line", "5:devices:/\n" + v2Scope + "\n", v2, 2,
         "/system.slice/docker-" + kId + ".scope"},
        {"later 0:: line replaces an earlier one",
         "0::/kubepods/pod1/" + kId2 + "\n" + v2Scope + "\n", v2, 2,
         "/system.slice/docker-" + kId + ".scope"},
        {"short devices id stops the walk; earlier 0:: still counts",
         v2Scope + "\n" + shortDevices + "\n" + v1Docker + "\n", v2, 2,
         "/system.slice/docker-" + kId + ".scope"},
        {"short devices id stops the walk before a later 0::",
         shortDevices + "\n" + v2Scope + "\n", false, 0, ""},
        {"host process", "5:devices:/\n4:memory:/user.slice\n0::/init.scope\n", false, 0, ""},
        {"cri-o under systemd",
         "5:devices:/kubepods.slice/kubepods-burstable.slice/"
         "kubepods-burstable-pod0d1e2f3a_4b5c.slice/crio-" +
             kId + ".scope",
         true, 1,
         "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod0d1e2f3a_4b5c.slice/"
         "crio-" +
             kId + ".scope"},
        {"no trailing newline", v1Docker, true, 1, "/docker/" + kId},
    };
    for (const Case& c : cases) {
        std::string cgroup = "unchanged";
        // 99 is no cgroup version, so a failed lookup that wrote even 0 here would show.
        uint32_t version = 99;
        // The pid plays no part in the expected answers: they all come from the text handed in.
        EXPECT_EQ(c.found, DockerMng::GetCgroupByPid(1, cgroup, version, c.text)) << c.name;
        EXPECT_EQ(c.found ? c.cgroup : "unchanged", cgroup) << c.name;
        EXPECT_EQ(c.found ? c.version : 99u, version) << c.name;
    }
}

TEST(FixCgroup, CutsAfterTheId)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The cut falls right after the 64th character of the first id, so a .scope ending goes as
    // well as any sub-path, and a second id is dropped. A path without an id comes back whole.
    const std::vector<Case> cases = {
        {"/kubepods/pod1/" + kId + "/sub", "/kubepods/pod1/" + kId},
        {"/kubepods/pod1/" + kId, "/kubepods/pod1/" + kId},
        {"/system.slice/docker-" + kId + ".scope", "/system.slice/docker-" + kId},
        {"/user.slice/user-0.slice", "/user.slice/user-0.slice"},
        {"/docker/" + kId + "/" + kId2, "/docker/" + kId},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.out, FixCgroup(c.in)) << c.in;
    }
}

TEST(IsSubCgroup, Table)
{
    const std::string scope = "/kubepods/podX/docker-" + kId + ".scope";
    // cver and pver are the cgroup versions of the two sides. 0 stands for unknown and agrees with
    // either version, while 1 against 2 is never inside.
    struct Case {
        const char* name;
        std::string container;
        uint32_t cver;
        std::string proc;
        uint32_t pver;
        std::string id;
        bool inside;
    };
    // A prefix counts only up to a slash or the end: /a/bc begins with /a/b, but the next
    // character is c, so it is outside. A container path that goes deeper is first cut back to the
    // component holding the id: docker-<id>.scope/init becomes docker-<id>.scope, which contains
    // /x beneath it but not a sibling ending in X. Trailing slashes are ignored, so // is the
    // root, and the root contains nothing but itself.
    const std::vector<Case> cases = {
        {"same path", "/docker/" + kId, 1, "/docker/" + kId, 1, kId, true},
        {"child", "/docker/" + kId, 1, "/docker/" + kId + "/sub", 1, kId, true},
        {"trailing slashes", "/docker/" + kId + "//", 1, "/docker/" + kId + "/", 1, kId, true},
        {"sibling with the prefix", "/a/b", 1, "/a/bc", 1, kId, false},
        {"another path of the same length", "/docker/" + kId, 1, "/dockex/" + kId, 1, kId, false},
        {"child of a plain prefix", "/a/b", 1, "/a/b/c", 1, kId, true},
        {"scope component ends the prefix", scope + "/init", 1, scope + "/x", 1, kId, true},
        {"scope suffix is not the scope", scope + "/init", 1, scope + "X", 1, kId, false},
        {"id component ends the prefix", "/kubepods/p/" + kId + "/init", 2,
         "/kubepods/p/" + kId + "/other", 2, kId, true},
        {"upper-case id: no component cut", "/kubepods/p/" + Upper(kId) + "/init", 1,
         "/kubepods/p/" + Upper(kId) + "/other", 1, Upper(kId), false},
        {"cri-containerd scope", "/k.slice/cri-containerd-" + kId + ".scope/a", 1,
         "/k.slice/cri-containerd-" + kId + ".scope", 1, kId, true},
        {"crio scope", "/k.slice/crio-" + kId + ".scope/a", 1, "/k.slice/crio-" + kId + ".scope/b",
         1, kId, true},
        {"versions differ", "/docker/" + kId, 1, "/docker/" + kId, 2, kId, false},
        {"version 0 on the container side", "/docker/" + kId, 0, "/docker/" + kId, 2, kId, true},
        {"version 0 on the process side", "/docker/" + kId, 2, "/docker/" + kId, 0, kId, true},
        {"root contains only root", "/", 1, "/docker", 1, "", false},
        {"root and root", "//", 1, "/", 1, "", true},
        {"empty container cgroup", "", 1, "/docker/" + kId, 1, kId, false},
        {"empty process cgroup", "/docker/" + kId, 1, "", 1, kId, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.inside, IsSubCgroup(c.container, c.cver, c.proc, c.pver, c.id)) << c.name;
    }
}

// Racing first users and a concurrent re-initialisation: every caller gets a
// correct answer and no holder is freed while in use.
TEST(IdentityPatterns, ConcurrentFirstUseAndReinit)
{
    // Fresh holders replace whatever earlier tests left in these shared slots, so the threads
    // below meet the patterns as first users. The stores are atomic because the slots are shared
    // by the whole process.
    std::atomic_store(&DockerMng::m_pcreDockerIDObject, std::make_shared<CPcreMHolder>());
    std::atomic_store(&DockerMng::m_pcreCgroupathObject, std::make_shared<CPcreMHolder>());
    std::atomic_store(&DockerMng::m_pcreNsNumObject, std::make_shared<CPcreMHolder>());
    std::atomic_store(&DockerMng::m_pcreCgroupV2pathObject, std::make_shared<CPcreMHolder>());
    // Threads only count their failures here, and the single check runs after they have all ended.
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const std::string text = "12:devices:/docker/" + kId + "\n";
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Spinning until go is set lets the threads start together, which makes a clash on
            // first use likelier than starting them one by one.
            while (!go) {
            }
            for (int i = 0; i < 2000; ++i) {
                std::string id, cg, n;
                uint32_t v = 0;
                // The checks stop at the first failure, so a round adds at most 1 to wrong. Eight
                // threads make 16000 rounds in all.
                if (!DockerMng::GetDockerIdFromInput(text, id) || id != kId ||
                    !DockerMng::GetCgroupByPid(1, cg, v, text) || cg != "/docker/" + kId ||
                    !DockerMng::GetNsNumFromInput("net:[5]", n) || n != "5") {
                    ++wrong;
                }
            }
        });
    }
    // One more thread sets the patterns up again 200 times while the readers are matching.
    threads.emplace_back([&] {
        while (!go) {
        }
        for (int i = 0; i < 200; ++i) {
            DockerMng::InitRegPCRE();
        }
    });
    // Set only once all nine threads exist, so none gets a head start.
    go = true;
    for (auto& th : threads) {
        // Every thread must be joined before the test returns: they hold references to its locals,
        // and destroying a joinable std::thread ends the program.
        th.join();
    }
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
