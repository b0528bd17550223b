#pragma once
// Drusk's own ANSI code page: the system's (platform::SystemAnsiCodePage),
// 1252 when the registry names none the conversions know.
namespace drusk {

int ReadSystemAnsiCodePage();
// Sets Drusk's copy of the code-page module to ReadSystemAnsiCodePage();
// the export does so once, before its first login.
void InitAnsiCodePage();

}  // namespace drusk
