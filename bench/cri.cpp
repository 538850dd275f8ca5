// The CRI side's costs: one metadata fetch from a real containerd (the worker
// pass's query through our libcri.so: readiness, container status, the pod IP
// from the sandbox), wall and CPU of this whole process; and Read / Enqueue on
// a metadata cache holding 4096 entries.
//
//   bench_cri                                   # needs root, containerd, gcc
//   bench_cri --benchmark_filter=Cache          # the cache alone
//   bench_cri --figures                         # FIGURE lines for scripts/bench.sh:
//                                               # the fetch beside an in-process gRPC
//                                               # peer making the same calls on a warm
//                                               # channel, and beside containerd's ctr;
//                                               # the cache beside a bare std::map
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "container/cri/ContainerMetadataCache.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/HlxTickClock.h"
#include "host/standin/Standin.h"
#include "runtime_v1.grpc.pb.h"
#include "support/Containerd.h"

namespace {

using Cache = CContainerMetadataCache;

// Zero-padded to 64 lowercase hex digits, the length of a real container id: Id(255) is 62 zeros
// and "ff". Equal numbers give equal ids, so the benchmarks rebuild a stored entry's key from its
// index alone.
std::string Id(uint32_t n)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "%064x", n);
    return buf;
}

// One running containerd with one pod and one container, plus a temporary directory holding a copy
// of our libcri.so. The constructor does not throw on a failed step: it returns early with ok
// still false, so callers test ok before they use containerId or appDir.
struct Live {
    fixture::Containerd containerd;
    fixture::CriPod pod;
    std::string containerId;
    std::string appDir;
    std::string error;
    bool ok = false;

    Live()
    {
        fixture::CriPodSpec ps;
        ps.name = "bench";
        ps.ns = "default";
        fixture::CriContainerSpec cs;
        cs.name = "app";
        // The order matters: each step needs the one before it, and the || chain stops at the
        // first failure, leaving that step's text in error.
        if (!containerd.Start(error) || !containerd.RunPod(ps, pod, error) ||
            !containerd.RunContainer(pod, cs, containerId, error)) {
            return;
        }
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/procmng-cri-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error = "mkdtemp";
            return;
        }
        // Set only once the directory exists, because the destructor takes a non-empty appDir as
        // the sign that there is something to remove.
        appDir = tmpl;
        std::string cmd = std::string("cp '") + PROCMNG_LIBCRI_PATH + "' '" + appDir + "/libcri.so'";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~Live()
    {
        // Runs after a half-finished constructor too, since the object counts as built even when
        // ok is false.
        containerd.Stop();
        if (!appDir.empty()) {
            std::string cmd = "rm -rf '" + appDir + "'";
            if (std::system(cmd.c_str()) != 0) {
                std::fprintf(stderr, "cannot remove %s\n", appDir.c_str());
            }
        }
    }
};

// Built on first use, so a run filtered to the cache benchmarks starts no daemon. The benchmark
// library may call BM_MetadataFetch several times while it settles the iteration count; they all
// share this one, and a failed start is remembered instead of tried again.
std::unique_ptr<Live> g_live;

void BM_MetadataFetch(benchmark::State& state)
{
    if (!g_live) {
        g_live = std::make_unique<Live>();
    }
    if (!g_live->ok) {
        state.SkipWithError(("containerd: " + g_live->error).c_str());
        return;
    }
    standin::SetApplicationDirPath(g_live->appDir);
    DockerMng registry;
    registry.m_metadataCache.SetEnabled(true);
    DockerContainerParser parser;
    parser.m_nWorkMode = 3;
    parser.m_strK8sRuntimeEndpoint = g_live->containerd.Socket();
    // Each pass builds a fresh task with its own deadline and the cache's current generation, so a
    // long run does not work against a deadline set at its start. The query is called directly,
    // with no worker or queue in between.
    for (auto _ : state) {
        Cache::Task t;
        t.m_strId = g_live->containerId;
        t.m_ulDeadline = hlx::CGetTickClock::GetOsClock() + 60000;
        t.m_ulGeneration = registry.m_metadataCache.Generation();
        ContainerMetadata meta, sandbox;
        if (!parser.QueryContainerMetadata(t, meta, sandbox)) {
            state.SkipWithError("fetch failed");
            // SkipWithError does not end a range-for over the state by itself. A break, not a
            // return, so the application directory is still reset below.
            break;
        }
        benchmark::DoNotOptimize(meta);
    }
    standin::SetApplicationDirPath("");
}
// gRPC does part of the work on its own threads, so CPU is taken for the whole process. The
// calling thread mostly waits for answers, so wall time is what decides how many iterations are
// run.
BENCHMARK(BM_MetadataFetch)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// A full cache: 4096 container entries with realistic field sizes.
struct FullCache {
    Cache cache;
    // The one time given to every store, read and enqueue: for the cache no time passes during a
    // run, however long it takes.
    uint64_t now = 1000000;
    FullCache()
    {
        cache.SetEnabled(true);
        // StoreLocked is called with the cache's mutex already held; the guard keeps it for the
        // whole fill.
        hlx::CMutexLockUtil g(cache.m_mtxCache);
        for (uint32_t i = 0; i < 4096; ++i) {
            ContainerMetadata m;
            m.m_strId = Id(i);
            m.m_strName = "app-" + std::to_string(i % 7);
            m.m_strImageId = "sha256:" + Id(i * 31);
            m.m_strImage = "registry.example.com/team/service:1." + std::to_string(i % 13);
            m.m_strIp = "10.244." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            // Three neighbouring entries share a pod: 3, 4 and 5 all get service-1, and the
            // sandbox id below is divided the same way.
            m.m_strPodName = "service-" + std::to_string(i / 3) + "-7d9f8c6b5-x2k4q";
            // Dropping 52 of the 64 digits leaves 12, just what the last group of a UUID takes.
            m.m_strPodUid = "4f1c2a9e-3b7d-4e21-9c0a-" + Id(i).substr(52);
            // The offset keeps sandbox ids (100000 to 101365) apart from container ids (0 to
            // 4095).
            m.m_strSandboxId = Id(100000 + i / 3);
            m.m_strNamespace = "production";
            m.m_strClusterId = "c0123456789";
            m.m_strNodeName = "node-17";
            // A refusal is only reported; the benchmark then goes on with fewer entries.
            if (!cache.StoreLocked(m, now)) {
                std::fprintf(stderr, "store %u refused\n", i);
            }
        }
    }
};

void BM_CacheRead(benchmark::State& state)
{
    FullCache f;
    // A fixed seed, so every run asks for the same sequence. The ids are formatted ahead of the
    // loop to keep snprintf out of the timing.
    std::mt19937 rng(7);
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < 4096; ++i) {
        ids.push_back(Id(i));
    }
    for (auto _ : state) {
        // A new DockerInfo each time, so Read fills an empty record; building and destroying it is
        // part of the measured cost.
        DockerInfo info;
        bool ok = f.cache.Read(ids[rng() % ids.size()], info, f.now);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["entries"] = f.cache.GetCounters().m_nEntries;
    state.counters["entry_bytes"] = f.cache.GetCounters().m_nMetadataBytes;
}
BENCHMARK(BM_CacheRead);

// An event for a container the cache knows: the common case on a busy node.
void BM_CacheEnqueueKnown(benchmark::State& state)
{
    FullCache f;
    std::mt19937 rng(7);
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < 4096; ++i) {
        ids.push_back(Id(i));
    }
    for (auto _ : state) {
        bool ok = f.cache.Enqueue(ids[rng() % ids.size()], false, f.now);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_CacheEnqueueKnown);

// An event for a container the cache does not know: a new task is queued
// (the queue is emptied, untimed, before it fills).
void BM_CacheEnqueueNew(benchmark::State& state)
{
    FullCache f;
    // 1048576, above every container and sandbox number FullCache uses, and counted up by one for
    // each call, so no id is known or already pending.
    uint32_t next = 1u << 20;
    for (auto _ : state) {
        // This check is timed along with the enqueue; only the clearing below is not.
        if (f.cache.GetCounters().m_nPending >= 1000) {
            state.PauseTiming();
            // The map, the list and the byte count describe the same queue, so they are emptied
            // together under the lock. The guard ends with this block, before Enqueue is called.
            hlx::CMutexLockUtil g(f.cache.m_mtxCache);
            f.cache.m_mapPending.clear();
            f.cache.m_listPending.clear();
            f.cache.m_ulPendingBytes = 0;
            state.ResumeTiming();
        }
        bool ok = f.cache.Enqueue(Id(next++), false, f.now);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_CacheEnqueueNew);

// ---- figures

// The in-process peer: the CRI calls one metadata fetch makes, on one channel
// kept for the whole run (as libcri.so keeps its own): the runtime's Status,
// ContainerStatus (verbose) with ImageStatus when the answer lacks the image
// id or name, the sandbox id from the verbose info, PodSandboxStatus for the
// IP, then PodSandboxStatus (verbose) for the pod's fields only when the
// container's labels do not name its pod. It reads the same fields but builds
// no answer map and takes no locks.
class GrpcPeer {
public:
    explicit GrpcPeer(const std::string& socket)
    {
        grpc::ChannelArguments args;
        // 16 MiB, because gRPC's default limit of 4 MiB could turn away a large verbose answer.
        // The proxy setting below keeps proxy variables in the environment from mattering.
        // Creating the channel does not connect yet; the first call does.
        args.SetMaxReceiveMessageSize(16 << 20);
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        m_pChannel = grpc::CreateCustomChannel("unix://" + socket, grpc::InsecureChannelCredentials(), args);
        m_pRuntime = runtime::v1::RuntimeService::NewStub(m_pChannel);
        m_pImage = runtime::v1::ImageService::NewStub(m_pChannel);
    }

    // The pod's name and IP of the container, empty on any failure.
    bool Fetch(const std::string& id, std::string& podName, std::string& ip)
    {
        namespace rt = runtime::v1;
        // A point in time, not a duration: all the calls of one fetch share these five seconds.
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
        {
            // A ClientContext serves a single call, hence a new one in each block.
            grpc::ClientContext ctx;
            ctx.set_deadline(deadline);
            rt::StatusRequest req;
            rt::StatusResponse resp;
            ++m_nCalls;
            if (!m_pRuntime->Status(&ctx, req, &resp).ok()) {
                return false;
            }
        }
        // Declared outside the block because st, name and info below refer into it until the end
        // of the fetch.
        rt::ContainerStatusResponse cs;
        {
            grpc::ClientContext ctx;
            ctx.set_deadline(deadline);
            rt::ContainerStatusRequest req;
            req.set_container_id(id);
            // Without verbose the info map, from which the sandbox id is read below, would not be
            // filled.
            req.set_verbose(true);
            ++m_nCalls;
            if (!m_pRuntime->ContainerStatus(&ctx, req, &cs).ok() || !cs.has_status()) {
                return false;
            }
        }
        const rt::ContainerStatus& st = cs.status();
        const std::string& name = st.image().image();
        // A name such as "sha256:ab12" is an id standing in for a name, so it also leads to the
        // image call.
        if (st.image_id().empty() || name.empty() || name.compare(0, 7, "sha256:") == 0) {
            grpc::ClientContext ctx;
            ctx.set_deadline(deadline);
            rt::ImageStatusRequest req;
            req.mutable_image()->set_image(st.image_ref().empty() ? name : st.image_ref());
            rt::ImageStatusResponse resp;
            ++m_nCalls;
            if (!m_pImage->ImageStatus(&ctx, req, &resp).ok()) {
                return false;
            }
        }
        auto info = cs.info().find("info");
        if (info == cs.info().end()) {
            return false;
        }
        rapidjson::Document doc;
        doc.Parse(info->second.data(), info->second.size());
        // The order is needed: HasMember may only be asked of an object, and operator[] only for a
        // member that exists.
        if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("sandboxID") ||
            !doc["sandboxID"].IsString()) {
            return false;
        }
        const std::string sandbox = doc["sandboxID"].GetString();
        // A missing label and an empty one both come back as an empty string.
        auto label = [&st](const char* key) {
            auto it = st.labels().find(key);
            return it == st.labels().end() ? std::string() : it->second;
        };
        podName = label("io.kubernetes.pod.name");
        const bool labelled = !podName.empty() && !label("io.kubernetes.pod.namespace").empty();
        // The plain pass gives the IP, the verbose one the pod name. A labelled container with
        // full image fields thus costs 3 calls; one lacking both costs 5.
        for (bool verbose : {false, true}) {
            if (verbose && labelled) {
                break;
            }
            grpc::ClientContext ctx;
            ctx.set_deadline(deadline);
            rt::PodSandboxStatusRequest req;
            req.set_pod_sandbox_id(sandbox);
            req.set_verbose(verbose);
            rt::PodSandboxStatusResponse resp;
            ++m_nCalls;
            if (!m_pRuntime->PodSandboxStatus(&ctx, req, &resp).ok() || !resp.has_status()) {
                return false;
            }
            if (verbose) {
                podName = resp.status().metadata().name();
            } else {
                ip = resp.status().network().ip();
            }
        }
        // An empty ip does not fail the fetch.
        return !podName.empty();
    }

    // Calls made so far.
    size_t Calls() const { return m_nCalls; }

private:
    size_t m_nCalls = 0;
    std::shared_ptr<grpc::Channel> m_pChannel;
    std::unique_ptr<runtime::v1::RuntimeService::Stub> m_pRuntime;
    std::unique_ptr<runtime::v1::ImageService::Stub> m_pImage;
};

// Measures our fetch, the gRPC peer, ctr and then the cache, one after the other. A failed fetch
// or ctr run ends it with 1, leaving the figures already printed.
int Figures()
{
    g_live = std::make_unique<Live>();
    if (!g_live->ok) {
        fprintf(stderr, "containerd: %s\n", g_live->error.c_str());
        return 1;
    }
    standin::SetApplicationDirPath(g_live->appDir);
    std::vector<double> wall, cpu;
    {
        DockerMng registry;
        registry.m_metadataCache.SetEnabled(true);
        DockerContainerParser parser;
        parser.m_nWorkMode = 3;
        parser.m_strK8sRuntimeEndpoint = g_live->containerd.Socket();
        for (int i = 0; i < 60; ++i) {
            Cache::Task t;
            t.m_strId = g_live->containerId;
            t.m_ulDeadline = hlx::CGetTickClock::GetOsClock() + 60000;
            t.m_ulGeneration = registry.m_metadataCache.Generation();
            ContainerMetadata meta, sandbox;
            // The wall clock is read first here and last below, so the wall span encloses the CPU
            // span.
            const double w0 = bench::Monotonic();
            const double c0 = bench::ProcessCpu();
            if (!parser.QueryContainerMetadata(t, meta, sandbox)) {
                fprintf(stderr, "metadata fetch failed\n");
                return 1;
            }
            if (i >= 10) {  // the first ones connect and warm up
                cpu.push_back((bench::ProcessCpu() - c0) * 1e6);
                wall.push_back((bench::Monotonic() - w0) * 1e6);
            }
        }
    }
    standin::SetApplicationDirPath("");
    std::vector<double> peerWall, peerCpu;
    double callsPerFetch = 0;
    {
        GrpcPeer peer(g_live->containerd.Socket());
        for (int i = 0; i < 60; ++i) {
            std::string podName, ip;
            const double w0 = bench::Monotonic();
            const double c0 = bench::ProcessCpu();
            if (!peer.Fetch(g_live->containerId, podName, ip)) {
                fprintf(stderr, "peer fetch failed\n");
                return 1;
            }
            if (i >= 10) {
                peerCpu.push_back((bench::ProcessCpu() - c0) * 1e6);
                peerWall.push_back((bench::Monotonic() - w0) * 1e6);
            }
        }
        // Calls() includes the ten warm-up fetches, so the divisor is 60 and not 50: 180 calls
        // give 3, shown as "3.00" in the note.
        callsPerFetch = static_cast<double>(peer.Calls()) / 60;
    }
    const std::string peerNote =
        "one container's metadata from a real containerd, median of 50 after 10 to warm up, both on a channel "
        "kept warm across fetches; ours QueryContainerMetadata through libcri.so (Status, ContainerStatus "
        "verbose, the sandbox's PodSandboxStatus for its IP; the pod named by the container's labels), "
        "answers turned into maps and the cache's records; grpc_warm: the same calls (" +
        std::to_string(callsPerFetch).substr(0, 4) + " per fetch) through grpc++ stubs in this process, the "
        "same fields read, no maps; CPU of the whole process (gRPC's own threads included)";
    bench::Figure("cri/metadata_fetch_wall_vs_peer", bench::Median(wall), "grpc_warm", bench::Median(peerWall),
                  "us", "lower", peerNote);
    bench::Figure("cri/metadata_fetch_cpu_vs_peer", bench::Median(cpu), "grpc_warm", bench::Median(peerCpu),
                  "us_cpu", "lower", peerNote);
    // containerd's own client asked for the same container, a run per question.
    std::vector<double> ctrWall, ctrCpu;
    for (int i = 0; i < 10; ++i) {
        const double w0 = bench::Monotonic();
        std::vector<bench::PeerSample> run =
            bench::RunPeer({"ctr", "--address", g_live->containerd.Socket(), "--namespace",
                            fixture::Containerd::Namespace(), "containers", "info", g_live->containerId},
                           false);
        // Without line samples RunPeer returns one sample or, when the program could not be run or
        // failed, none; run[0] relies on this test.
        if (run.empty()) {
            fprintf(stderr, "ctr containers info failed\n");
            return 1;
        }
        ctrWall.push_back((bench::Monotonic() - w0) * 1e6);
        ctrCpu.push_back(run[0].cpuUs);
    }
    const std::string note =
        "one container's metadata from a real containerd: ours QueryContainerMetadata through "
        "libcri.so (status, then the pod sandbox for its IP), median of 50; "
        "ctr: containerd's client, one \"containers info\" run per question (start-up included), "
        "median of 10; CPU of the asking process only";
    bench::Figure("cri/metadata_fetch_wall", bench::Median(wall), "ctr", bench::Median(ctrWall), "us", "lower",
                  note);
    bench::Figure("cri/metadata_fetch_cpu", bench::Median(cpu), "ctr", bench::Median(ctrCpu), "us_cpu",
                  "lower", note);

    // The cache beside a bare ordered map of the same entries.
    FullCache f;
    std::map<std::string, ContainerMetadata> bare;
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < 4096; ++i) {
        ids.push_back(Id(i));
    }
    {
        hlx::CMutexLockUtil g(f.cache.m_mtxCache);
        for (const auto& e : f.cache.m_mapEntries) {
            // The cache's key is a pair whose second half is the container id; the bare map is
            // keyed by that id alone.
            bare[e.first.second] = e.second.m_metadata;
        }
    }
    std::mt19937 rng(7);
    std::vector<std::string> order;
    for (int i = 0; i < 200000; ++i) {
        // Drawn beforehand, so both loops walk the same 200000 ids and neither pays for the random
        // numbers.
        order.push_back(ids[rng() % ids.size()]);
    }
    size_t hits = 0;
    // Both loops run on this thread alone, so its own clock is enough and leaves out whatever
    // other threads do.
    double t0 = bench::ThreadCpu();
    for (const std::string& id : order) {
        DockerInfo info;
        hits += f.cache.Read(id, info, f.now);
    }
    // Microseconds per read: 0.05 s over 200000 reads would be 0.25.
    const double ours = (bench::ThreadCpu() - t0) * 1e6 / static_cast<double>(order.size());
    t0 = bench::ThreadCpu();
    for (const std::string& id : order) {
        auto it = bare.find(id);
        if (it != bare.end()) {
            // Copied because Read also hands out a filled record, not a reference.
            ContainerMetadata copy = it->second;
            benchmark::DoNotOptimize(copy);
            ++hits;
        }
    }
    const double peer = (bench::ThreadCpu() - t0) * 1e6 / static_cast<double>(order.size());
    // Each id should be found once by each side, 400000 hits in all; a miss would make the
    // comparison uneven. It is reported, and the figure is still printed.
    if (hits != 2 * order.size()) {
        fprintf(stderr, "cache: %zu hits of %zu\n", hits, 2 * order.size());
    }
    bench::Figure("cri/cache_read", ours, "std::map", peer, "us_cpu/read", "lower",
                  "4096 entries, random ids; ours: CContainerMetadataCache::Read into a DockerInfo under "
                  "the cache lock; std::map: find and copy of the same entry");
    g_live.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::InstallHostServices();
    standin::SetLogLevel(2);
    // Handled before the benchmark library sees the arguments, and only recognised in first place.
    if (argc > 1 && std::strcmp(argv[1], "--figures") == 0) {
        int rc = Figures();
        standin::RemoveHostServices();
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stops the daemon while the host services are still installed; left to the global's own
    // destructor, that would happen after main returns. Does nothing if no fetch benchmark ran.
    g_live.reset();
    standin::RemoveHostServices();
    return 0;
}
