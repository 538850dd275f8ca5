#pragma once
// Shared pieces of the stand-in; not part of any interface.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace standin {
namespace detail {

// Callback objects registered by the library (monitor points, exception-info
// sources, bus handlers). Callbacks run without the registry lock so that a
// callee may take its own locks in any order; Remove waits until no other
// thread is inside a callback of the removed object, so the caller may destroy
// it right after. Removing from inside its own callback does not wait for itself.
template <class T>
class CallbackRegistry {
public:
    bool Add(const std::string& key, T* p)
    {
        if (p == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> lk(m_mtx);
        for (const Entry& e : m_entries) {
            if (e.key == key && e.p == p) {
                return false;
            }
        }
        m_entries.push_back(Entry{key, p});
        return true;
    }

    void Remove(const std::string& key, T* p)
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& e) { return e.key == key && e.p == p; }),
                        m_entries.end());
        bool stillUsed = false;
        for (const Entry& e : m_entries) {
            stillUsed = stillUsed || e.p == p;
        }
        if (stillUsed) {
            return;  // the object stays registered under another key
        }
        const int own = OwnCalls(p);
        m_cv.wait(lk, [&] { return InFlight(p) <= own; });
    }

    // Calls fn for every object registered under key (every object when all).
    // Returns the number of objects called.
    int ForEach(const std::string& key, bool all, const std::function<void(T*)>& fn)
    {
        std::vector<T*> targets;
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            for (const Entry& e : m_entries) {
                if (all || e.key == key) {
                    targets.push_back(e.p);
                }
            }
        }
        int called = 0;
        for (T* p : targets) {
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                bool registered = false;
                for (const Entry& e : m_entries) {
                    registered = registered || ((all || e.key == key) && e.p == p);
                }
                if (!registered) {
                    continue;
                }
                m_inflight.push_back(p);
            }
            CallStack().push_back(p);
            fn(p);
            CallStack().pop_back();
            {
                std::lock_guard<std::mutex> lk(m_mtx);
                m_inflight.erase(std::find(m_inflight.begin(), m_inflight.end(), p));
            }
            m_cv.notify_all();
            ++called;
        }
        return called;
    }

    size_t Size(const std::string& key, bool all)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        size_t n = 0;
        for (const Entry& e : m_entries) {
            n += (all || e.key == key) ? 1 : 0;
        }
        return n;
    }

private:
    struct Entry {
        std::string key;
        T* p;
    };

    static std::vector<const void*>& CallStack()
    {
        thread_local std::vector<const void*> stack;
        return stack;
    }
    static int OwnCalls(const void* p)
    {
        const std::vector<const void*>& s = CallStack();
        return static_cast<int>(std::count(s.begin(), s.end(), p));
    }
    int InFlight(const void* p) const
    {
        return static_cast<int>(std::count(m_inflight.begin(), m_inflight.end(), p));
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<Entry> m_entries;
    std::vector<const void*> m_inflight;
};

// CToolUtil::msleep's wait: on a CThreadUtil thread interruptSleep ends it.
void SleepOnThisThread(uint64_t ms);

// Lifecycle hooks of the pieces InstallHostServices puts together.
void StopTimerThread();
void InstallBus();
void RemoveBus();
void InstallHttpClient();
void RemoveHttpClient();
void ProcessUtilInstalled(bool installed);

}  // namespace detail
}  // namespace standin
