#pragma once
// The system's ANSI code page where Windows keeps it:
// HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage, value "ACP" (a decimal
// text or a DWORD); 1252 when it is missing, unreadable or not a code page
// the conversions know. The older generation's programs work in it, and the
// values written for them name it.
namespace platform {

int SystemAnsiCodePage();

}  // namespace platform
