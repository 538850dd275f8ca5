/*
 * Carries messages inside the process instead of over a real bus. Both send methods build a
 * SentMessage and pass it to Send, which appends it to the live captures, calls the observers and
 * then the handlers of that type. The shared BusState holds the lists and three switches:
 * installed and absent decide whether the bus can be found, refuse whether it accepts a message.
 * Captures are guarded by the bus mutex, while observers and handlers go through CallbackRegistry
 * and run without it.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "host/MsgTransmit.h"
#include "host/standin/Standin.h"
#include "host/standin/StandinPri.h"

namespace {

struct BusState {
    std::mutex mtx;  // captures and observers
    std::vector<standin::BusCapture*> captures;
    std::map<int, standin::BusObserver*> observers;  // owned
    int nextObserver = 1;
    standin::detail::CallbackRegistry<standin::BusObserver> observerCalls;
    standin::detail::CallbackRegistry<IProtocolHandler> handlers;
    // Kept apart from absent, so installing or removing the bus leaves a setting made with
    // SetBusAbsent as it was.
    std::atomic<bool> installed{false};
    std::atomic<bool> absent{false};
    std::atomic<bool> refuse{false};
};

BusState& Bus()
{
    static BusState* s = new BusState();
    return *s;
}

int Deliver(const std::string& type, const std::string& body)
{
    // Only an exact match of the type counts. The result is the number of handlers called, 0 when
    // there is none.
    return Bus().handlers.ForEach(type, false, [&](IProtocolHandler* h) { h->handler(body); });
}

// The stand-in bus: every sent message is recorded, shown to observers and
// handed to the handlers registered for its type, all on the sender's thread.
class CStandinBus : public IMsgTransmit {
public:
    bool RegisterHandler(const std::string& type, IProtocolHandler* h) override
    {
        // False for a null handler or a pair of type and handler already present. One handler may
        // be registered under several types.
        return Bus().handlers.Add(type, h);
    }

    void UnRegisterHandler(const std::string& type, IProtocolHandler* h) override
    {
        // Waits for a running call only when h has no other type left. While it is still
        // registered elsewhere, h must stay alive.
        Bus().handlers.Remove(type, h);
    }

    bool SendMsg(const std::string& type, const std::string& body, const std::string& target,
                 int /*priority*/, int /*flag*/) override
    {
        return Send(standin::SentMessage{std::string(), type, body, target});
    }

    bool SendMsgTo(const std::string& source, const std::string& type, const std::string& body,
                   const std::string& target, int /*priority*/, int /*flag*/) override
    {
        return Send(standin::SentMessage{source, type, body, target});
    }

private:
    static bool Send(const standin::SentMessage& m)
    {
        BusState& s = Bus();
        // Checked before anything is recorded, so a refused message reaches no capture, observer
        // or handler.
        if (s.refuse.load()) {
            return false;
        }
        {
            // Held during Append so that a capture cannot be destroyed under it, as its destructor
            // takes the same mutex first. The order is bus mutex, then capture mutex. The block
            // ends before the observers run, which lets them send messages themselves.
            std::lock_guard<std::mutex> lk(s.mtx);
            for (standin::BusCapture* c : s.captures) {
                c->Append(m);
            }
        }
        s.observerCalls.ForEach(std::string(), true, [&](standin::BusObserver* o) { (*o)(m); });
        // The count is dropped: a message that no handler wants still counts as sent.
        Deliver(m.type, m.body);
        return true;
    }
};

CStandinBus& TheBus()
{
    static CStandinBus* b = new CStandinBus();
    return *b;
}

}  // namespace

IMsgTransmit* GetMsgTransmitInstance()
{
    BusState& s = Bus();
    return (s.installed.load() && !s.absent.load()) ? &TheBus() : nullptr;
}

namespace standin {

struct BusCapture::Impl {
    mutable std::mutex mtx;
    std::vector<SentMessage> messages;
};

BusCapture::BusCapture() : m_p(new Impl())
{
    BusState& s = Bus();
    std::lock_guard<std::mutex> lk(s.mtx);
    // Comes after m_p is set, because another thread may call Append as soon as the lock is
    // released.
    s.captures.push_back(this);
}

BusCapture::~BusCapture()
{
    {
        // Leaves the list before m_p is deleted, so no sender can reach the freed messages.
        BusState& s = Bus();
        std::lock_guard<std::mutex> lk(s.mtx);
        for (auto it = s.captures.begin(); it != s.captures.end(); ++it) {
            if (*it == this) {
                s.captures.erase(it);
                break;
            }
        }
    }
    delete m_p;
}

void BusCapture::Append(const SentMessage& m)
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    m_p->messages.push_back(m);
}

std::vector<SentMessage> BusCapture::Messages() const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    return m_p->messages;
}

std::vector<SentMessage> BusCapture::OfType(const std::string& type) const
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    std::vector<SentMessage> out;
    for (const SentMessage& m : m_p->messages) {
        if (m.type == type) {
            out.push_back(m);
        }
    }
    return out;
}

void BusCapture::Clear()
{
    std::lock_guard<std::mutex> lk(m_p->mtx);
    m_p->messages.clear();
}

int AddBusObserver(BusObserver obs)
{
    BusState& s = Bus();
    // The heap copy gives the observer a fixed address, which the registry uses as its identity.
    // The same function added twice therefore gets two ids and is called twice.
    BusObserver* p = new BusObserver(std::move(obs));
    int id = 0;
    {
        std::lock_guard<std::mutex> lk(s.mtx);
        id = s.nextObserver++;
        s.observers[id] = p;
    }
    s.observerCalls.Add(std::string(), p);
    return id;
}

void RemoveBusObserver(int id)
{
    BusState& s = Bus();
    BusObserver* p = nullptr;
    {
        // Whoever takes the entry out of the map owns p, so two removals of one id cannot both
        // delete it. The lock is dropped before the wait below, since a running observer may be
        // sending and need this mutex to finish.
        std::lock_guard<std::mutex> lk(s.mtx);
        auto it = s.observers.find(id);
        if (it == s.observers.end()) {
            return;
        }
        p = it->second;
        s.observers.erase(it);
    }
    s.observerCalls.Remove(std::string(), p);  // waits for a call in progress
    delete p;
}

bool DeliverToHandlers(const std::string& type, const std::string& body)
{
    // Goes straight to the handlers: captures and observers see nothing, and the refuse switch
    // does not apply.
    return Deliver(type, body) > 0;
}

size_t HandlerCount(const std::string& type)
{
    return Bus().handlers.Size(type, false);
}

void SetBusAbsent(bool absent)
{
    Bus().absent.store(absent);
}

void SetBusRefuse(bool refuse)
{
    Bus().refuse.store(refuse);
}

namespace detail {
void InstallBus()
{
    Bus().installed.store(true);
}
void RemoveBus()
{
    Bus().installed.store(false);
}
}  // namespace detail

}  // namespace standin
