#pragma once
#include <cstdint>

#include "host/HlxLock.h"
#include "host/Singleton.h"

namespace hlx {

// The agent's tick clock: a millisecond value the agent refreshes. Readers take
// the read lock. GetOsClock is the OS monotonic clock in milliseconds.
class CGetTickClock {
public:
    CGetTickClock();

    uint64_t GetTickCount();
    void SetTickCount(uint64_t ms);
    static uint64_t GetOsClock();

    CReadWriteLockUtil m_lock;
    uint64_t m_ulTickCount;
};

// The tick value, 0 when the agent has not created the clock.
inline uint64_t ReadTickClock()
{
    CGetTickClock* p = CSingleton<CGetTickClock>::m_pInstance;
    return p != nullptr ? p->GetTickCount() : 0;
}

}  // namespace hlx
