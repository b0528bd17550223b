#pragma once
// Drusk's own ANSI code page: read where Windows keeps it,
// HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage, value "ACP" (a decimal
// text or a DWORD); 1252 when it is missing, unreadable or not a code page
// the conversions know.
namespace drusk {

int ReadSystemAnsiCodePage();
// Sets Drusk's copy of the code-page module to ReadSystemAnsiCodePage();
// the export does so once, before its first login.
void InitAnsiCodePage();

}  // namespace drusk
