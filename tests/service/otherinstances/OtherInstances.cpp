// Processes of one program for the test of how telu ends the other instances
// of its program (-unregister, -shutdowntelu), which it finds by their
// program file:
//   wait [--bare]  waits until it is killed; --bare runs it again first with
//                  an empty environment, in which no state root can be read
//   parent         starts a "wait --bare" of its own and, asked to close
//                  (SIGTERM), kills and reaps it before it ends itself: the
//                  child is gone by the time its ender looks at it
//   held --file=F  maps F (on a file system the test stops) and, once sent
//                  SIGUSR1, reads its own mapping through /proc/self/mem
//                  while a second thread asks to change its memory map: it
//                  is held in the kernel with the map locked, and a read of
//                  its environment waits, until the file system answers
//   end [--bounded] ends the other instances as telu does, its lines in the
//                  state root's event log; exit code 0 when all ended;
//                  --bounded inside a typed command's bound
// "wait", "parent" and "held" say "ready" on standard output once they are set.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/CommandBound.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"

extern char** environ;

namespace {

volatile pid_t g_child = -1;

void EndChildThenSelf(int)
{
    ::kill(g_child, SIGKILL);
    ::waitpid(g_child, nullptr, 0);
    ::_exit(0);
}

int Wait(char** argv, bool bare)
{
    if (bare && environ != nullptr && environ[0] != nullptr)
    {
        char* empty[] = {nullptr};
        ::execve("/proc/self/exe", argv, empty);
        std::perror("execve");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int Parent(const char* self)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("wait"), const_cast<char*>("--bare"), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0)
        return 1;
    g_child = child;
    // The child is listed as the program's once it runs bare.
    char said[16] = {};
    size_t got = 0;
    while (got < 6)
    {
        const ssize_t n = ::read(ready[0], said + got, 6 - got);
        if (n <= 0)
            return 1;
        got += static_cast<size_t>(n);
    }
    if (std::strncmp(said, "ready\n", 6) != 0)
        return 1;
    struct sigaction action{};
    action.sa_handler = EndChildThenSelf;
    ::sigaction(SIGTERM, &action, nullptr);
    std::printf("ready %d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;)
        ::pause();
}

int Held(const char* file)
{
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &go, nullptr);
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    void* const map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (map == MAP_FAILED || memory < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    ::sigwait(&go, &signal);
    std::thread([] {
        for (;;)
        {
            void* other = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (other != MAP_FAILED)
                ::munmap(other, 4096);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }).detach();
    char c = 0;
    (void)!::pread(memory, &c, 1, static_cast<off_t>(reinterpret_cast<uintptr_t>(map)));
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "wait")
        return Wait(argv, argc >= 3 && std::strcmp(argv[2], "--bare") == 0);
    if (mode == "parent")
        return Parent(argv[0]);
    if (mode == "held" && argc >= 3 && std::strncmp(argv[2], "--file=", 7) == 0)
        return Held(argv[2] + 7);
    if (mode == "end")
    {
        if (argc >= 3 && std::strcmp(argv[2], "--bounded") == 0)
            platform::BoundCommandWaits();
        telu::CServiceModule module;
        telu::CTELUCore core(module);
        return core.TerminateOtherInstances() ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s wait [--bare] | parent | held --file=F | end [--bounded]\n", argv[0]);
    return 2;
}
