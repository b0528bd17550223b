#include "foundation/CritSect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace
{
// True when another thread could enter the section right now.
bool FreeForOthers(CCritSect& section)
{
    bool entered = false;
    std::thread t([&] {
        entered = section.TryEnter() != 0;
        if (entered)
            section.Leave();
    });
    t.join();
    return entered;
}
} // namespace

TEST(CritSectLock, WithoutLockNowNeitherEntersNorLeaves)
{
    CCritSect section;
    section.Enter();
    {
        CCritSectLock guard(section, false);
        EXPECT_FALSE(guard.IsLocked());
    }
    // The guard's destructor must not have left the section we entered.
    EXPECT_FALSE(FreeForOthers(section));
    section.Leave();
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(CritSectLock, LockTwiceEntersOnce)
{
    CCritSect section;
    {
        CCritSectLock guard(&section, false);
        guard.Lock();
        guard.Lock();
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(FreeForOthers(section));
        guard.Unlock();
        EXPECT_FALSE(guard.IsLocked());
        EXPECT_TRUE(FreeForOthers(section)); // one Unlock was enough
        guard.Unlock();                      // not held: nothing to leave
        guard.Lock();
    }
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(CritSectLock, TryLockFailsWhileAnotherThreadHoldsTheSection)
{
    CCritSect section;
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        CCritSectLock guard(section);
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    {
        CCritSectLock guard(section, false);
        EXPECT_EQ(guard.TryLock(), 0);
        EXPECT_FALSE(guard.IsLocked());
    }
    release = true;
    owner.join();

    CCritSectLock mine(section);
    CCritSectLock again(section, false); // the owner re-enters through a second guard
    EXPECT_NE(again.TryLock(), 0);
    again.Unlock();
    EXPECT_FALSE(FreeForOthers(section));
    mine.Unlock();
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(CritSectLock, ExceptionLeavesTheSection)
{
    CCritSect section;
    EXPECT_THROW(
        {
            CCritSectLock guard(section);
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(CritSect, SerialisesThreads)
{
    CCritSect section;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
            {
                CCritSectLock outer(section);
                CCritSectLock inner(section); // recursion on the same thread
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}
