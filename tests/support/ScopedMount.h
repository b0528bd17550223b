#pragma once
// A mount a test makes (a bind mount of a folder, or a small tmpfs) and
// that is gone again when the test ends, however it ends: the destructor
// detaches what is still mounted. Mounting needs the right to (root with
// CAP_SYS_ADMIN); where it is refused, Refused() says why and the test
// skips.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace telu::test {

class ScopedMount
{
public:
    ScopedMount() = default;
    ~ScopedMount() { Unmount(); }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // Shows `source` at `target` (both existing folders). False with the
    // reason in Refused().
    bool Bind(const std::string& source, const std::string& target)
    {
        return Mount(source.c_str(), target, nullptr, MS_BIND, nullptr);
    }
    // A fresh tmpfs at `target`.
    bool Tmpfs(const std::string& target)
    {
        return Mount("tmpfs", target, "tmpfs", 0, "size=1m,mode=0755");
    }
    // Takes the mount away (lazily when it is in use); true when none is
    // left.
    bool Unmount()
    {
        if (m_target.empty())
            return true;
        if (::umount2(m_target.c_str(), 0) != 0 && ::umount2(m_target.c_str(), MNT_DETACH) != 0)
            return false;
        m_target.clear();
        return true;
    }
    const std::string& Refused() const { return m_refused; }
    // The refusal was for want of the right to mount (a test then skips;
    // any other refusal is a failure).
    bool NotPermitted() const { return m_refusedErrno == EPERM || m_refusedErrno == EACCES; }

private:
    bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const char* data)
    {
        Unmount();
        if (::mount(source, target.c_str(), type, flags, data) != 0)
        {
            m_refusedErrno = errno;
            m_refused = std::string("mount at ") + target + ": " + std::strerror(errno);
            return false;
        }
        m_target = target;
        return true;
    }

    std::string m_target;
    std::string m_refused;
    int m_refusedErrno = 0;
};

}  // namespace telu::test
