#pragma once
// The catalogue keeper's lock as another process holds it, and whether a
// caller waits for it: tests that every place that judges and moves the
// catalogue's files takes the lock first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "tests/platform/RegistryTestSupport.h"

namespace telu::test {

// Holds the lock (byte 0 of the lock's file, by an open file description
// of its own, which conflicts with any other, this process's too) until
// Release or the end of the scope.
class HeldKeeperLock
{
public:
    explicit HeldKeeperLock(const std::string& lockFile)
    {
        m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_len = 1;
        if (m_fd >= 0 && ::fcntl(m_fd, F_OFD_SETLK, &lock) != 0)
            Release();
    }
    ~HeldKeeperLock() { Release(); }
    HeldKeeperLock(const HeldKeeperLock&) = delete;
    HeldKeeperLock& operator=(const HeldKeeperLock&) = delete;
    bool Held() const { return m_fd >= 0; }
    void Release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Whether some process waits for a lock on the file (a blocked "->" entry
// of /proc/locks naming its inode).
inline bool SomeoneWaitsForLockOn(const std::string& file)
{
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0)
        return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// True once a caller waits for the lock on `file`; false when `finished`
// came first (the caller never waited) or the deadline passed.
inline bool WaitsForLock(const std::string& file, const std::function<bool()>& finished,
                         std::chrono::milliseconds deadline = std::chrono::seconds(120))
{
    bool waits = false;
    WaitFor(
        [&] {
            waits = SomeoneWaitsForLockOn(file);
            return waits || finished();
        },
        deadline);
    return waits;
}

}  // namespace telu::test
