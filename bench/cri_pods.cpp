// The CRI side of bench/container_scenarios.sh: a private containerd with its
// CRI plugin (the test fixture's), driven from a shell. Prints "SOCKET <path>"
// once it answers; then, for every "run" line read from stdin, runs one pod
// with one container whose first process lives about 0.3 s and prints
// "ID <container id>" (or "ERROR <text>"). At the end of stdin it removes
// the pods and stops the daemon.
//
//   coproc CRI { bench_cri_pods; }
#include <cstdio>
#include <iostream>
#include <string>

#include "host/standin/Standin.h"
#include "support/Containerd.h"

int main()
{
    standin::InstallHostServices();
    fixture::Containerd containerd;
    std::string error;
    if (!containerd.Start(error)) {
        std::printf("ERROR %s\n", error.c_str());
        return 1;
    }
    std::printf("SOCKET %s\n", containerd.Socket().c_str());
    std::fflush(stdout);
    std::string line;
    int n = 0;
    while (std::getline(std::cin, line)) {
        if (line != "run") {
            continue;
        }
        fixture::CriPodSpec ps;
        ps.name = "scen-" + std::to_string(++n);
        fixture::CriPod pod;
        fixture::CriContainerSpec cs;
        cs.command = {"/bin/sh", "-c", "echo hi; sleep 0.3"};
        std::string id;
        if (containerd.RunPod(ps, pod, error) && containerd.RunContainer(pod, cs, id, error)) {
            std::printf("ID %s\n", id.c_str());
        } else {
            std::printf("ERROR %s\n", error.c_str());
        }
        std::fflush(stdout);
    }
    containerd.Stop();
    standin::RemoveHostServices();
    return 0;
}
