/*
 * Starts one pod with one container on the first call and hands the same pair to later callers.
 * The outcome of that first attempt, good or bad, stays in file-level state, so a failed start is
 * not tried again and later calls return null with the saved reason. The caller borrows the result
 * and must not delete it.
 */
#include "CriTestEnv.h"

#include <gtest/gtest.h>

#include <memory>

namespace critest {

namespace {

// Plain data: it outlives the shared containerd harmlessly.
std::unique_ptr<SharedPod> g_pod;
std::string g_podError;
bool g_podTried = false;

}  // namespace

const SharedPod* SharedWebPod(std::string& why)
{
    fixture::Containerd* c = SharedContainerd(why);
    if (c == nullptr) {
        return nullptr;
    }
    if (!g_podTried) {
        g_podTried = true;
        auto p = std::make_unique<SharedPod>();
        fixture::CriPodSpec ps;
        ps.name = "web";
        ps.ns = "shop";
        ps.labels["app"] = "web";
        ps.annotations["example.com/owner"] = "team-a";
        p->hostMount = MakeTempDir("vol");
        fixture::CriContainerSpec cs;
        cs.name = "app";
        cs.command = {"/bin/sleep", "3600"};
        cs.envs = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"}, {"QPX_CONTAINER_TYPE", "batch"}};
        cs.addCapabilities = {"NET_ADMIN"};
        cs.mounts = {{p->hostMount, "/data"}};
        cs.workingDir = "/tmp";
        cs.labels["app"] = "web";
        if (!c->RunPod(ps, p->pod, g_podError) ||
            !c->RunContainer(p->pod, cs, p->containerId, g_podError)) {
            p.reset();
        } else {
            // A pid of 0 means no process, so a pod without both pids counts as a failed start and
            // g_pod stays null.
            p->containerPid = c->PidOf(p->containerId);
            p->pausePid = c->PidOf(p->pod.id);
            if (p->containerPid == 0 || p->pausePid == 0) {
                g_podError = "no pids for the pod's processes";
                p.reset();
            }
        }
        g_pod = std::move(p);
    }
    why = g_podError;
    return g_pod.get();
}

}  // namespace critest
