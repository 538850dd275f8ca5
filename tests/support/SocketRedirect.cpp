/*
 * Swaps the static socket strings of DockerContainerParser for the life of one object. The
 * constructor only saves the current values; IntoDir() and EngineOnly() overwrite them, and the
 * destructor writes the saved ones back. As the strings are shared by the whole process, nested
 * redirects must end in reverse order.
 */
#include "support/SocketRedirect.h"

#include "container/runtime/DockerContainerParser.h"

namespace fixture {

namespace {

using P = DockerContainerParser;

// The same order everywhere: saved, set and put back.
std::vector<std::string*> Sockets()
{
    // Pointers, so the destructor writes to the real strings; a socket set below but absent here
    // would stay redirected.
    return {&P::dockerAPISocket,          &P::tarnAPISocket,     &P::criAPIDockerSocket,
            &P::m_strCriTarnSocket,       &P::m_strCriContainerdSocket, &P::m_strCriCriOSocket,
            &P::m_strCriK3sSocket};
}

}  // namespace

SocketRedirect::SocketRedirect()
{
    for (std::string* s : Sockets()) {
        m_saved.push_back(*s);
    }
}

SocketRedirect::~SocketRedirect()
{
    std::vector<std::string*> sockets = Sockets();
    for (size_t i = 0; i < sockets.size(); ++i) {
        *sockets[i] = m_saved[i];
    }
}

void SocketRedirect::IntoDir(const std::string& dir)
{
    P::dockerAPISocket = dir + "/docker.sock";
    P::tarnAPISocket = dir + "/tarnd.sock";
    P::criAPIDockerSocket = "unix://" + dir + "/dockershim.sock";
    P::m_strCriTarnSocket = dir + "/tarncri.sock";
    P::m_strCriContainerdSocket = dir + "/containerd.sock";
    P::m_strCriCriOSocket = dir + "/crio.sock";
    P::m_strCriK3sSocket = dir + "/k3s-containerd.sock";
}

void SocketRedirect::EngineOnly(const std::string& engine, const std::string& none)
{
    P::dockerAPISocket = engine;
    P::tarnAPISocket = none;
    P::criAPIDockerSocket = "unix://" + none;
    P::m_strCriTarnSocket = none;
    P::m_strCriContainerdSocket = none;
    P::m_strCriCriOSocket = none;
    P::m_strCriK3sSocket = none;
}

}  // namespace fixture
