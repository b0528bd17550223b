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
// The same for a library root runs code from beside its program: judged
// first as the program image is and loaded through the descriptor judged
// (OpenTrustedFile, platform/StateRoot.h). Null when there is no such file,
// when it does not load (*error), or when it is refused: `refusal` gets the
// one line that names the file and its owner, and nothing of it runs.
void* LoadTrustedLibrary(const std::string& path, std::string& refusal, std::string* error = nullptr);
void* GetProcAddress(void* library, const char* name);
void FreeLibrary(void* library);

}  // namespace platform
