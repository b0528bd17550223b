#include "platform/Library.h"

#include <dlfcn.h>
#include <strings.h>

namespace platform {
namespace {

struct NameEntry
{
    const char* windows;
    const char* file;
};

constexpr NameEntry kNames[] = {
    {"Drusk.dll", "libDrusk.so"},
    {"fbclient.dll", "libfbclient.so.2"},
    {"fbembed.dll", "libfbembed.so"},
    {"gds32.dll", "libgds.so"},
};

}  // namespace

std::string LibraryFileName(std::string_view windowsName)
{
    for (const NameEntry& e : kNames)
    {
        const std::string_view w(e.windows);
        if (w.size() == windowsName.size() && strncasecmp(w.data(), windowsName.data(), w.size()) == 0)
            return e.file;
    }
    return std::string(windowsName);
}

void* LoadLibrary(const std::string& path, std::string* error)
{
    const size_t slash = path.find_last_of('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string file = path.substr(0, nameAt) + LibraryFileName(std::string_view(path).substr(nameAt));
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr)
    {
        const char* text = dlerror();
        *error = text != nullptr ? text : "";
    }
    return library;
}

void* GetProcAddress(void* library, const char* name)
{
    return library != nullptr ? dlsym(library, name) : nullptr;
}

void FreeLibrary(void* library)
{
    if (library != nullptr)
        dlclose(library);
}

}  // namespace platform
