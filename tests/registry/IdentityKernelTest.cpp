// Container identity on what the kernel really reports: processes moved into
// cgroups named like each runtime's, under the v1 devices hierarchy and a
// cgroup v2 hierarchy.
#include <gtest/gtest.h>

#include "TestContainer.h"

namespace {

const char* const kForms[] = {
    "/docker/%s",
    "/kubepods/burstable/pod6f1c2e3a-8b9d-4c5e-a1b2-c3d4e5f60718/%s",
    "/system.slice/docker-%s.scope",
    "/kubepods.slice/kubepods-burstable.slice/"
    "kubepods-burstable-pod6f1c2e3a_8b9d_4c5e_a1b2_c3d4e5f60718.slice/cri-containerd-%s.scope",
    "/kubepods.slice/kubepods-besteffort.slice/"
    "kubepods-besteffort-pod0a1b2c3d_4e5f_6a7b_8c9d_0e1f2a3b4c5d.slice/crio-%s.scope",
};

void CheckForm(const std::string& form, const std::string& hierarchy, uint32_t wantVersion)
{
    SCOPED_TRACE(form);
    auto c = StartContainer(form, hierarchy);
    ASSERT_TRUE(c);
    const DockerInfo& rec = c->record;
    EXPECT_EQ(wantVersion, rec.m_nCgroupVersion);
    EXPECT_EQ(c->cgroup->CgroupPath(), rec.m_strCgroup);
    std::string id;
    ASSERT_TRUE(DockerMng::GetDockerIdFromInput(rec.m_strCgroup, id));
    EXPECT_EQ(c->id, id);
    EXPECT_TRUE(IsPidInContainer(c->InitPid(), rec, false, "", ""));

    // A process in a sub-cgroup belongs to the container; one in a sibling
    // whose name merely begins with the container's does not.
    CgroupDir sub(hierarchy, "registry", FillId(form, c->id) + "/sub");
    CgroupDir sibling(hierarchy, "registry", FillId(form, c->id) + "X");
    ASSERT_TRUE(sub.Ok() && sibling.Ok());
    auto inSub = ExecIn(sub);
    auto inSibling = ExecIn(sibling);
    ASSERT_TRUE(inSub && inSibling);
    EXPECT_TRUE(IsPidInContainer(static_cast<uint32_t>(inSub->Pid()), rec, false, "", ""));
    EXPECT_FALSE(IsPidInContainer(static_cast<uint32_t>(inSibling->Pid()), rec, false, "", ""));

    // Back in the host's cgroup the process has no container cgroup at all.
    ASSERT_TRUE(CgroupDir::MoveToRoot(hierarchy, inSub->Pid()));
    std::string cg;
    uint32_t version = 0;
    EXPECT_FALSE(DockerMng::GetCgroupByPid(static_cast<uint32_t>(inSub->Pid()), cg, version, ""));
    EXPECT_FALSE(IsPidInContainer(static_cast<uint32_t>(inSub->Pid()), rec, false, "", ""));
    // Unless the caller vouches for it with the process's container id.
    EXPECT_TRUE(IsPidInContainer(static_cast<uint32_t>(inSub->Pid()), rec, false, "", c->id));
}

TEST(IdentityKernel, CgroupV1RuntimeForms)
{
    ASSERT_FALSE(CgroupDir::V1Mount("devices").empty());
    for (const char* form : kForms) {
        CheckForm(form, CgroupDir::V1Mount("devices"), 1);
    }
}

TEST(IdentityKernel, CgroupV2RuntimeForms)
{
    const std::string v2 = CgroupDir::V2Mount();
    if (v2.empty() || !DockerContainerParser::IsCGroupV2Enable()) {
        GTEST_SKIP() << "no cgroup v2 hierarchy in use on this host";
    }
    for (const char* form : {kForms[2], kForms[3]}) {
        CheckForm(form, v2, 2);
    }
}

TEST(IdentityKernel, VanishedProcess)
{
    auto c = StartContainer();
    ASSERT_TRUE(c);
    const DockerInfo rec = c->record;
    c->init->Kill();
    std::string cg;
    uint32_t version = 0;
    EXPECT_FALSE(DockerMng::GetCgroupByPid(rec.m_nInitPid, cg, version, ""));
    EXPECT_FALSE(IsPidInContainer(rec.m_nInitPid, rec, false, "", ""));
    // With the cgroup text the caller captured earlier, the process is judged by that.
    const std::string text = "5:devices:" + rec.m_strCgroup + "\n";
    EXPECT_TRUE(IsPidInContainer(rec.m_nInitPid, rec, false, text, ""));
}

// Engine mode 2 judges a process by the cgroup text handed in, cut after the id.
TEST(IdentityKernel, GivenCgroupText)
{
    auto c = StartContainer("/libpod_parent/libpod-%s");
    ASSERT_TRUE(c);
    const DockerInfo& rec = c->record;
    const std::string inside = "5:devices:" + rec.m_strCgroup + "/conmon\n";
    const std::string outside = "5:devices:/libpod_parent/libpod-" + CgroupDir::NewId() + "\n";
    EXPECT_TRUE(IsPidInContainer(c->InitPid(), rec, true, inside, ""));
    EXPECT_FALSE(IsPidInContainer(c->InitPid(), rec, true, outside, ""));
    // Without the flag the live /proc wins over the text.
    EXPECT_TRUE(IsPidInContainer(c->InitPid(), rec, false, outside, ""));
}

}  // namespace
