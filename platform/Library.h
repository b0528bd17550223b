#pragma once
// Libraries loaded at run time: the one table that turns a Windows library
// name into the file that stands for it here, and LoadLibrary over dlopen.
#include <string>
#include <string_view>

namespace platform {

// "Drusk.dll" -> "libDrusk.so", "fbclient.dll" -> "libfbclient.so.2",
// "fbembed.dll" -> "libfbembed.so", "gds32.dll" -> "libgds.so" (names
// compared without case); any other name comes back unchanged.
std::string LibraryFileName(std::string_view windowsName);

// Loads the library at `path`, whose last component is a Windows name mapped
// through the table (a folder part is kept as it is). Null on failure, with
// dlerror's text in *error when given. Each library gets its own symbol
// scope (RTLD_LOCAL), all references bound at once (RTLD_NOW).
void* LoadLibrary(const std::string& path, std::string* error = nullptr);
void* GetProcAddress(void* library, const char* name);
void FreeLibrary(void* library);

}  // namespace platform
