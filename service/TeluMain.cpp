// The program Telu: a service, a local COM server and a command-line tool in
// one executable.
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/WideString.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "qzdba/connection/DBAccessMap.h"
#include "service/QzTELU.h"
#include "service/ServiceModule.h"
#include "service/TELUCore.h"

// Built in this order before main and destroyed in the reverse order: the
// module, then the core that uses it.
telu::CServiceModule _Module;
telu::CTELUCore _Core(_Module);

namespace {

// The database server runs as its own account: the state root, the
// instance the setup named and the catalogue's folder must lie where that
// account can enter, or every login fails with nothing to say why.
std::optional<std::string> ServerCannotReach()
{
    if (std::optional<std::string> refusal = platform::ServerReachRefusal(platform::StateRoot()))
        return refusal;
    platform::RegKey key;
    CWideString value;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey), platform::KEY_READ,
                               key) == 0 &&
        key.GetString(qzdba::kDefaultInstanceName, value) == 0 && !value.IsEmpty())
    {
        if (std::optional<std::string> refusal = platform::ServerReachRefusal(value.ToUtf8(), "instance", false))
            return refusal;
    }
    platform::RegKey config;
    platform::HostPath folder;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString(qzdba::kConfigKey), platform::KEY_READ,
                               config) == 0 &&
        config.GetString(u"DBLocation", value) == 0 && !value.IsEmpty() &&
        platform::ResolveWindowsPath(value, folder) == 0)
        return platform::ServerReachRefusal(folder.path, "catalogue folder", false);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::setlocale(LC_COLLATE, "C.UTF-8");
    // A word that is no keyword (a mistyped one, -help) is answered before
    // anything is judged or made: run as no keyword, it would serve in the
    // foreground and make the state root it names.
    const telu::ArgumentsVerdict verdict = telu::JudgeArguments(argc, argv);
    if (verdict.kind == telu::ArgumentsVerdict::eHelp)
    {
        std::fputs(telu::KeywordsText().c_str(), stdout);
        return 0;
    }
    if (verdict.kind == telu::ArgumentsVerdict::eUnknown)
    {
        std::fprintf(stderr, "telu: \"%s\" is no keyword\n%s", verdict.word.c_str(), telu::KeywordsText().c_str());
        return 1;
    }
    // The service runs as root: under a state root another account could
    // steer, nothing is made or run. The event log lives under that root,
    // so standard error is the only place to say so; the exit code stays 0
    // as in every run mode.
    if (const std::optional<std::string> refusal = platform::StateRootRefusal())
    {
        std::fprintf(stderr, "telu: %s\n", refusal->c_str());
        return 0;
    }
    if (const std::optional<std::string> refusal = ServerCannotReach())
    {
        std::fprintf(stderr, "telu: %s\n", refusal->c_str());
        return 0;
    }
    // The program path is left out: a Linux path would read as options.
    const std::u16string line = telu::JoinArguments(argc, argv).ToU16String();
    _Module.Init();
    _Module.DecideRunForm();
    telu::InstallTeluClient();
    _Core.Run(line.c_str());
    return static_cast<int>(_Module.ExitCode());
}
