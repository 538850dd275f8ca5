// The sender with the registry behind it: containers the registry adds are
// announced by the timer (pause containers never), the first message clears
// the arguments of the registered record, requests arriving on the bus
// announce the containers they select, and a container that leaves is
// announced and stopped with the registry's lock free.
#include <mutex>
#include <thread>

#include "tests/processor/ProcessorFixture.h"

namespace {

const char* const kMeta = "T_MSG_CONTAINER_META";
const char* const kStop = "T_MSG_CONTAINER_STOP";
const char* const kRequest = "INTERNAL_MSG_REQUEST_CONTAINER_INFO";

// Lists the container ids of the announcements in sending order, taking 64 characters after the
// key. A message without an id adds an empty string instead of being skipped, so it still breaks a
// comparison.
std::vector<std::string> AnnouncedIds(const standin::BusCapture& bus)
{
    std::vector<std::string> ids;
    const std::string key = "\"container_id\":\"";
    for (const standin::SentMessage& m : bus.OfType(kMeta)) {
        size_t p = m.body.find(key);
        ids.push_back(p == std::string::npos ? "" : m.body.substr(p + key.size(), 64));
    }
    return ids;
}

// The same extraction for a single body; it serves stop messages as well as announcements, as both
// carry the key.
std::string IdOf(const std::string& body)
{
    const std::string key = "\"container_id\":\"";
    size_t p = body.find(key);
    return p == std::string::npos ? "" : body.substr(p + key.size(), 64);
}

// Returns the text between the quotes after the key, whose length is the 8 added here:
// "args":"sleep,100000" gives sleep,100000. It stops at the next quote, so the arguments must not
// contain one. "?" marks a missing key, as "N/A" is a real value.
std::string ArgsOf(const std::string& body)
{
    size_t p = body.find("\"args\":\"");
    return p == std::string::npos ? "?" : body.substr(p + 8, body.find('"', p + 8) - p - 8);
}

// Two kernel containers, A and B, with the processor and sender in front of them. The sender is
// held by plain pointer and is not deleted here.
class MetaSenderRegistryTest : public ptest::ProcessorTest {
protected:
    void SetUp() override
    {
        ProcessorTest::SetUp();
        MakeProcessor(true).SetEnableProc(true);
        m_sender = &MakeSender();
        m_a.reset(new ptest::KernelContainer());
        // B in a network namespace of its own.
        m_b.reset(new ptest::KernelContainer("/docker/%s", ptest::KernelContainer::AllControllers(),
                                             CLONE_NEWNS | CLONE_NEWNET));
        ASSERT_TRUE(m_a->Ok() && m_b->Ok());
        // The request tests select a container by its network namespace number, which works only
        // when the two numbers differ.
        ASSERT_NE(m_a->Record().m_llNsNum, m_b->Record().m_llNsNum);
    }
    void TearDown() override
    {
        // The base class is torn down first, so the containers are released only after its
        // clean-up has run.
        ProcessorTest::TearDown();
        m_a.reset();
        m_b.reset();
    }

    CDockerMetaSender* m_sender = nullptr;
    std::unique_ptr<ptest::KernelContainer> m_a;
    std::unique_ptr<ptest::KernelContainer> m_b;
};

TEST_F(MetaSenderRegistryTest, TimerAnnouncesAddedContainersButNeverPauseOnes)
{
    standin::BusCapture bus;
    // The image is set before the record goes to the registry, which is what the sender later
    // consults.
    m_b->Record().m_strImage = "registry.local/k8s/pause:3.6";
    ASSERT_TRUE(Registry()->TryAddContainer(m_a->InitPid(), m_a->Record()));
    ASSERT_TRUE(Registry()->TryAddContainer(m_b->InitPid(), m_b->Record()));
    standin::FireTimersNow();
    EXPECT_EQ(AnnouncedIds(bus), std::vector<std::string>{m_a->Id()});
    EXPECT_EQ(m_sender->QueuedIds(), 0u) << "the pause container's id left the queue too";

    // Asked for explicitly, it stays unannounced.
    m_sender->handler("{\"container_nsnum\":0,\"container_id\":\"" + m_b->Id() + "\"}");
    // The count includes A's announcement from the timer run, so one means that the request for B
    // added nothing.
    EXPECT_EQ(bus.OfType(kMeta).size(), 1u);
}

// The timer run sends the first message and the request the second. The registered record is then
// read back, to show that the arguments were cleared in the registry and not merely left out of
// the second body.
TEST_F(MetaSenderRegistryTest, FirstMessageCarriesTheArgumentsLaterOnesDoNot)
{
    standin::BusCapture bus;
    m_a->Record().m_vecArgs = {"sleep", "100000"};
    ASSERT_TRUE(Registry()->TryAddContainer(m_a->InitPid(), m_a->Record()));
    standin::FireTimersNow();
    // A namespace number of 0 selects by container id instead.
    m_sender->handler("{\"container_nsnum\":0,\"container_id\":\"" + m_a->Id() + "\"}");
    std::vector<standin::SentMessage> sent = bus.OfType(kMeta);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ArgsOf(sent[0].body), "sleep,100000");
    EXPECT_EQ(ArgsOf(sent[1].body), "N/A");
    DockerInfo reg;
    ASSERT_TRUE(Registry()->GetDockerInfoByContainerID(m_a->Id(), reg));
    EXPECT_TRUE(reg.m_vecArgs.empty());
    // Apart from the arguments the two bodies are the same.
    std::string first = sent[0].body;
    // "sleep,100000" is 5 + 1 + 6 = 12 characters. With it swapped for "N/A", the first body must
    // equal the second exactly.
    first.replace(first.find("sleep,100000"), 12, "N/A");
    EXPECT_EQ(first, sent[1].body);
}

TEST_F(MetaSenderRegistryTest, RequestsOnTheBusAnnounceWhatTheySelect)
{
    ASSERT_TRUE(Registry()->TryAddContainer(m_a->InitPid(), m_a->Record()));
    ASSERT_TRUE(Registry()->TryAddContainer(m_b->InitPid(), m_b->Record()));
    standin::FireTimersNow();  // the first announcements, out of the way
    const std::string a = m_a->Id();
    const std::string b = m_b->Id();
    // The requests carry the namespace number as an unsigned 32-bit value, so the record's wider
    // number is cut to that before it is written.
    const std::string nsA = std::to_string(static_cast<uint32_t>(m_a->Record().m_llNsNum));
    const std::string nsB = std::to_string(static_cast<uint32_t>(m_b->Record().m_llNsNum));
    // Number 0 without an id selects every container, and with an id just that one. A non-zero
    // number decides alone, even if the id names another container. A quoted number, an unknown id
    // or an unknown number selects nothing.
    struct Case {
        std::string body;
        std::vector<std::string> ids;  // announced, in registry (id) order
    } cases[] = {
        {"{\"container_nsnum\":0}", a < b ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a}},
        {"{\"container_nsnum\":0,\"container_id\":\"" + b + "\"}", {b}},
        {"{\"container_nsnum\":" + nsA + "}", {a}},
        {"{\"container_nsnum\":" + nsB + ",\"container_id\":\"" + a + "\"}", {b}},  // the number wins
        {"{\"container_nsnum\":\"" + nsA + "\"}", {}},
        {"{\"container_nsnum\":0,\"container_id\":\"" + std::string(64, 'f') + "\"}", {}},
        {"{\"container_nsnum\":12345}", {}},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps earlier announcements out of the comparison.
        standin::BusCapture bus;
        // Delivery succeeds even for requests that select nothing: it reports that a handler was
        // there, not that it sent something.
        EXPECT_TRUE(standin::DeliverToHandlers(kRequest, c.body)) << c.body;
        EXPECT_EQ(AnnouncedIds(bus), c.ids) << c.body;
    }
}

// A bus peer may answer a message by calling back into the registry from
// another thread: every way a container leaves sends its announcement and
// its stop with the registry's lock free. The observer asks for the lock
// from a thread of its own while the message is being sent.
TEST_F(MetaSenderRegistryTest, ContainersLeaveWithTheRegistryUnlocked)
{
    m_sender->UnInit();  // no timer: the first announcement is still owed
    struct Seen {
        std::string type;
        std::string id;
        bool registryFree;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    // The observer runs while the message is being sent, so what it finds is the state of the lock
    // at that moment. Other message types are passed over.
    const int observer = standin::AddBusObserver([&](const standin::SentMessage& m) {
        if (m.type != kMeta && m.type != kStop) {
            return;
        }
        bool free = false;
        // The attempt comes from a separate thread because a lock that its owner may take again
        // would look free to the sending thread. The same thread unlocks what it locked, and the
        // join makes the result ready before it is read.
        std::thread probe([&] {
            free = Registry()->m_lock.tryLock();
            if (free) {
                Registry()->m_lock.unlock();
            }
        });
        probe.join();
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back({m.type, IdOf(m.body), free});
    });

    // The ways out of the registry differ in their entry call, but each must give the same two
    // messages and leave the same zombie record.
    enum Way { kExitPass, kLookup, kSweep, kTakeover, kEnded };
    struct Case {
        const char* what;
        Way way;
    } cases[] = {
        {"the exit pass", kExitPass},
        {"a lookup of its gone init", kLookup},
        {"the sweep after lost exits", kSweep},
        {"its init pid taken by another container", kTakeover},
        {"inspected after it had ended", kEnded},
    };
    for (const Case& k : cases) {
        // A new container for each way gives each case an id of its own, by which its messages are
        // picked out later.
        ptest::KernelContainer c;
        ASSERT_TRUE(c.Ok()) << k.what;
        const uint32_t init = c.InitPid();
        DockerInfo record = c.Record();
        // A container that ended before it was inspected must not be known to the registry
        // beforehand, so it is not added here.
        if (k.way != kEnded) {
            ASSERT_TRUE(Registry()->TryAddContainer(init, record)) << k.what;
        }
        // For the takeover the init process stays alive, because the other container is registered
        // under the same running pid.
        if (k.way != kTakeover) {
            c.KillInit();
        }
        DockerInfo other = c.Record();
        other.m_strId = CgroupDir::NewId();
        DockerInfo out;
        switch (k.way) {
        case kExitPass:
            EXPECT_TRUE(Registry()->TryDelProc(init)) << k.what;
            break;
        case kLookup:
            // The lookup fails, and in failing it retires the container whose init is gone; that
            // side effect is what this case is after.
            EXPECT_FALSE(Registry()->GetDockerInfoByPid(init, out, false, "", "")) << k.what;
            break;
        case kSweep:
            // The result counts the containers removed. Exactly one is expected, so earlier cases
            // must not leave a dead one registered.
            EXPECT_EQ(Registry()->DelExitedProcs(), 1u) << k.what;
            break;
        case kTakeover:
            EXPECT_TRUE(Registry()->TryAddContainer(init, other)) << k.what;
            break;
        case kEnded:
            record.m_bEnded = true;
            EXPECT_TRUE(Registry()->TryAddEndedContainer(record)) << k.what;
            break;
        }
        DockerInfo zombie;
        // Whichever way it left, the container must still be found by its id among the zombies.
        EXPECT_TRUE(Registry()->GetZombieDockerInfoByContainerID(c.Id(), zombie)) << k.what;
        std::vector<Seen> mine;
        {
            std::lock_guard<std::mutex> lk(mu);
            for (const Seen& s : seen) {
                if (s.id == c.Id()) {
                    mine.push_back(s);
                }
            }
        }
        // Two messages and no more: the announcement that was still owed, then the stop. A
        // receiver thus learns of the container before being told that it has gone.
        ASSERT_EQ(mine.size(), 2u) << k.what;
        EXPECT_EQ(mine[0].type, kMeta) << k.what;
        EXPECT_EQ(mine[1].type, kStop) << k.what;
        EXPECT_TRUE(mine[0].registryFree && mine[1].registryFree) << k.what;
        if (k.way == kTakeover) {
            // The container that took over is still registered under this init pid, so it is
            // dropped before the next case begins.
            Registry()->ClearCache();
        }
    }
    // The observer refers to the mutex and the list by reference, so it has to be removed before
    // they go out of scope.
    standin::RemoveBusObserver(observer);
}

}  // namespace
