/*
 * Forwards each call to the wrapped standard-style lock: readers share it, writers hold it alone,
 * and tryLock returns without waiting.
 */
#include "host/HlxLock.h"

namespace hlx {

void CMutexUtil::lock() { m_mtx.lock(); }
void CMutexUtil::unlock() { m_mtx.unlock(); }
bool CMutexUtil::tryLock() { return m_mtx.try_lock(); }

void CReadWriteLockUtil::readLock() { m_rw.lock_shared(); }
void CReadWriteLockUtil::writeLock() { m_rw.lock(); }
void CReadWriteLockUtil::readUnlock() { m_rw.unlock_shared(); }
void CReadWriteLockUtil::writeUnlock() { m_rw.unlock(); }

}  // namespace hlx
