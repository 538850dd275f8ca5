// Engine API inspection and host rescans against a real dockerd.
//
// CreateDockerInfoByID: one inspection of a running busybox container per
// iteration (engine request, document, image map hit, /proc and namespace
// reads, identity checks), cycling over the containers. Wall time includes
// the engine's answer; CPU time is this thread's share.
//
// RefreshSysCurDockers: one rescan of the host per iteration with
// BENCH_RUNTIME_CONTAINERS running containers (default 20): the cgroup walk of
// every hierarchy, one inspection per container, the image list.
//
// The daemon has its own data root, socket and cgroup parent under /tmp and
// is removed at exit (also when the program dies).
//
//   bench_runtime --figures    FIGURE lines for scripts/bench.sh: both beside
//                              Debian's docker client asked the same over the
//                              same socket
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "container/registry/DockerMng.h"
#include "container/runtime/DockerContainerParser.h"
#include "host/standin/Standin.h"
#include "support/Dockerd.h"

namespace {

std::unique_ptr<Dockerd> g_engine;
std::vector<std::string> g_ids;
std::vector<uint32_t> g_pids;

bool StartEngine(int containers, std::string& error)
{
    if (!Dockerd::Installed()) {
        error = Dockerd::SkipReason();
        return false;
    }
    g_engine.reset(new Dockerd("runtime-bench"));
    if (!g_engine->Start(error) || !g_engine->ImportBusybox("benchbb:latest", error)) {
        return false;
    }
    for (int i = 0; i < containers; ++i) {
        std::string id = g_engine->Run({"--name", g_engine->Name("c" + std::to_string(i)), "-e", "PATH=/bin",
                                        "benchbb:latest", "sleep", "36000"},
                                       &error);
        if (id.empty()) {
            return false;
        }
        g_ids.push_back(id);
        g_pids.push_back(static_cast<uint32_t>(g_engine->InitPid(id)));
    }
    DockerContainerParser::dockerAPISocket = g_engine->Socket();
    return true;
}

void BM_CreateDockerInfoByID(benchmark::State& state)
{
    DockerMng registry;
    DockerContainerParser parser;
    parser.IsSysSupportDocker();
    size_t i = 0;
    size_t failed = 0;
    for (auto _ : state) {
        DockerInfo info;
        uint32_t status = 0;
        size_t k = i++ % g_ids.size();
        if (parser.CreateDockerInfoByID(g_ids[k], g_pids[k], info, status, "", "") == 0) {
            ++failed;
        }
        benchmark::DoNotOptimize(info);
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_CreateDockerInfoByID)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RefreshSysCurDockers(benchmark::State& state)
{
    DockerMng registry;
    DockerContainerParser parser;
    parser.IsSysSupportDocker();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<DockerInfo> out;
        parser.RefreshSysCurDockers(out);
        found = out.size();
    }
    state.counters["containers"] = static_cast<double>(found);
}
BENCHMARK(BM_RefreshSysCurDockers)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- figures

// The docker client (a run per question) over the engine's socket: wall and
// CPU microseconds of the whole run.
bool DockerClient(const std::vector<std::string>& args, double& wallUs, double& cpuUs)
{
    std::vector<std::string> argv = {"/usr/bin/docker", "-H", "unix://" + g_engine->Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    const double w0 = bench::Monotonic();
    std::vector<bench::PeerSample> run = bench::RunPeer(argv, false);
    wallUs = (bench::Monotonic() - w0) * 1e6;
    cpuUs = run.empty() ? 0 : run[0].cpuUs;
    return !run.empty();
}

int Figures()
{
    DockerMng registry;
    DockerContainerParser parser;
    parser.IsSysSupportDocker();
    std::vector<double> wall, cpu;
    for (size_t i = 0; i < 4 * g_ids.size(); ++i) {
        const size_t k = i % g_ids.size();
        DockerInfo info;
        uint32_t status = 0;
        const double w0 = bench::Monotonic();
        const double c0 = bench::ThreadCpu();
        if (parser.CreateDockerInfoByID(g_ids[k], g_pids[k], info, status, "", "") == 0) {
            fprintf(stderr, "inspection of %s failed\n", g_ids[k].c_str());
            return 1;
        }
        if (i >= g_ids.size()) {  // the first round fills the image map
            cpu.push_back((bench::ThreadCpu() - c0) * 1e6);
            wall.push_back((bench::Monotonic() - w0) * 1e6);
        }
    }
    std::vector<double> peerWall, peerCpu;
    for (size_t i = 0; i < 10; ++i) {
        double w = 0, c = 0;
        if (!DockerClient({"inspect", g_ids[i % g_ids.size()]}, w, c)) {
            fprintf(stderr, "docker inspect failed\n");
            return 1;
        }
        peerWall.push_back(w);
        peerCpu.push_back(c);
    }
    const std::string note =
        "one container of a real dockerd: ours CreateDockerInfoByID (engine request, document, image, "
        "/proc and namespace reads, identity checks); docker: Debian's client, one \"docker inspect\" "
        "run per question over the same socket (start-up included); CPU of the asking side only";
    bench::Figure("runtime/inspect_wall", bench::Median(wall), "docker_inspect", bench::Median(peerWall), "us",
                  "lower", note);
    bench::Figure("runtime/inspect_cpu", bench::Median(cpu), "docker_inspect", bench::Median(peerCpu),
                  "us_cpu", "lower", note);

    std::vector<double> scanWall, scanCpu;
    size_t found = 0;
    for (int i = 0; i < 5; ++i) {
        std::vector<DockerInfo> out;
        const double w0 = bench::Monotonic();
        const double c0 = bench::ThreadCpu();
        parser.RefreshSysCurDockers(out);
        scanCpu.push_back((bench::ThreadCpu() - c0) * 1e6);
        scanWall.push_back((bench::Monotonic() - w0) * 1e6);
        found = out.size();
    }
    // What a script does for the same picture: list, then inspect them all.
    std::vector<double> listWall, listCpu;
    std::vector<std::string> inspectAll = {"inspect"};
    inspectAll.insert(inspectAll.end(), g_ids.begin(), g_ids.end());
    for (int i = 0; i < 5; ++i) {
        double w1 = 0, c1 = 0, w2 = 0, c2 = 0;
        if (!DockerClient({"ps", "-q", "--no-trunc"}, w1, c1) || !DockerClient(inspectAll, w2, c2)) {
            fprintf(stderr, "docker ps / inspect failed\n");
            return 1;
        }
        listWall.push_back(w1 + w2);
        listCpu.push_back(c1 + c2);
    }
    const std::string scanNote =
        std::to_string(found) + " running containers of a real dockerd; ours RefreshSysCurDockers (cgroup "
        "walk of every hierarchy, one inspection per container, the image list); docker: \"docker ps -q\" "
        "then one \"docker inspect\" of all; median of 5";
    bench::Figure("runtime/rescan_wall", bench::Median(scanWall), "docker_ps+inspect", bench::Median(listWall),
                  "us", "lower", scanNote);
    bench::Figure("runtime/rescan_cpu", bench::Median(scanCpu), "docker_ps+inspect", bench::Median(listCpu),
                  "us_cpu", "lower", scanNote);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    standin::InstallHostServices();
    standin::StartTickRefresher(10);
    standin::SetLogLevel(2);
    const char* n = getenv("BENCH_RUNTIME_CONTAINERS");
    int containers = n != nullptr ? atoi(n) : 20;
    std::string error;
    int rc = 0;
    if (!StartEngine(containers > 0 ? containers : 20, error)) {
        fprintf(stderr, "bench_runtime: %s\n", error.c_str());
        rc = 1;
    } else if (argc > 1 && std::strcmp(argv[1], "--figures") == 0) {
        rc = Figures();
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    g_engine.reset();
    standin::RemoveHostServices();
    benchmark::Shutdown();
    return rc;
}
