/*
 * Wraps a recursive mutex and a shared mutex, with scope guards that lock in the constructor and
 * unlock in the destructor, so early returns and exceptions release too. Guards hold a reference,
 * not ownership, so the lock must outlive them. Neither locks nor guards can be copied.
 */
#pragma once
#include <mutex>
#include <shared_mutex>

namespace hlx {

// Recursive: the process cache re-enters its main lock on the same thread.
class CMutexUtil {
public:
    CMutexUtil() = default;
    CMutexUtil(const CMutexUtil&) = delete;
    CMutexUtil& operator=(const CMutexUtil&) = delete;

    void lock();
    void unlock();
    bool tryLock();

private:
    std::recursive_mutex m_mtx;
};

class CMutexLockUtil {
public:
    explicit CMutexLockUtil(CMutexUtil& m) : m_mtx(m) { m_mtx.lock(); }
    // The pointer is dereferenced before locking, so it must not be null.
    explicit CMutexLockUtil(CMutexUtil* m) : m_mtx(*m) { m_mtx.lock(); }
    ~CMutexLockUtil() { m_mtx.unlock(); }
    CMutexLockUtil(const CMutexLockUtil&) = delete;
    CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

private:
    CMutexUtil& m_mtx;
};

class CReadWriteLockUtil {
public:
    CReadWriteLockUtil() = default;
    CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
    CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

    void readLock();
    void writeLock();
    void readUnlock();
    void writeUnlock();

private:
    // Not recursive, unlike CMutexUtil: a thread holding it in either mode must not lock it again,
    // so a reader cannot upgrade to writer in place.
    std::shared_mutex m_rw;
};

class CReadLockUtil {
public:
    explicit CReadLockUtil(CReadWriteLockUtil& l) : m_lock(l) { m_lock.readLock(); }
    ~CReadLockUtil() { m_lock.readUnlock(); }
    CReadLockUtil(const CReadLockUtil&) = delete;
    CReadLockUtil& operator=(const CReadLockUtil&) = delete;

private:
    CReadWriteLockUtil& m_lock;
};

class CWriteLockUtil {
public:
    explicit CWriteLockUtil(CReadWriteLockUtil& l) : m_lock(l) { m_lock.writeLock(); }
    ~CWriteLockUtil() { m_lock.writeUnlock(); }
    CWriteLockUtil(const CWriteLockUtil&) = delete;
    CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

private:
    CReadWriteLockUtil& m_lock;
};

}  // namespace hlx
