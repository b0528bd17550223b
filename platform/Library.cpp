#include "platform/Library.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/StateRoot.h"

namespace platform {
namespace {

struct NameEntry
{
    const char* windows;
    const char* file;
};

constexpr NameEntry kLibraryNames[] = {
    {"Drusk.dll", "libDrusk.so"},
    {"fbclient.dll", "libfbclient.so.2"},
    {"fbembed.dll", "libfbembed.so"},
    {"gds32.dll", "libgds.so"},
};

}  // namespace

std::string LibraryFileName(std::string_view windowsName)
{
    for (const NameEntry& e : kLibraryNames)
    {
        const std::string_view w(e.windows);
        if (w.size() == windowsName.size() && strncasecmp(w.data(), windowsName.data(), w.size()) == 0)
            return e.file;
    }
    return std::string(windowsName);
}

namespace {

std::string MappedFile(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameAt) + LibraryFileName(std::string_view(path).substr(nameAt));
}

void* Open(const std::string& file, std::string* error)
{
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr)
    {
        const char* text = dlerror();
        *error = text != nullptr ? text : "";
    }
    return library;
}

}  // namespace

void* LoadLibrary(const std::string& path, std::string* error)
{
    return Open(MappedFile(path), error);
}

void* LoadTrustedLibrary(const std::string& path, std::string& refusal, std::string* error)
{
    const std::string file = MappedFile(path);
    const int fd = OpenTrustedFile(file, "library", refusal);
    if (fd < 0)
    {
        if (error != nullptr)
            *error = refusal.empty() ? file + ": " + std::strerror(errno) : refusal;
        return nullptr;
    }
    // The loader maps the open file itself: no name is looked up again.
    void* library = Open("/proc/self/fd/" + std::to_string(fd), error);
    ::close(fd);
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
