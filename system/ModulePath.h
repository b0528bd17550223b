#pragma once

// Where the running program lies, as a Windows path, and a C runtime locale
// category switched for the span of a block.

#include "foundation/WideString.h"

// The running program's full path. Falls back to the C runtime's program
// name, then to "TheProgram.exe" in the temporary folder, then to
// "C:\TheProgram.exe"; never empty.
CStringW GetModuleFilePath();
// The folder of GetModuleFilePath joined with a file name.
CStringW GetModuleFolderFilePath(const char16_t* fileName);

class CScopedLocale
{
public:
    // Saves the category's current locale name and sets it to `locale`.
    CScopedLocale(int category, const char* locale);
    // Sets the category back to the saved name.
    ~CScopedLocale();
    CScopedLocale(const CScopedLocale&) = delete;
    CScopedLocale& operator=(const CScopedLocale&) = delete;

private:
    char* m_saved = nullptr;
    int m_category;
};
