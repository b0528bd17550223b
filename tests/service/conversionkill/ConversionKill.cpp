// Runs one conversion of the catalogue the registry names, with the
// conversion library from the given folder, and stops the process with
// SIGKILL at one step of the file swap (0: once both sessions are closed,
// before the swap; 100: while the files are copied; else the step number
// the converter reports; any other number: never): what a crash or a power
// cut leaves behind.
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/Conversion.h"

namespace {

// Stops the process once the copy of the files is under way.
class KillDuringCopy : public telu::IConvertProgressSink
{
public:
    int32_t OnProgress(uint32_t promille, int32_t& control) override
    {
        control = 0;
        if (promille >= 150 && promille < 800)
            std::raise(SIGKILL);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <step> <library folder/> <trace folder/>\n", argv[0]);
        return 2;
    }
    const int step = std::atoi(argv[1]);
    telu::ConversionEnvironment environment;
    environment.libraryFolder = argv[2];
    environment.beforeSwap = [step] {
        if (step == 0)
            std::raise(SIGKILL);
    };
    environment.swapStep = [step](int reached) {
        if (reached == step)
            std::raise(SIGKILL);
    };
    const std::string traces = argv[3];
    int32_t result = 0;
    {
        telu::CConvertFB15toFB21 converter(std::move(environment));
        KillDuringCopy duringCopy;
        result = converter.Convert(CWideString::FromUtf8(traces + "src.log"), CWideString::FromUtf8(traces + "dst.log"),
                                   step == 100 ? &duringCopy : nullptr, false, 4);
    }
    std::fprintf(stderr, "conversion: 0x%08X\n", static_cast<unsigned>(result));
    return result == 0 ? 0 : 1;
}
