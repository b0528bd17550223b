// A media application's login through the access library, for the tests that
// run it as another account: member_login <trace file>. Prints "logged in",
// or "refused <status> <error text>", and exits 0 only after a login.
#include <clocale>
#include <cstdio>

#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/DBAccessMap.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: member_login <trace file>\n");
        return 2;
    }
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
