#pragma once
// Every runtime socket the engine-side code connects to (engine APIs and CRI
// endpoints), pointed away from the host's for one test and put back when the
// redirect goes, however the test ends.
#include <string>
#include <vector>

namespace fixture {

class SocketRedirect {
public:
    SocketRedirect();
    ~SocketRedirect();
    SocketRedirect(const SocketRedirect&) = delete;
    SocketRedirect& operator=(const SocketRedirect&) = delete;

    // Each socket under its usual file name inside dir (docker.sock,
    // containerd.sock, ...), none of which exists yet.
    void IntoDir(const std::string& dir);
    // The engine API at engine, every other socket at none.
    void EngineOnly(const std::string& engine, const std::string& none);

private:
    std::vector<std::string> m_saved;
};

}  // namespace fixture
