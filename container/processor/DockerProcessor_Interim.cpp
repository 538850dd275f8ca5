// Interim: the Kubernetes info handler ignores its messages until its real
// handler lands (it replaces this weak definition; delete this file then).
#include "container/messages/K8sInfoUpdateProtocolHandler.h"

__attribute__((weak)) void CK8sInfoUpdateProtocolHandler::handler(const std::string&) {}
