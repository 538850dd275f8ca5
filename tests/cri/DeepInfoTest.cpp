// Our libcri.so against a CRI peer whose verbose "info" text nests deeper than
// any runtime writes: the client still answers, without what the text would
// have given, and never crashes. A real runtime will not send such a text on
// request, so a fake one on a unix socket does, at the wire.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CriTestEnv.h"
#include "container/cri/CriBase.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "runtime_v1.grpc.pb.h"

namespace {

namespace rt = runtime::v1;

// Answers any container id as known, and the calls it does not override get the UNIMPLEMENTED
// status of the generated base class. The test changes m_strInfo only between calls, while no
// request is being served.
class DeepInfoRuntime final : public rt::RuntimeService::Service {
public:
    grpc::Status Version(grpc::ServerContext*, const rt::VersionRequest*, rt::VersionResponse* resp) override
    {
        resp->set_version("0.1.0");
        resp->set_runtime_name("fake");
        resp->set_runtime_version("1.0");
        resp->set_runtime_api_version("v1");
        return grpc::Status::OK;
    }
    grpc::Status ContainerStatus(grpc::ServerContext*, const rt::ContainerStatusRequest* req,
                                 rt::ContainerStatusResponse* resp) override
    {
        resp->mutable_status()->set_id(req->container_id());
        resp->mutable_status()->mutable_metadata()->set_name("app");
        resp->mutable_status()->set_image_ref("sha256:" + std::string(64, 'e'));
        (*resp->mutable_info())["info"] = m_strInfo;
        return grpc::Status::OK;
    }
    std::string m_strInfo;
};

// Each round adds five characters and one nesting level, and no brace is ever closed. For 10485760
// bytes that gives about two million levels, with the length just below the limit asked for.
std::string DeepMember(const std::string& head, size_t bytes)
{
    std::string s = head + "\"deep\":";
    while (s.size() + 6 < bytes) {
        s += "{\"a\":";
    }
    return s;
}

class DeepInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = "/tmp/procmng_hostile20_cri_" + std::to_string(getpid()) + ".sock";
        // A socket file left by an earlier process with the same pid would make the bind fail.
        unlink(m_path.c_str());
        grpc::ServerBuilder b;
        b.AddListeningPort("unix:" + m_path, grpc::InsecureServerCredentials());
        b.RegisterService(&m_runtime);
        b.SetMaxSendMessageSize(32 << 20);
        m_server = b.BuildAndStart();
        ASSERT_NE(m_server, nullptr);
        // The directory must be set before the client is created, since that is where the copy of
        // libcri.so lies.
        standin::SetApplicationDirPath(critest::AppDirWithClient());
        hlx::CMutexLockUtil g(m_parser.m_mtxCri);
        m_client = m_parser.CreateCriInterface("unix://" + m_path, 5);
        ASSERT_NE(m_client, nullptr);
    }
    void TearDown() override
    {
        standin::SetApplicationDirPath("");
        // googletest runs TearDown even after a fatal failure in SetUp, so the server may be null
        // here.
        if (m_server) {
            m_server->Shutdown();
        }
        unlink(m_path.c_str());
    }

    std::string m_path;
    // Declared before m_server, so it is destroyed after the server that holds a pointer to it.
    DeepInfoRuntime m_runtime;
    std::unique_ptr<grpc::Server> m_server;
    DockerContainerParser m_parser;
    ICRIBase* m_client = nullptr;
};

// Thread entry: the pair belongs to the caller's stack frame, which stays valid because the caller
// joins the thread before it reads the answer.
void* Inspect(void* arg)
{
    auto* a = static_cast<std::pair<ICRIBase*, ICRIBase::StringMap>*>(arg);
    a->first->InspectContainer(std::string(64, 'c'), a->second, 5);
    return nullptr;
}

// In the third case the id stands readable at the front, yet none is expected: a text nested too
// deeply is given up as a whole.
TEST_F(DeepInfo, TextPastTheNestingLimitGivesNoSandboxId)
{
    struct Case {
        const char* name;
        std::string info;
        const char* sandbox;  // expected "sandboxID"; "" = none
    } cases[] = {
        {"ordinary", "{\"sandboxID\":\"s1\",\"runtimeSpec\":{\"process\":{\"args\":[\"sh\"]}}}", "s1"},
        {"10 MB of brackets", std::string(10u << 20, '['), ""},
        {"10 MB deep below the id", DeepMember("{\"sandboxID\":\"s2\",", 10u << 20), ""},
    };
    for (const Case& c : cases) {
        m_runtime.m_strInfo = c.info;
        // On a small stack, as an agent's thread may have.
        std::pair<ICRIBase*, ICRIBase::StringMap> arg{m_client, {}};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 512 KB in all, so a parser that used a stack frame for each of two million levels would
        // overflow it.
        pthread_attr_setstacksize(&attr, 512u << 10);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, Inspect, &arg), 0);
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        const ICRIBase::StringMap& out = arg.second;
        ASSERT_EQ(out.count("container_id"), 1u) << c.name;
        EXPECT_EQ(out.at("container_name"), "app") << c.name;
        // A missing key and an empty value both count as no sandbox id.
        auto sb = out.find("sandboxID");
        EXPECT_EQ(sb == out.end() ? "" : sb->second, c.sandbox) << c.name;
    }
}

}  // namespace
