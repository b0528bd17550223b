// Linked into the shared library only: when the library is loaded, its own
// copy of the code-page module takes the system's ANSI code page, whatever
// the host program set in its copy.
#include "legacy/qzdba15/AnsiCodePage.h"

namespace {

struct LoadTime
{
    LoadTime() { drusk::InitAnsiCodePage(); }
};
const LoadTime g_loadTime;

}  // namespace
