// The identity patterns run as pcre JIT code where pcre has a JIT; its
// answers must be the interpreter's on every kind of text.
#include <gtest/gtest.h>
#include <pcre.h>

#include <memory>
#include <string>
#include <vector>

#include "container/registry/DockerMng.h"

namespace {

// 'a' is a hex digit, so 64 of them make a text the id pattern accepts, while runs cut shorter do
// not.
const std::string kId(64, 'a');

// Holds the address of the shared pointer and not a copy, so each test loads the holder in place
// after its own InitRegPCRE call.
struct Slot {
    const char* name;
    std::shared_ptr<CPcreMHolder>* slot;
};

std::vector<Slot> Slots()
{
    return {{"id", &DockerMng::m_pcreDockerIDObject},
            {"cgroup v1", &DockerMng::m_pcreCgroupathObject},
            {"ns number", &DockerMng::m_pcreNsNumObject},
            {"cgroup v2", &DockerMng::m_pcreCgroupV2pathObject}};
}

TEST(IdentityJit, PatternsAreStudiedWithJitWhereAvailable)
{
    DockerMng::InitRegPCRE();
    int haveJit = 0;
    ASSERT_EQ(pcre_config(PCRE_CONFIG_JIT, &haveJit), 0);
    for (const Slot& s : Slots()) {
        std::shared_ptr<CPcreMHolder> h = std::atomic_load(s.slot);
        ASSERT_TRUE(h != nullptr && h->m_pPcre != nullptr) << s.name;
        int jit = 0;
        // The result is not checked: jit starts at 0, so a failed query counts as no JIT. Where
        // pcre has no JIT, both sides are 0 and the test still holds.
        pcre_fullinfo(h->m_pPcre, h->m_pExtra, PCRE_INFO_JIT, &jit);
        EXPECT_EQ(jit, haveJit) << s.name;
    }
}

TEST(IdentityJit, JitAndInterpreterAgree)
{
    DockerMng::InitRegPCRE();
    const std::string longRun(100000, 'b');
    const std::string texts[] = {
        "",
        "12:devices:/docker/" + kId + "\n",
        "0::/system.slice/docker-" + kId + ".scope\n",
        "0::/kubepods/besteffort/pod1/cri-containerd-" + std::string(64, 'F') + "\n",
        "11:devices:/\n0::/user.slice\n",
        "net:[4026531992]",
        "net:[]",
        "4:devices:/x/" + std::string(63, 'c') + "/y\n",
        "4:devices:" + longRun + "\n",
        "0::" + longRun + " " + kId,
        longRun + kId + longRun,
        std::string("0::/a\0/") + kId,
    };
    for (const Slot& s : Slots()) {
        std::shared_ptr<CPcreMHolder> h = std::atomic_load(s.slot);
        ASSERT_TRUE(h != nullptr && h->m_pPcre != nullptr) << s.name;
        for (const std::string& t : texts) {
            // pcre fills only the first two thirds with offsets, here 20 ints or 10 pairs; the
            // rest is its workspace.
            int jit[30] = {};
            int interp[30] = {};
            int a = pcre_exec(h->m_pPcre, h->m_pExtra, t.data(), static_cast<int>(t.size()), 0, 0, jit, 30);
            // Without the study data pcre has no JIT code to run, so this call goes through the
            // interpreter.
            int b = pcre_exec(h->m_pPcre, nullptr, t.data(), static_cast<int>(t.size()), 0, 0, interp, 30);
            ASSERT_EQ(a, b) << s.name << " on " << t.substr(0, 80);
            // A match with one group returns 2, so four offsets are compared; a failed match
            // returns a negative code and compares none.
            for (int i = 0; i < 2 * a; ++i) {
                EXPECT_EQ(jit[i], interp[i]) << s.name << " on " << t.substr(0, 80) << " offset " << i;
            }
        }
    }
}

}  // namespace
