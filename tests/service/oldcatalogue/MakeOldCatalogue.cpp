// Makes the old catalogue where the registry places it: one login of the
// conversion library (its path the first argument, the trace file the
// second), in a process of its own, so that the library's process-wide
// state never meets the test program's other suites.
#include <clocale>
#include <cstdio>
#include <string>

#include "foundation/WideString.h"
#include "legacy/DruskInterface.h"
#include "platform/Library.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <conversion library> <trace file>\n", argv[0]);
        return 2;
    }
    std::string error;
    void* library = platform::LoadLibrary(argv[1], &error);
    auto login = reinterpret_cast<QZDBA15LoginFunction>(platform::GetProcAddress(library, QZDBA15LoginName));
    if (login == nullptr)
    {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    IQZDB15Access* session = nullptr;
    const std::u16string trace = CWideString::FromUtf8(argv[2]).ToU16String();
    const int32_t status = login(4, trace.c_str(), 0, &session);
    if (status < 0 || session == nullptr)
    {
        std::fprintf(stderr, "login: 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    session->Logout();
    session->Release();
    return 0;
}
