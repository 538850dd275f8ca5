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
//   bench_runtime --figures    FIGURE lines for scripts/bench.sh: the
//                              inspection beside an in-process peer making the
//                              same request over the same socket (libcurl, a
//                              new connection per request as ours, the answer
//                              parsed with rapidjson), and both beside
//                              Debian's docker client asked the same
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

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

// The in-process peer: GET /containers/<id>/json over the engine's socket
// through libcurl, the whole answer kept and parsed with rapidjson, the
// container's pid read from it. With warm set the easy handle (and so its
// connection) is kept between requests; otherwise each request opens its own,
// as the library's HTTP client does.
class CurlPeer {
public:
    explicit CurlPeer(bool warm) : m_bWarm(warm) {}
    ~CurlPeer()
    {
        if (m_pCurl != nullptr) {
            curl_easy_cleanup(m_pCurl);
        }
    }
    CurlPeer(const CurlPeer&) = delete;
    CurlPeer& operator=(const CurlPeer&) = delete;

    // The container's State.Pid, 0 on any failure.
    uint32_t Inspect(const std::string& id)
    {
        if (m_pCurl == nullptr) {
            m_pCurl = curl_easy_init();
            if (m_pCurl == nullptr) {
                return 0;
            }
        }
        m_strBody.clear();
        const std::string url = "http://engine/containers/" + id + "/json";
        curl_easy_setopt(m_pCurl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_pCurl, CURLOPT_UNIX_SOCKET_PATH, g_engine->Socket().c_str());
        curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, OnData);
        curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &m_strBody);
        long code = 0;
        const bool ok = curl_easy_perform(m_pCurl) == CURLE_OK &&
                        curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
        if (!m_bWarm) {
            curl_easy_cleanup(m_pCurl);
            m_pCurl = nullptr;
        }
        if (!ok) {
            return 0;
        }
        rapidjson::Document doc;
        doc.Parse(m_strBody.data(), m_strBody.size());
        if (doc.HasParseError() || !doc.IsObject()) {
            return 0;
        }
        auto state = doc.FindMember("State");
        if (state == doc.MemberEnd() || !state->value.IsObject()) {
            return 0;
        }
        auto pid = state->value.FindMember("Pid");
        return pid != state->value.MemberEnd() && pid->value.IsUint() ? pid->value.GetUint() : 0;
    }
    size_t BodyBytes() const { return m_strBody.size(); }

private:
    static size_t OnData(char* data, size_t size, size_t nmemb, void* user)
    {
        static_cast<std::string*>(user)->append(data, size * nmemb);
        return size * nmemb;
    }
    bool m_bWarm;
    CURL* m_pCurl = nullptr;
    std::string m_strBody;
};

// Wall and thread-CPU microseconds of n inspections through the peer, the
// containers in turn; false when one did not answer the container's pid.
bool MeasurePeer(CurlPeer& peer, size_t n, std::vector<double>& wall, std::vector<double>& cpu)
{
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i % g_ids.size();
        const double w0 = bench::Monotonic();
        const double c0 = bench::ThreadCpu();
        if (peer.Inspect(g_ids[k]) != g_pids[k]) {
            fprintf(stderr, "peer inspection of %s failed\n", g_ids[k].c_str());
            return false;
        }
        if (i >= g_ids.size()) {  // the first round warms up
            cpu.push_back((bench::ThreadCpu() - c0) * 1e6);
            wall.push_back((bench::Monotonic() - w0) * 1e6);
        }
    }
    return true;
}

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
    // The in-process peers: the same request, the same socket, the same answer.
    std::vector<double> coldWall, coldCpu, warmWall, warmCpu;
    size_t bodyBytes = 0;
    {
        CurlPeer cold(false), warm(true);
        if (!MeasurePeer(cold, 4 * g_ids.size(), coldWall, coldCpu) ||
            !MeasurePeer(warm, 4 * g_ids.size(), warmWall, warmCpu)) {
            return 1;
        }
        bodyBytes = warm.BodyBytes();
    }
    const std::string peerNote =
        "one container of a real dockerd, " + std::to_string(3 * g_ids.size()) + " inspections in turn, median; "
        "ours CreateDockerInfoByID: GET /containers/<id>/json (" + std::to_string(bodyBytes) +
        " bytes) over a new connection per request through the host's libcurl client, the document parsed, "
        "then what only ours does: the image map, /proc and namespace reads, identity checks; "
        "curl_cold: the same GET through libcurl in this process, a new connection per request too, the "
        "answer parsed with rapidjson and State.Pid read; wall includes the engine's answer, CPU is the asking "
        "thread's";
    bench::Figure("runtime/inspect_wall_vs_peer", bench::Median(wall), "curl_cold", bench::Median(coldWall), "us",
                  "lower", peerNote);
    bench::Figure("runtime/inspect_cpu_vs_peer", bench::Median(cpu), "curl_cold", bench::Median(coldCpu),
                  "us_cpu", "lower", peerNote);
    const std::string warmNote =
        "as above, but the peer keeps its connection between requests (curl_warm) while ours opens one per "
        "request: the ratio is not like with like, it shows what a kept connection would save";
    bench::Figure("runtime/inspect_wall_vs_warm_peer", bench::Median(wall), "curl_warm", bench::Median(warmWall),
                  "us", "lower", warmNote);
    bench::Figure("runtime/inspect_cpu_vs_warm_peer", bench::Median(cpu), "curl_warm", bench::Median(warmCpu),
                  "us_cpu", "lower", warmNote);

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
