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
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    g_engine.reset();
    standin::RemoveHostServices();
    benchmark::Shutdown();
    return rc;
}
