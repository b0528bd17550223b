// telu-boot: the machine's start for the services of one state root
// ($TELU_ROOT, else /var/lib/telu). Carries out the pending "move after
// reboot" file operations and starts every auto-start service, delayed ones
// last. Run once when the machine has started: the unit that telu -register
// installs where systemd runs does, elsewhere the boot scripts do.
// Exit code 0 when every service runs (or the state root or this program is
// refused, or the root is no folder: nothing is started then, and the line on
// standard error says why),
// 1 when one did not start.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ServiceBoot.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc > 1)
    {
        std::fprintf(stderr, "usage: [TELU_ROOT=<state root>] %s\n", argv[0]);
        return 2;
    }
    // Nothing is started from a state root another account could steer.
    std::optional<std::string> refusal = platform::StateRootRefusal();
    // Nor one whose database server could never reach it.
    if (!refusal)
        refusal = platform::ServerReachRefusal(platform::StateRoot());
    if (refusal)
    {
        std::fprintf(stderr, "telu-boot: %s\n", refusal->c_str());
        return 0;
    }
    // Nor does a boot program that another account could have replaced (a
    // unit an older build wrote may name one).
    if (const std::optional<std::string> refusal = platform::ProgramRefusal(platform::ProgramHostPath()))
    {
        std::fprintf(stderr, "telu-boot: %s\n", refusal->c_str());
        return 0;
    }
    const std::string root = platform::StateRoot();
    // A root that is no folder holds no service: said once, and nothing to
    // start (exit code 0, as for a root without services).
    std::string problem;
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0)
    {
        if (!S_ISDIR(st.st_mode))
            problem = "is not a folder";
    }
    else if (errno != ENOENT)
        problem = std::string("cannot be used: ") + std::strerror(errno);
    if (!problem.empty())
    {
        std::fprintf(stderr, "telu-boot: the state root %s %s\n", root.c_str(), problem.c_str());
        return 0;
    }
    // What lies below the root is reached from the root's own descriptor: a
    // plant at its name since it was judged ends the start with the walk's
    // one line, and nothing is made.
    if (int fd = -1; platform::OpenStateFolder(root, fd) == 0)
        ::close(fd);
    if (platform::RefusedStateRoot())
        return 0;
    const platform::BootOutcome outcome = platform::RunMachineStart(platform::ServiceControl());
    if (platform::RefusedStateRoot())
        return 0;
    if (outcome.failedFileOperations != 0)
        std::printf("%s: %u pending file operations failed\n", root.c_str(), outcome.failedFileOperations);
    for (const CWideString& name : outcome.started)
        std::printf("%s: started %s\n", root.c_str(), name.ToUtf8().c_str());
    for (const CWideString& name : outcome.running)
        std::printf("%s: %s was running\n", root.c_str(), name.ToUtf8().c_str());
    for (const auto& [name, error] : outcome.failed)
        std::printf("%s: %s did not start: error %u\n", root.c_str(), name.ToUtf8().c_str(), error);
    return outcome.failed.empty() ? 0 : 1;
}
