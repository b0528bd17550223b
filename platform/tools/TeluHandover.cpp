// telu-handover: hands what the database server of an instance writes (its
// security database and log, its lock and temporary folders) to the
// server's account, as the service does before every server start: each
// entry reached through descriptors, judged by what it is and changed
// through the descriptor it was judged by, never by its name again.
// tools/install-instance and tools/instance run it as root.
//
//   telu-handover <server account> <instance folder>
//
// Exit code 0 when all was handed over (entries that are not the server's
// to take are left, one line each on standard error), 1 when something
// could not be changed, 2 for a wrong call or a refused program.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Security.h"
#include "platform/SpecialFolders.h"
#include "platform/StateRoot.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::printf("usage: %s <server account> <instance folder (absolute)>\n"
                    "Hands what the database server of the instance writes (its security database and log,\n"
                    "its lock and temporary folders) to the server's account; run as root by\n"
                    "tools/install-instance and tools/instance.\n",
                    argv[0]);
        return 0;
    }
    if (argc != 3 || argv[1][0] == '\0' || argv[2][0] != '/')
    {
        std::fprintf(stderr, "usage: %s <server account> <instance folder (absolute)>\n", argv[0]);
        return 2;
    }
    // Root runs this: a copy another account could have replaced does nothing.
    if (const std::optional<std::string> refusal = platform::ProgramRefusal(platform::ProgramHostPath()))
    {
        std::fprintf(stderr, "telu-handover: %s\n", refusal->c_str());
        return 2;
    }
    platform::SetDatabaseServerAccountName(argv[1]);
    const platform::ServerAccount account = platform::DatabaseServerAccount();
    if (!account.exists)
    {
        std::fprintf(stderr, "telu-handover: the account %s is missing or is root's\n", argv[1]);
        return 2;
    }
    if (::geteuid() != 0)
        return 0;  // only root gives files away
    std::string folder = argv[2];
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (const uint32_t error = platform::HandInstanceDataToDatabaseServer(folder))
    {
        std::fprintf(stderr, "telu-handover: cannot hand the data of %s to the account %s (error %u)\n",
                     folder.c_str(), argv[1], error);
        return 1;
    }
    return 0;
}
