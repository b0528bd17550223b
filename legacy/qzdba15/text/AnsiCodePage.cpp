#include "legacy/qzdba15/text/AnsiCodePage.h"

#include "foundation/CodePage.h"
#include "platform/SystemCodePage.h"

namespace drusk {

int ReadSystemAnsiCodePage() { return platform::SystemAnsiCodePage(); }

void InitAnsiCodePage() { ::QzOSAL::SetAnsiCodePage(ReadSystemAnsiCodePage()); }

}  // namespace drusk
