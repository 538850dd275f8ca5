// The pod worker against real shims and a real containerd. Passes and send
// batches are driven one at a time on the test's thread with the tick clock
// set by the test; one scenario runs the worker's own thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "SandboxTestEnv.h"
#include "container/messages/DockerMetaSender.h"
#include "container/processor/DockerProcessor.h"
#include "container/registry/DockerMng.h"
#include "container/sandbox/VexdNative.h"
#include "container/sandbox/VexdPodWorker.h"
#include "host/HlxProcessUtil.h"
#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"

namespace {

const char* kAsset = "fn-orders#checkout#v3";
const char* kAssetObjId = "vexd-437c9610-899e-e1d8-073d-6e82a990c529";
const uint64_t kStart = 10000000;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's shim lookup, narrowed to the processes this test program started:
// another run of these tests on the machine must not take part. The list
// still comes from the real /proc walk; errorCode can be forced.
class OwnChildrenProcessUtil : public hlx::IProcessUtil {
public:
    OwnChildrenProcessUtil() : m_base(standin::DefaultProcessUtil()) { standin::SetProcessUtil(this); }
    ~OwnChildrenProcessUtil() override { standin::SetProcessUtil(m_base); }

    long GetClockTicks() override { return m_base->GetClockTicks(); }
    uint32_t GetCurrentPid() override { return m_base->GetCurrentPid(); }
    std::string GetProcessPath(uint32_t pid, bool resolve, bool strip) override
    {
        return m_base->GetProcessPath(pid, resolve, strip);
    }
    bool GetThreadIds(uint32_t pid, std::vector<uint64_t>& tids) override
    {
        return m_base->GetThreadIds(pid, tids);
    }
    std::string GetProcessCmdLine(uint32_t pid) override { return m_base->GetProcessCmdLine(pid); }
    bool IsCommNameMode() override { return m_base->IsCommNameMode(); }
    bool GetPidsByName(const std::string& name, std::vector<uint32_t>& pids, int wait, int flags) override
    {
        return m_base->GetPidsByName(name, pids, wait, flags);
    }
    bool GetPidsByCommName(const std::string& prefix, std::vector<uint32_t>& pids, int exact,
                           int wait, int* errorCode) override
    {
        std::vector<uint32_t> all;
        int err = 0;
        bool ok = m_base->GetPidsByCommName(prefix, all, exact, wait, &err);
        // A slow walk, as the tick clock sees it.
        standin::AdvanceTickClock(m_scanCostMs.load());
        pids.clear();
        const std::string self = std::to_string(::getpid());
        for (uint32_t pid : all) {
            const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close != std::string::npos && stat.size() > close + 4) {
                // ") S <ppid> ..."
                const std::string rest = stat.substr(close + 4);
                if (rest.compare(0, self.size() + 1, self + " ") == 0) {
                    pids.push_back(pid);
                }
            }
        }
        if (errorCode != nullptr) {
            *errorCode = m_forcedError.load() != 0 ? m_forcedError.load() : err;
        }
        return ok;
    }

    std::atomic<int> m_forcedError{0};
    std::atomic<uint64_t> m_scanCostMs{0};

private:
    hlx::IProcessUtil* m_base;
};

bool ThreadNamed(const std::string& name)
{
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.' &&
            ReadAll(std::string("/proc/self/task/") + e->d_name + "/comm") == name + "\n") {
            found = true;
        }
    }
    ::closedir(d);
    return found;
}

struct Shim {
    std::string id;
    std::unique_ptr<ChildProcess> proc;
};

class PodWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        containerd = sbtest::SharedContainerd(why);
        ASSERT_NE(containerd, nullptr) << why;
        standin::SetApplicationDirPath(sbtest::AppDirWithClient());
        standin::SetTickClock(kStart);
        shimExe = sbtest::InstallShim();
        faasNs = sbtest::UniqueName("faas");
        registry = std::make_unique<DockerMng>();
        registry->m_metadataCache.SetEnabled(true);
        sender = std::make_unique<CDockerMetaSender>();
        processor = std::make_unique<CDockerProcessor>();
        processor->m_parser.m_nWorkMode = 3;
        processor->m_parser.m_strK8sRuntimeEndpoint = containerd->Socket();
        // No node context: nothing of this host (or of other tests' kubelets).
        processor->m_parser.m_bK8sInited = true;
        processor->m_bThrdExit = 0;
        processor->m_bEnableProc = 1;
        worker = std::make_unique<CVexdPodWorker>(processor.get());
        worker->m_nEnableFlag = 1;
    }
    void TearDown() override
    {
        worker.reset();
        // Never started: nothing for its shutdown to do.
        if (processor) {
            processor->m_bThrdExit = 1;
        }
        processor.reset();
        sender.reset();
        registry.reset();
        standin::SetBusRefuse(false);
        standin::SetLogSink(nullptr);
        standin::ClearSwitch("vexd_cri_pod_id");
        standin::SetApplicationDirPath("");
        for (const auto& id : nativeIds) {
            sbtest::DeleteNativeContainer(*containerd, faasNs, id);
        }
        for (const auto& p : pods) {
            containerd->RemovePod(p.id);
        }
    }

    // A FaaS sandbox: containerd's record with the asset label and its shim.
    Shim FaasShim(const std::string& asset, const std::string& idTag = "fn")
    {
        Shim s;
        s.id = sbtest::UniqueName(idTag);
        std::string error;
        EXPECT_TRUE(sbtest::CreateNativeContainer(*containerd, faasNs, s.id,
                                                  {{"io.faas-containerd.asset-id", asset}}, error))
            << error;
        nativeIds.push_back(s.id);
        s.proc = StartShim(faasNs, s.id);
        return s;
    }
    Shim K8sShim(const fixture::CriPod& pod)
    {
        Shim s;
        s.id = pod.id;
        s.proc = StartShim(fixture::Containerd::Namespace(), pod.id);
        return s;
    }
    std::unique_ptr<ChildProcess> StartShim(const std::string& ns, const std::string& id,
                                            uid_t uid = 0, bool withAddress = true)
    {
        sbtest::ShimArgs a;
        a.address = containerd->Socket();
        a.ns = ns;
        a.id = id;
        a.uid = uid;
        a.withAddress = withAddress;
        auto p = sbtest::StartShim(shimExe, a);
        EXPECT_NE(p, nullptr);
        return p;
    }
    const fixture::CriPod& Pod(const std::string& name, std::map<std::string, std::string> labels)
    {
        fixture::CriPodSpec spec;
        spec.name = name;
        spec.ns = "shop";
        spec.labels = std::move(labels);
        pods.emplace_back();
        std::string error;
        EXPECT_TRUE(containerd->RunPod(spec, pods.back(), error)) << error;
        return pods.back();
    }
    std::string Key(const std::string& ns, const std::string& id)
    {
        const std::string a = containerd->Socket();
        return std::to_string(a.size()) + ":" + a + std::to_string(ns.size()) + ":" + ns +
               std::to_string(id.size()) + ":" + id;
    }

    std::map<std::string, CVexdPodWorker::PodState> Pods()
    {
        hlx::CMutexLockUtil lock(worker->m_mtxState);
        return worker->m_mapPods;
    }
    bool Complete()
    {
        hlx::CMutexLockUtil lock(worker->m_mtxState);
        return worker->m_bLastScanComplete;
    }

    // A metadata body as the sender writes it for a pod record.
    static std::string MetaBody(const std::string& id, const std::string& name,
                                const std::string& image, const std::string& stime,
                                const std::string& podName, const std::string& ns,
                                const std::string& app, const std::string& tags,
                                const std::string& uid, const std::string& args,
                                const std::string& mounts, const std::string& caps,
                                const std::string& trunc)
    {
        auto s = [](const std::string& v) { return "\"" + (v.empty() ? std::string("N/A") : v) + "\""; };
        return "{\"container_id\":" + s(id) + ",\"container_name\":" + s(name) +
               ",\"container_image_id\":\"N/A\",\"container_local_image_id\":\"N/A\","
               "\"container_image_name\":" + s(image) +
               ",\"container_nsnum\":0,\"container_initpid\":0,\"container_mip\":\"N/A\","
               "\"container_hostname\":\"N/A\",\"container_privileged\":\"N/A\","
               "\"container_addcap\":" + s(caps) +
               ",\"container_type\":\"N/A\",\"container_runtime\":\"vexd\","
               "\"container_instanceid\":\"N/A\",\"stime\":" + s(stime) +
               ",\"k8s_pod_name\":" + s(podName) +
               ",\"k8s_cluster_id\":\"N/A\",\"k8s_namespace\":" + s(ns) +
               ",\"k8s_node_id\":\"N/A\",\"k8s_node_name\":\"N/A\",\"k8s_app\":" + s(app) +
               ",\"system_namespace\":0,\"tag_list\":\"" + tags +
               "\",\"k8s_cluster_name\":\"N/A\",\"k8s_pod_uid\":" + s(uid) +
               ",\"container_upperdir\":\"N/A\",\"container_workdir\":\"N/A\",\"trunc_info\":" +
               s(trunc) + ",\"container_mntns\":0,\"rule_data\":\"\",\"args\":" + s(args) +
               ",\"mounts\":" + s(mounts) + "}";
    }
    static std::string StopBody(const std::string& id)
    {
        return "{\"container_id\":\"" + id +
               "\",\"container_nsnum\":0,\"container_mntns\":0,\"container_runtime\":\"vexd\"}";
    }
    static std::vector<std::string> Texts(const standin::BusCapture& bus)
    {
        std::vector<std::string> out;
        for (const auto& m : bus.Messages()) {
            out.push_back(m.type + " " + m.body);
        }
        return out;
    }

    fixture::Containerd* containerd = nullptr;
    OwnChildrenProcessUtil util;
    std::string shimExe;
    std::string faasNs;
    std::vector<std::string> nativeIds;
    std::vector<fixture::CriPod> pods;
    std::unique_ptr<DockerMng> registry;
    std::unique_ptr<CDockerMetaSender> sender;
    std::unique_ptr<CDockerProcessor> processor;
    std::unique_ptr<CVexdPodWorker> worker;
};

TEST(PodWorkerRetry, DelayTable)
{
    const uint64_t expect[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000};
    for (uint32_t n = 0; n < 10; ++n) {
        EXPECT_EQ(CVexdPodWorker::RetryDelay(n), expect[n]) << n;
    }
    EXPECT_EQ(CVexdPodWorker::RetryDelay(31), 60000u);
}

TEST_F(PodWorkerTest, NothingOnTheHost)
{
    standin::BusCapture bus;
    EXPECT_FALSE(worker->Refresh());
    worker->SendPending();
    EXPECT_TRUE(bus.Messages().empty());
    EXPECT_TRUE(Complete());
    // An incomplete lookup asks for the next pass at the shorter period.
    util.m_forcedError = 5;
    EXPECT_TRUE(worker->Refresh());
    EXPECT_FALSE(Complete());
    util.m_forcedError = 0;
    // Not running: no pass at all.
    worker->m_nEnableFlag = 0;
    EXPECT_FALSE(worker->Refresh());
}

TEST_F(PodWorkerTest, SlowScanLineAtMostEveryFiveMinutes)
{
    standin::LogCapture log;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    const std::string line = "vexd pod proc scan slow, cost: 10001 ms, pid count: 1";
    util.m_scanCostMs = 10000;
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(log.Count("vexd pod proc scan slow"), 0);
    util.m_scanCostMs = 10001;
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(log.Count(line, 3), 1);
    // 20002 later: still within 300000 of the line.
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(log.Count("vexd pod proc scan slow"), 1);
    standin::AdvanceTickClock(300000);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(log.Count(line, 3), 2);
}

TEST_F(PodWorkerTest, FaasSandboxAnnouncedAndGone)
{
    standin::BusCapture bus;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    auto pods = Pods();
    ASSERT_EQ(pods.size(), 1u);
    const std::string podKey = std::string("sb|") + kAssetObjId;
    ASSERT_EQ(pods.count(podKey), 1u);
    const CVexdPodWorker::PodState& ps = pods[podKey];
    EXPECT_EQ(ps.m_strSandboxKey, Key(faasNs, s.id));
    EXPECT_TRUE(ps.m_bMetaPending);
    EXPECT_EQ(ps.m_ulLastRefresh, kStart);
    const DockerInfo& rec = ps.m_info;
    EXPECT_EQ(rec.m_strId, kAssetObjId);
    worker->SendPending();
    std::string args;
    for (const auto& a : rec.m_vecArgs) args += (args.empty() ? "" : ",") + a;
    std::string mounts;
    for (const auto& v : rec.m_vecVolumes) mounts += (mounts.empty() ? "" : ",") + v.m_strSource + ":" + v.m_strDestination;
    ASSERT_EQ(Texts(bus), std::vector<std::string>{"T_MSG_CONTAINER_META " +
        MetaBody(kAssetObjId, s.id, containerd->ToolsImage(), rec.m_strStartTime, "", "", "", "", "",
                 args, mounts, rec.m_strCapAdd, rec.m_strTruncInfo)});
    // FaaS pods do not go into the CRI metadata cache.
    EXPECT_EQ(registry->m_metadataCache.GetCounters().m_nEntries, 0u);

    // Rebuilt 30000 after the pass that built it, and not announced again.
    standin::AdvanceTickClock(30000);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(Pods()[podKey].m_ulLastRefresh, kStart);
    standin::AdvanceTickClock(1);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(Pods()[podKey].m_ulLastRefresh, kStart + 30001);
    worker->SendPending();
    EXPECT_EQ(bus.Messages().size(), 1u);

    // Missed in one complete pass: still there; in a second: gone, stopped by
    // the id of its last metadata message.
    s.proc->Kill();
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(Pods().size(), 1u);
    EXPECT_EQ(Pods()[podKey].m_nMissCount, 1u);
    EXPECT_EQ(bus.Messages().size(), 1u);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_TRUE(Pods()[podKey].m_bGone);
    worker->SendPending();
    const auto texts = Texts(bus);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "T_MSG_CONTAINER_STOP " + StopBody(kAssetObjId));
    EXPECT_TRUE(Pods().empty());
    // Nothing left: the next pass finds nothing.
    EXPECT_FALSE(worker->Refresh());
}

TEST_F(PodWorkerTest, KubernetesPodAndItsNewId)
{
    standin::BusCapture bus;
    const fixture::CriPod& pod = Pod("orders", {{"app", "orders"}, {"example.com/id", "ORD-1"}});
    ASSERT_FALSE(pod.id.empty());
    Shim s = K8sShim(pod);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    auto pods = Pods();
    ASSERT_EQ(pods.count(pod.uid), 1u);
    const DockerInfo rec = pods[pod.uid].m_info;
    EXPECT_EQ(rec.m_strId, "vexd-" + pod.uid);
    // The sandbox's metadata went into the registry's cache.
    DockerInfo cached;
    cached.m_strSandboxId = pod.id;
    EXPECT_TRUE(registry->m_metadataCache.Read(pod.id, cached, hlx::CGetTickClock::GetOsClock()));
    EXPECT_EQ(cached.m_strPodUid, pod.uid);
    EXPECT_EQ(cached.m_strPodName, "orders");
    worker->SendPending();
    const std::string first = "T_MSG_CONTAINER_META " +
        MetaBody("vexd-" + pod.uid, "orders", "", rec.m_strStartTime, "orders", "shop", "app:orders",
                 "namespace:shop,app:orders,example.com/id:ORD-1", pod.uid, "", "", "", "");
    ASSERT_EQ(Texts(bus), std::vector<std::string>{first});

    // The object id now comes from another label: the pod keeps its key,
    // the old id is stopped before the new one is announced.
    standin::SetSwitch("vexd_cri_pod_id", "example.com/id");
    worker->MarkAllPodsStale();
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(Pods()[pod.uid].m_strExitId, "vexd-" + pod.uid);
    worker->SendPending();
    const auto texts = Texts(bus);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "T_MSG_CONTAINER_STOP " + StopBody("vexd-" + pod.uid));
    EXPECT_EQ(texts[2], "T_MSG_CONTAINER_META " +
        MetaBody("vexd-ORD-1", "orders", "", rec.m_strStartTime, "orders", "shop", "app:orders",
                 "namespace:shop,app:orders,example.com/id:ORD-1", pod.uid, "", "", "", ""));
    EXPECT_EQ(Pods()[pod.uid].m_strSentId, "vexd-ORD-1");

    // A sandbox that only fails to build keeps its pod alive: the switch now
    // names a missing label, every rebuild fails, the pod is never missed.
    standin::SetSwitch("vexd_cri_pod_id", "example.com/none");
    standin::LogCapture log;
    worker->MarkAllPodsStale();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(worker->Refresh());
        standin::AdvanceTickClock(60000);
    }
    EXPECT_EQ(Pods()[pod.uid].m_nMissCount, 0u);
    EXPECT_TRUE(Complete());
    EXPECT_EQ(log.Count("create vexd pod info failed, sandbox id: " + Key("k8s.io", pod.id) +
                        ", reason: obj_id_invalid", 3), 1);
    worker->SendPending();
    EXPECT_EQ(bus.Messages().size(), 3u);
}

TEST_F(PodWorkerTest, WhatMakesAPassIncomplete)
{
    standin::BusCapture bus;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(bus.Messages().size(), 1u);
    s.proc->Kill();

    // A shim whose runtime cannot be read and whose cgroup names no
    // container cannot be placed: no miss is counted while it runs.
    auto unplaced = StartShim(faasNs, "x", 0, /*withAddress=*/false);
    ASSERT_NE(unplaced, nullptr);
    // Other users' processes and other programs with a "vexd-" name are no
    // shims and change nothing.
    auto foreign = StartShim(faasNs, sbtest::UniqueName("nobody"), 65534);
    ASSERT_NE(foreign, nullptr);
    sbtest::ShimArgs lookAlike;
    lookAlike.comm = "vexd-agent";
    lookAlike.withAddress = false;
    auto other = sbtest::StartShim(sbtest::InstallShim("vexd-agent"), lookAlike);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(worker->Refresh());
        EXPECT_FALSE(Complete());
    }
    auto pods = Pods();
    ASSERT_EQ(pods.size(), 1u);
    EXPECT_EQ(pods.begin()->second.m_nMissCount, 0u);
    EXPECT_FALSE(pods.begin()->second.m_bGone);

    // The lookup's own error code does the same.
    unplaced->Kill();
    util.m_forcedError = 3;
    ASSERT_TRUE(worker->Refresh());
    EXPECT_FALSE(Complete());
    EXPECT_EQ(Pods().begin()->second.m_nMissCount, 0u);

    // With only the foreign and look-alike processes left the passes are
    // complete again and the pod goes.
    util.m_forcedError = 0;
    ASSERT_TRUE(worker->Refresh());
    EXPECT_TRUE(Complete());
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(bus.Messages().size(), 2u);
    EXPECT_EQ(bus.Messages()[1].type, "T_MSG_CONTAINER_STOP");
    EXPECT_TRUE(Pods().empty());
}

TEST_F(PodWorkerTest, GonePodWaitsForACompletePassToBeStopped)
{
    standin::BusCapture bus;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    s.proc->Kill();
    ASSERT_TRUE(worker->Refresh());
    ASSERT_TRUE(worker->Refresh());
    ASSERT_TRUE(Pods().begin()->second.m_bGone);
    // The latest pass was incomplete: the stop message waits.
    util.m_forcedError = 1;
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    EXPECT_EQ(bus.Messages().size(), 1u);
    util.m_forcedError = 0;
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(bus.Messages().size(), 2u);
    EXPECT_EQ(bus.Messages()[1].body, StopBody(kAssetObjId));
}

TEST_F(PodWorkerTest, NeverAnnouncedPodVanishesSilently)
{
    standin::BusCapture bus;
    standin::SetBusRefuse(true);
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(Pods().size(), 1u);
    EXPECT_TRUE(Pods().begin()->second.m_strSentId.empty());
    s.proc->Kill();
    ASSERT_TRUE(worker->Refresh());
    // Nothing seen and nothing left: the idle period.
    EXPECT_FALSE(worker->Refresh());
    EXPECT_TRUE(Pods().empty());
    standin::SetBusRefuse(false);
    standin::AdvanceTickClock(120000);
    worker->SendPending();
    EXPECT_TRUE(bus.Messages().empty());
}

TEST_F(PodWorkerTest, SendRetryDelays)
{
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    const std::string podKey = std::string("sb|") + kAssetObjId;
    // No sender at all counts as a failed send, like a bus that refuses.
    std::unique_ptr<CDockerMetaSender> saved = std::move(sender);
    CSingleton<CDockerMetaSender>::m_pInstance = nullptr;
    const uint64_t expect[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    uint64_t now = kStart;
    for (uint64_t delay : expect) {
        SCOPED_TRACE(delay);
        worker->SendPending();
        const auto ps = Pods()[podKey];
        ASSERT_EQ(ps.m_ulNextTry, now + delay);
        // Not before its time.
        standin::SetTickClock(now + delay - 1);
        worker->SendPending();
        ASSERT_EQ(Pods()[podKey].m_ulNextTry, now + delay);
        now += delay;
        standin::SetTickClock(now);
    }
    EXPECT_EQ(Pods()[podKey].m_nRetryCount, 8u);
    CSingleton<CDockerMetaSender>::m_pInstance = saved.get();
    sender = std::move(saved);
    standin::BusCapture bus;
    worker->SendPending();
    ASSERT_EQ(bus.Messages().size(), 1u);
    EXPECT_EQ(Pods()[podKey].m_nRetryCount, 0u);
    EXPECT_EQ(Pods()[podKey].m_ulNextTry, 0u);
    EXPECT_EQ(Pods()[podKey].m_strSentId, kAssetObjId);
}

TEST_F(PodWorkerTest, TwentyBuildsPerPassInCursorOrder)
{
    std::vector<Shim> shims;
    std::map<std::string, std::string> podOfKey;
    for (int i = 0; i < 25; ++i) {
        shims.push_back(FaasShim("asset-" + std::to_string(i)));
        ASSERT_NE(shims.back().proc, nullptr);
    }
    std::vector<std::string> keys;
    for (const auto& s : shims) {
        keys.push_back(Key(faasNs, s.id));
    }
    std::sort(keys.begin(), keys.end());
    auto builtKeys = [&] {
        std::vector<std::string> out;
        for (const auto& kv : Pods()) {
            out.push_back(kv.second.m_strSandboxKey);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(builtKeys(), std::vector<std::string>(keys.begin(), keys.begin() + 20));
    EXPECT_EQ(worker->m_strCursor, keys[19]);
    // The five left unbuilt belong to no known pod yet.
    EXPECT_FALSE(Complete());
    standin::AdvanceTickClock(5000);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(builtKeys(), keys);
    EXPECT_EQ(worker->m_strCursor, keys[24]);
    EXPECT_TRUE(Complete());
    for (const auto& kv : Pods()) {
        const bool early = kv.second.m_strSandboxKey <= keys[19];
        EXPECT_EQ(kv.second.m_ulLastRefresh, early ? kStart : kStart + 5000);
    }
}

TEST_F(PodWorkerTest, TwoSandboxesOfOnePod)
{
    Shim a = FaasShim(kAsset);
    Shim b = FaasShim(kAsset);
    ASSERT_NE(a.proc, nullptr);
    ASSERT_NE(b.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    auto pods = Pods();
    ASSERT_EQ(pods.size(), 1u);
    // Records of both, to know which started later.
    DockerInfo ra;
    DockerInfo rb;
    std::string ka;
    std::string kb;
    vexdnative::Runtime rta{containerd->Socket(), faasNs, a.id};
    vexdnative::Runtime rtb{containerd->Socket(), faasNs, b.id};
    ASSERT_EQ(processor->m_parser.CreateVexdPodInfo(a.id, ra, ka, &rta), 0);
    ASSERT_EQ(processor->m_parser.CreateVexdPodInfo(b.id, rb, kb, &rtb), 0);
    const std::string keyA = Key(faasNs, a.id);
    const std::string keyB = Key(faasNs, b.id);
    const bool aWins = ra.m_strStartTime > rb.m_strStartTime ||
                       (ra.m_strStartTime == rb.m_strStartTime && keyA > keyB);
    EXPECT_EQ(pods.begin()->second.m_strSandboxKey, aWins ? keyA : keyB);
    EXPECT_EQ(pods.begin()->second.m_info.m_strName, aWins ? a.id : b.id);
    // Both sandboxes map to the pod.
    hlx::CMutexLockUtil lock(worker->m_mtxState);
    EXPECT_EQ(worker->m_mapSandboxPod.size(), 2u);
    EXPECT_EQ(worker->m_mapSandboxPod[keyA], pods.begin()->first);
    EXPECT_EQ(worker->m_mapSandboxPod[keyB], pods.begin()->first);
}

TEST_F(PodWorkerTest, FailingSandboxBacksOff)
{
    standin::LogCapture log;
    auto unknown = StartShim(faasNs, "missing-sandbox");
    ASSERT_NE(unknown, nullptr);
    const std::string key = Key(faasNs, "missing-sandbox");
    const std::string line =
        "create vexd pod info failed, sandbox id: " + key + ", reason: cri_failed";
    // Builds at kStart, +1000, +3000 (+2000), +7000 (+4000); never in between.
    const uint64_t builds[] = {0, 1000, 3000, 7000};
    uint32_t failures = 0;
    for (uint64_t t = 0; t <= 7000; t += 500) {
        standin::SetTickClock(kStart + t);
        // The failed build leaves no pod key: the pass is incomplete.
        ASSERT_TRUE(worker->Refresh());
        EXPECT_FALSE(Complete());
        hlx::CMutexLockUtil lock(worker->m_mtxState);
        const auto& st = worker->m_mapSandboxState.at(key);
        if (std::find(std::begin(builds), std::end(builds), t) != std::end(builds)) {
            ++failures;
        }
        EXPECT_EQ(st.m_nFailCount, failures) << t;
        EXPECT_EQ(st.m_nLastCode, 2);
    }
    EXPECT_EQ(log.Count(line, 3), 1);
    // The same reason is logged again 900000 after the last line.
    standin::SetTickClock(kStart + 900000);
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(log.Count(line, 3), 2);
    // The shim gone: its state goes with it.
    unknown->Kill();
    EXPECT_FALSE(worker->Refresh());
    hlx::CMutexLockUtil lock(worker->m_mtxState);
    EXPECT_TRUE(worker->m_mapSandboxState.empty());
}

TEST_F(PodWorkerTest, StaleMarkRebuildsWithoutAnnouncing)
{
    standin::BusCapture bus;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(bus.Messages().size(), 1u);
    standin::AdvanceTickClock(10);
    worker->MarkAllPodsStale();
    ASSERT_TRUE(worker->Refresh());
    EXPECT_EQ(Pods().begin()->second.m_ulLastRefresh, kStart + 10);
    worker->SendPending();
    EXPECT_EQ(bus.Messages().size(), 1u);
}

TEST_F(PodWorkerTest, StateDroppedDuringPassOrSend)
{
    // Dropped while a pass builds (from the failure log line of a sandbox
    // that sorts first: "10:" before "16:"): the pass leaves no trace.
    auto failing = StartShim(faasNs, "0-missing0");
    Shim s = FaasShim(kAsset, "z");
    ASSERT_NE(failing, nullptr);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_LT(Key(faasNs, "0-missing0"), Key(faasNs, s.id));
    std::atomic<int> drops{0};
    standin::SetLogSink([&](int, const std::string&, int, const std::string& text) {
        if (text.find("create vexd pod info failed") != std::string::npos && drops++ == 0) {
            hlx::CMutexLockUtil lock(processor->m_lockPodWorker);
            worker->DropPodState();
        }
    });
    EXPECT_TRUE(worker->Refresh());
    {
        hlx::CMutexLockUtil lock(worker->m_mtxState);
        EXPECT_TRUE(worker->m_mapPods.empty());
        EXPECT_TRUE(worker->m_mapSandboxState.empty());
        EXPECT_TRUE(worker->m_strCursor.empty());
    }
    standin::SetLogSink(nullptr);
    ASSERT_TRUE(worker->Refresh());
    ASSERT_EQ(Pods().size(), 1u);

    // Marked stale while a metadata message is on its way: the send's result
    // is thrown away and the message, still due, goes again.
    standin::BusCapture bus;
    int observer = standin::AddBusObserver([&](const standin::SentMessage&) {
        if (bus.Messages().size() <= 1) {
            hlx::CMutexLockUtil lock(processor->m_lockPodWorker);
            worker->MarkAllPodsStale();
        }
    });
    worker->SendPending();
    standin::RemoveBusObserver(observer);
    const auto texts = Texts(bus);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(Pods().begin()->second.m_strSentId, kAssetObjId);
}

TEST_F(PodWorkerTest, OwnThread)
{
    standin::BusCapture bus;
    standin::SetSleepScalePercent(5);
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    worker->m_nStopFlag = 0;
    ASSERT_TRUE(worker->startThread());
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return bus.Messages().size() == 1; }, 30000));
    EXPECT_TRUE(ThreadNamed("vexd pod"));
    // Passes follow the tick clock: the pod is missed twice, then stopped.
    s.proc->Kill();
    for (uint32_t miss = 1; miss <= 2; ++miss) {
        standin::AdvanceTickClock(5000);
        ASSERT_TRUE(ChildProcess::WaitFor(
            [&] {
                auto pods = Pods();
                return pods.empty() || pods.begin()->second.m_nMissCount >= miss;
            },
            30000));
    }
    standin::AdvanceTickClock(1000);
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return bus.Messages().size() == 2; }, 30000));
    EXPECT_EQ(bus.Messages()[1].body, StopBody(kAssetObjId));
    // Switched off: the state goes, the thread keeps waiting for its stop flag.
    {
        hlx::CMutexLockUtil lock(processor->m_lockPodWorker);
        worker->m_nEnableFlag = 0;
        worker->DropPodState();
    }
    worker->m_nStopFlag = 1;
    worker->waitForThreadFinish();
    EXPECT_FALSE(worker->IsThreadRunning());
    standin::SetSleepScalePercent(100);
}

// The worker the processor creates follows the processing switch whenever the
// host set it: before Init, and across UnInit and a new Init with processing
// still on. Each new worker starts with an empty table and announces the pod.
TEST_F(PodWorkerTest, WorkerOfInitFollowsTheSwitchWhateverTheOrder)
{
    worker.reset();  // the processor makes its own
    processor->m_bThrdExit = 1;
    processor->m_bEnableProc = 0;
    standin::SetSleepScalePercent(5);
    standin::BusCapture bus;
    Shim s = FaasShim(kAsset);
    ASSERT_NE(s.proc, nullptr);
    auto announced = [&](size_t n) {
        return ChildProcess::WaitFor(
            [&] {
                size_t count = 0;
                for (const auto& m : bus.OfType("T_MSG_CONTAINER_META")) {
                    count += m.body.find(kAssetObjId) != std::string::npos;
                }
                return count >= n;
            },
            30000);
    };

    processor->SetEnableProc(true);
    ASSERT_TRUE(processor->Init());
    EXPECT_TRUE(announced(1)) << "switched on before Init";
    processor->UnInit();
    ASSERT_TRUE(processor->Init());
    EXPECT_TRUE(announced(2)) << "Init again with processing on";
    processor->UnInit();
    standin::SetSleepScalePercent(100);
}

// New collection rules reach a pod through the processor's thread: at its
// tenth ten-second pass it marks every pod stale, the worker's next pass
// rebuilds the pod with the rules that now match its labels, and the changed
// record is announced again (long before the pod's own five-minute rebuild is
// due). The worker's passes are driven here; the processor's thread is real.
TEST_F(PodWorkerTest, PodWhoseRulesChangedIsAnnouncedAgain)
{
    standin::BusCapture bus;
    const fixture::CriPod& pod = Pod("billing", {{"app", "billing"}});
    ASSERT_FALSE(pod.id.empty());
    Shim s = K8sShim(pod);
    ASSERT_NE(s.proc, nullptr);
    ASSERT_TRUE(worker->Refresh());
    worker->SendPending();
    ASSERT_EQ(bus.OfType("T_MSG_CONTAINER_META").size(), 1u);
    EXPECT_NE(bus.OfType("T_MSG_CONTAINER_META")[0].body.find("\"rule_data\":\"\""), std::string::npos);

    {
        hlx::CMutexLockUtil lock(processor->m_lockPodWorker);
        processor->m_pPodWorker = worker.get();
    }
    standin::SetSleepScalePercent(5);
    standin::LogCapture log;
    ASSERT_TRUE(processor->startThread());
    // The thread reads its pass clock before this line.
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return log.Contains("DockerProcessor run enter"); }, 30000));
    std::vector<_CollectRule> rules(1);
    rules[0].m_strMatchKey = "app";
    rules[0].m_strCheckKey = "check-billing";
    EXPECT_TRUE(processor->SetContainerDataCollectRules(rules));
    for (int pass = 1; pass <= 10; ++pass) {
        ASSERT_TRUE(processor->ProcExitEventCallBack(4000000 + pass));
        standin::AdvanceTickClock(10001);
        ASSERT_TRUE(ChildProcess::WaitFor(
            [&] {
                hlx::CMutexLockUtil lock(processor->m_lockExitQueue);
                return processor->m_listExitPids.empty();
            },
            30000))
            << pass;
    }
    // The tenth pass rescans the host first, then marks the pods.
    ASSERT_TRUE(ChildProcess::WaitFor(
        [&] {
            hlx::CMutexLockUtil lock(worker->m_mtxState);
            return !worker->m_mapPods.empty() && worker->m_mapPods.begin()->second.m_ulLastRefresh == 0;
        },
        30000));
    processor->m_bThrdExit = 1;
    processor->waitForThreadFinish();
    {
        hlx::CMutexLockUtil lock(processor->m_lockPodWorker);
        processor->m_pPodWorker = nullptr;
    }
    processor->m_bThrdExit = 0;
    standin::SetSleepScalePercent(100);

    ASSERT_TRUE(worker->Refresh());
    EXPECT_NE(Pods()[pod.uid].m_info.m_strRuleData.find("check-billing"), std::string::npos);
    worker->SendPending();
    const auto metas = bus.OfType("T_MSG_CONTAINER_META");
    std::vector<std::string> ours;
    for (const auto& m : metas) {
        // The worker's messages, not the registry's of the pause container
        // that the rescan registered.
        if (m.body.find("\"container_id\":\"vexd-" + pod.uid + "\"") != std::string::npos) {
            ours.push_back(m.body);
        }
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_NE(ours[1].find("check-billing"), std::string::npos) << ours[1];
}

}  // namespace
