// The programs' judgement of state roots for the tools' test, which runs the
// same table of roots against the shell check: one line a root given, in
// order, "accepted" or the refusal line.
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/StateRoot.h"

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    for (int i = 1; i < argc; ++i)
    {
        const std::optional<std::string> refusal = platform::StateRootRefusal(argv[i]);
        std::printf("%s\n", refusal ? refusal->c_str() : "accepted");
    }
    return 0;
}
