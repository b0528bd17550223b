#pragma once
// Many processes that sleep, as any account can start them: a machine where
// every walk of /proc has thousands of processes to read. They are made
// cheaply (processes that share one small leader's memory, each with three
// descriptors) and always ended: when the object ends, when the test
// program ends however it ends (the leader sees its pipe close), and when
// the leader is killed (each dies with it).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace telu::test {

class SleepingProcesses
{
public:
    explicit SleepingProcesses(int count)
    {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(stop, O_CLOEXEC) != 0)
        {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const pid_t leader = ::fork();
        if (leader == 0)
            Lead(count, ready[1], stop[0]);
        ::close(ready[1]);
        ::close(stop[0]);
        m_stop = stop[1];
        m_leader = leader;
        int started = 0;
        if (leader > 0 && ::read(ready[0], &started, sizeof started) == sizeof started)
            m_started = started;
        ::close(ready[0]);
    }
    ~SleepingProcesses()
    {
        if (m_stop >= 0)
            ::close(m_stop);
        if (m_leader > 0)
            ::waitpid(m_leader, nullptr, 0);
    }
    SleepingProcesses(const SleepingProcesses&) = delete;
    SleepingProcesses& operator=(const SleepingProcesses&) = delete;

    // How many sleep now (fewer than asked when the machine refused more).
    int Started() const { return m_started; }

private:
    static constexpr size_t kStack = 16 * 1024;

    static int Sleep(void*)
    {
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        for (;;)
            ::syscall(SYS_pause);
    }

    // In the forked child of a threaded program: system calls only.
    [[noreturn]] static void Lead(int count, int ready, int stop)
    {
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // No descriptor of the test's own files: none of them is held here.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready && fd != stop)
                ::close(fd);
        if (ready < 1024 && stop < 1024)
            ::syscall(SYS_close_range, 1024u, ~0u, 0u);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            ::dup2(null, fd);
        if (null > 2)
            ::close(null);
        void* stacks = ::mmap(nullptr, kStack * static_cast<size_t>(count), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        pid_t* pids = static_cast<pid_t*>(::mmap(nullptr, sizeof(pid_t) * static_cast<size_t>(count),
                                                 PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        int started = 0;
        if (stacks != MAP_FAILED && pids != MAP_FAILED)
            for (; started < count; ++started)
            {
                char* top = static_cast<char*>(stacks) + kStack * static_cast<size_t>(started + 1);
                const pid_t pid = ::clone(Sleep, top, CLONE_VM | SIGCHLD, nullptr);
                if (pid <= 0)
                    break;
                pids[started] = pid;
            }
        (void)!::write(ready, &started, sizeof started);
        char byte;
        while (::read(stop, &byte, 1) > 0)
        {
        }
        for (int i = 0; i < started; ++i)
            ::kill(pids[i], SIGKILL);
        for (int i = 0; i < started; ++i)
            ::waitpid(pids[i], nullptr, 0);
        ::_exit(0);
    }

    pid_t m_leader = -1;
    int m_stop = -1;
    int m_started = 0;
};

}  // namespace telu::test
