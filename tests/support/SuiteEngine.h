#pragma once
// One real engine (Dockerd, Podman) for a whole test suite, with busybox
// imported: started from the suite's SetUpTestSuite, removed with its
// containers from its TearDownTestSuite. Each test's SetUp skips where the
// engine is not installed and fails where it did not start:
//   if (!Dockerd::Installed()) GTEST_SKIP() << Dockerd::SkipReason();
//   ASSERT_FALSE(s_engine.Failed()) << s_engine.Error();
#include <memory>
#include <string>

namespace fixture {

template <class Engine>
class SuiteEngine {
public:
    // A private engine named for owner; busybox imported as image.
    void Start(const std::string& owner, const std::string& image)
    {
        m_failed = false;
        m_error.clear();
        if (!Engine::Installed()) {
            return;
        }
        m_engine.reset(new Engine(owner));
        if (!m_engine->Start(m_error) || !m_engine->ImportBusybox(image, m_error)) {
            m_failed = true;
        }
    }
    void Stop() { m_engine.reset(); }

    bool Failed() const { return m_failed; }
    const std::string& Error() const { return m_error; }
    Engine* operator->() const { return m_engine.get(); }
    Engine& operator*() const { return *m_engine; }

private:
    std::unique_ptr<Engine> m_engine;
    bool m_failed = false;
    std::string m_error;
};

}  // namespace fixture
