#pragma once

#include <mutex>

// A recursive lock: the owning thread may enter it again, and must leave it
// as often as it entered.
class CCritSect
{
public:
    CCritSect() = default;
    CCritSect(const CCritSect&) = delete;
    CCritSect& operator=(const CCritSect&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    // Non-zero when the section was entered.
    int TryEnter() { return m_mutex.try_lock() ? 1 : 0; }

private:
    std::recursive_mutex m_mutex;
};

// Holds a CCritSect for the span of a block. One guard holds the section at
// most once, however often Lock is called, and only leaves what it entered.
class CCritSectLock
{
public:
    explicit CCritSectLock(CCritSect& section, bool lockNow = true)
        : m_section(&section), m_locked(0)
    {
        if (lockNow)
            Lock();
    }
    explicit CCritSectLock(CCritSect* section, bool lockNow = true)
        : CCritSectLock(*section, lockNow)
    {
    }
    ~CCritSectLock() { Unlock(); }

    CCritSectLock(const CCritSectLock&) = delete;
    CCritSectLock& operator=(const CCritSectLock&) = delete;

    void Lock()
    {
        if (!m_locked)
        {
            m_section->Enter();
            m_locked = 1;
        }
    }
    void Unlock()
    {
        if (m_locked)
        {
            m_section->Leave();
            m_locked = 0;
        }
    }
    int TryLock()
    {
        if (!m_locked)
            m_locked = m_section->TryEnter();
        return m_locked;
    }
    int IsLocked() const { return m_locked; }

private:
    CCritSect* m_section;
    int m_locked;
};
