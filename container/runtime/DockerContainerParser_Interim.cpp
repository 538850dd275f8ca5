// Weak stand-in for the Kubernetes step of the inspection until its own
// source file defines it; a strong definition replaces it at link time. It
// takes the no-op path: no Kubernetes fields.
#include "container/runtime/DockerContainerParser.h"

__attribute__((weak)) void DockerContainerParser::AddK8sPlusInfo(DockerInfo&) {}
