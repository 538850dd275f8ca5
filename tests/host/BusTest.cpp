#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/MsgTransmit.h"
#include "host/standin/Standin.h"
#include "support/ChildProcess.h"
#include "support/ThreadState.h"

namespace {

// Keeps the bodies it is given, in order of arrival. Bodies returns a copy made under the lock, so
// the caller can compare it without holding the mutex.
class RecordingHandler : public IProtocolHandler {
public:
    void handler(const std::string& body) override
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_bodies.push_back(body);
    }
    std::vector<std::string> Bodies()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_bodies;
    }

private:
    std::mutex m_mtx;
    std::vector<std::string> m_bodies;
};

TEST(HostBus, SentMessagesReachHandlersCapturesAndObservers)
{
    IMsgTransmit* bus = GetMsgTransmitInstance();
    ASSERT_NE(bus, nullptr);
    RecordingHandler meta;
    RecordingHandler other;
    ASSERT_TRUE(bus->RegisterHandler("T_MSG_CONTAINER_META", &meta));
    EXPECT_FALSE(bus->RegisterHandler("T_MSG_CONTAINER_META", &meta));  // once per type
    EXPECT_FALSE(bus->RegisterHandler("T_MSG_CONTAINER_META", nullptr));
    ASSERT_TRUE(bus->RegisterHandler("T_MSG_CONTAINER_STOP", &other));

    std::vector<standin::SentMessage> observed;
    std::mutex obsMtx;
    // The observer refers to observed and obsMtx by reference and must be removed before they go
    // out of scope; the returned id is what RemoveBusObserver needs.
    int obs = standin::AddBusObserver([&](const standin::SentMessage& m) {
        std::lock_guard<std::mutex> lk(obsMtx);
        observed.push_back(m);
    });

    // Must exist before the sends it is meant to record.
    standin::BusCapture cap;
    EXPECT_TRUE(bus->SendMsg("T_MSG_CONTAINER_META", "{\"a\":1}", "", 2, 0));
    // SendMsgTo names a source and a target, while plain SendMsg leaves the source empty. No
    // handler is registered for this type here, yet the send succeeds: success does not depend on
    // a receiver.
    EXPECT_TRUE(bus->SendMsgTo("src", "T_MSG_RUNC_HEARTS", "{\"b\":2}", "dst", 2, 0));

    std::vector<standin::SentMessage> msgs = cap.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, "T_MSG_CONTAINER_META");
    EXPECT_EQ(msgs[0].body, "{\"a\":1}");
    EXPECT_EQ(msgs[0].source, "");
    EXPECT_EQ(msgs[1].source, "src");
    EXPECT_EQ(msgs[1].target, "dst");
    EXPECT_EQ(cap.OfType("T_MSG_RUNC_HEARTS").size(), 1u);
    EXPECT_EQ(meta.Bodies(), std::vector<std::string>{"{\"a\":1}"});
    EXPECT_TRUE(other.Bodies().empty());  // a handler sees only its own type
    {
        std::lock_guard<std::mutex> lk(obsMtx);
        ASSERT_EQ(observed.size(), 2u);
        EXPECT_EQ(observed[1].type, "T_MSG_RUNC_HEARTS");
    }

    // Incoming messages from the agent's side.
    EXPECT_TRUE(standin::DeliverToHandlers("T_MSG_CONTAINER_STOP", "stop"));
    // The result tells whether a handler took the message; nothing is registered for this type.
    EXPECT_FALSE(standin::DeliverToHandlers("T_MSG_NEW_BRUME_INFO", "nobody"));
    EXPECT_EQ(other.Bodies(), std::vector<std::string>{"stop"});
    EXPECT_EQ(cap.Messages().size(), 2u);  // delivering is not sending

    // From here on neither the observer nor the handlers may see anything. The next send still
    // returns true, but the recorded counts must stay where they were.
    standin::RemoveBusObserver(obs);
    bus->UnRegisterHandler("T_MSG_CONTAINER_META", &meta);
    bus->UnRegisterHandler("T_MSG_CONTAINER_STOP", &other);
    EXPECT_TRUE(bus->SendMsg("T_MSG_CONTAINER_META", "late", "", 2, 0));
    EXPECT_EQ(meta.Bodies().size(), 1u);
    EXPECT_EQ(standin::HandlerCount("T_MSG_CONTAINER_META"), 0u);
    {
        std::lock_guard<std::mutex> lk(obsMtx);
        EXPECT_EQ(observed.size(), 2u);
    }
    cap.Clear();
    EXPECT_TRUE(cap.Messages().empty());
}

TEST(HostBus, AbsentAndRefusingBus)
{
    standin::BusCapture cap;
    // While the bus is absent the getter returns null, so callers have to check it. The switch is
    // cleared right away because it affects the whole process.
    standin::SetBusAbsent(true);
    EXPECT_EQ(GetMsgTransmitInstance(), nullptr);
    standin::SetBusAbsent(false);
    IMsgTransmit* bus = GetMsgTransmitInstance();
    ASSERT_NE(bus, nullptr);
    // A refusing bus differs from an absent one: the instance is there, but SendMsg returns false
    // and the capture gets no record of the message.
    standin::SetBusRefuse(true);
    EXPECT_FALSE(bus->SendMsg("T_MSG_CONTAINER_STOP", "x", "", 2, 0));
    standin::SetBusRefuse(false);
    EXPECT_TRUE(cap.Messages().empty());
}

// Holds a delivery open so that a test can unregister the handler in the middle of it. It
// announces its entry, spins until m_release is set, then stays until it has seen the
// unregistering thread asleep or already back. The two result flags tell which of these happened.
class BlockingHandler : public IProtocolHandler {
public:
    void handler(const std::string&) override
    {
        {
            // The inner block drops the lock before the notify and the long wait that follows, so
            // WaitEntered can take it and return.
            std::lock_guard<std::mutex> lk(m_mtx);
            m_entered = true;
        }
        m_cv.notify_all();
        while (!m_release.load()) {
            std::this_thread::yield();
        }
        // Stay inside until the unregistering thread has taken the handler off
        // and sleeps waiting for this call, or has come back early: a return
        // that does not wait is then seen however slow the machine.
        m_sawWait = ChildProcess::WaitFor([this] {
            // The order of the tests matters: a handler count of 0 shows that UnRegisterHandler
            // has already taken this handler off, so a sleep seen after that is its wait for the
            // running call and not an earlier pause. The whole wait gives up after 30000 ms and
            // then leaves m_sawWait false.
            return m_unregistered.load() ||
                   (standin::HandlerCount("INTERNAL_MSG_REQUEST_CONTAINER_INFO") == 0 &&
                    fixture::ThreadAsleep(m_unregisterer.load()));
        }, 30000);
        // Read as the last step inside the call. True would mean that UnRegisterHandler returned
        // while the handler was still running.
        m_leftAfterUnregister = m_unregistered.load();
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        return m_cv.wait_for(lk, std::chrono::seconds(30), [this] { return m_entered; });
    }
    // These are atomics because the test thread and the delivering thread both use them without
    // taking m_mtx.
    std::atomic<bool> m_release{false};
    std::atomic<pid_t> m_unregisterer{0};
    std::atomic<bool> m_unregistered{false};
    std::atomic<bool> m_sawWait{false};
    std::atomic<bool> m_leftAfterUnregister{false};

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    // Guarded by m_mtx; it also covers the case where the handler is entered before WaitEntered
    // starts to wait.
    bool m_entered = false;
};

TEST(HostBus, UnregisterWaitsForADeliveryInProgress)
{
    IMsgTransmit* bus = GetMsgTransmitInstance();
    ASSERT_NE(bus, nullptr);
    BlockingHandler h;
    ASSERT_TRUE(bus->RegisterHandler("INTERNAL_MSG_REQUEST_CONTAINER_INFO", &h));
    // Delivery needs its own thread, since the handler does not return until this thread has moved
    // on to unregistering.
    std::thread agent([] { standin::DeliverToHandlers("INTERNAL_MSG_REQUEST_CONTAINER_INFO", "{}"); });
    ASSERT_TRUE(h.WaitEntered());
    // The thread id has to be stored before m_release is set, because the handler looks it up as
    // soon as it stops spinning.
    h.m_unregisterer = fixture::CurrentTid();
    h.m_release = true;
    bus->UnRegisterHandler("INTERNAL_MSG_REQUEST_CONTAINER_INFO", &h);
    // Set only after the call has returned, which is what lets the handler tell an early return
    // from a waiting one.
    h.m_unregistered = true;
    agent.join();
    // The handler finished before UnRegisterHandler returned, so h may be destroyed right after.
    EXPECT_TRUE(h.m_sawWait.load());
    EXPECT_FALSE(h.m_leftAfterUnregister.load());
}

}  // namespace
