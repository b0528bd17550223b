// A media application's login through the access library, for the tests that
// run it as another account: member_login <trace file>. Prints "logged in",
// or "refused <status> <error text>", and exits 0 only after a login.
// With TELU_TEST_KEEPER_HOLD=<file> set, the catalogue's keeper stops before
// its first move: it makes <file>.held and goes on once <file> is there.
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBAccessMap.h"

namespace {

void HoldBeforeFirstMove(int step)
{
    static bool held = false;
    const char* release = std::getenv("TELU_TEST_KEEPER_HOLD");
    if (step != 2 || held || release == nullptr)
        return;
    held = true;
    if (std::FILE* mark = std::fopen((std::string(release) + ".held").c_str(), "w"))
        std::fclose(mark);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (::access(release, F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: member_login <trace file>\n");
        return 2;
    }
    qzdba::CCatalogueKeeper::SetStepHook(HoldBeforeFirstMove);
    const CWideString trace = CWideString::FromUtf8(argv[1]);
    qzdba::IQZDBAccess* access = nullptr;
    CWideString error;
    const int32_t code = qzdba::QZDBCreateAccess(&access, 4, trace, &error, qzdba::eAppendTrace | qzdba::eOpenExisting,
                                                 nullptr);
    if (code < 0 || access == nullptr)
    {
        std::printf("refused 0x%08x %s\n", static_cast<unsigned>(code), error.ToUtf8().c_str());
        return 1;
    }
    access->Logout();
    access->Release();
    std::printf("logged in\n");
    return 0;
}
