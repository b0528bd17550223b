// telu-boot: the machine's start for the services of one state root
// ($TELU_ROOT, else /var/lib/telu). Carries out the pending "move after
// reboot" file operations and starts every auto-start service, delayed ones
// last. Run once when the machine has started: the unit that telu -register
// installs where systemd runs does, elsewhere the boot scripts do.
// Exit code 0 when every service runs (or the state root or this program is
// refused, or the root is no folder: nothing is started then, and the line on
// standard error says why),
// 1 when one did not start.

#include <clocale>
#include <cstdio>
#include <cstring>

#include "platform/ServiceBoot.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::printf("usage: [TELU_ROOT=<state root>] %s\n"
                    "Carries out the state root's pending file moves and starts its auto-start services\n"
                    "(the service Telu among them). Run once when the machine has started, before\n"
                    "telu -watchdirchanged; the unit telu -register installs where systemd runs does.\n",
                    argv[0]);
        return 0;
    }
    if (argc > 1)
    {
        std::fprintf(stderr, "usage: [TELU_ROOT=<state root>] %s\n", argv[0]);
        return 2;
    }
    return platform::RunBootProgram();
}
