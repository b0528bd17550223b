#include <charconv>

#include <mutex>

#include "fbl/Text.h"
#include "platform/Library.h"
#include "platform/Processes.h"
#include "platform/Registry.h"
#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {

// The libraries of the search, by their Windows names; the platform's one
// table gives the files that stand for them.
constexpr const char* EmbeddedName = "fbembed.dll";
constexpr const char* ClientName = "fbclient.dll";
constexpr const char* OldClientName = "gds32.dll";

std::string FileOf(const char* windowsName)
{
    return platform::LibraryFileName(windowsName);
}

struct LoaderState
{
    // Guards the first load: two threads must not both search and bind.
    std::mutex mutex;
    std::atomic<bool> ready{false};
    GDS gds;
    std::string loaded;
    bool hostOverridden = false;
    std::string hostFolder;
    bool systemOverridden = false;
    std::vector<std::string> systemNames;
};

LoaderState& State()
{
    static LoaderState* state = new LoaderState;  // lives until the process ends
    return *state;
}

std::string HostFolder()
{
    LoaderState& s = State();
    if (s.hostOverridden)
        return s.hostFolder;
    std::string exe = platform::SelfExePath();
    auto cut = exe.rfind('/');
    return cut == std::string::npos ? std::string() : exe.substr(0, cut);
}

// Opens the file as a probe; the error text when it cannot be opened.
bool Loadable(const std::string& path, std::string& why)
{
    void* module = platform::LoadLibrary(path, &why);
    if (module == nullptr)
        return false;
    platform::FreeLibrary(module);
    return true;
}

std::string Decimal(long value)
{
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

GDS& GDS::Call()
{
    LoaderState& s = State();
    if (s.ready.load(std::memory_order_acquire))
        return s.gds;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.ready.load(std::memory_order_relaxed))
        return s.gds;

    std::string diagnostic = "GDS::Call()";
    std::string found;
    std::string why;

    const std::string keyPath = "Software\\Brenvo\\Common\\Database";
    platform::RegKey key;
    uint32_t rc = platform::RegKey::Open(platform::RegRoot::LocalMachine, CWideString::FromUtf8(keyPath),
                                         platform::KEY_READ, key);
    if (rc != 0)
        diagnostic += "\nCould not open reg key " + keyPath + " Returnvalue :" + Decimal(rc);
    else
    {
        CWideString folder;
        rc = key.GetString(u"DefaultInstance", folder);
        if (rc != 0)
        {
            // A value of another type reports 0, as the registry read itself succeeded.
            diagnostic += "\nCould not query reg key DefaultInstance Returnvalue :" + Decimal(rc == 1630 ? 0 : rc);
        }
        else
        {
            // No separator is inserted: the value carries its own trailing one.
            std::string path = ::fbl_internals::ToUtf8(folder) + "bin/" + FileOf(ClientName);
            if (Loadable(path, why))
                found = path;
            else
                diagnostic += "\nCould not load dll from " + path + " Last Error :" + why;
        }
        key.Close();
    }

    if (found.empty())
    {
        std::string host = HostFolder();
        if (!host.empty())
        {
            for (const char* name : {EmbeddedName, ClientName})
            {
                std::string path = host + "/" + FileOf(name);
                if (Loadable(path, why))
                {
                    found = path;
                    break;
                }
            }
        }
    }

    if (found.empty())
    {
        std::vector<std::string> names = s.systemOverridden ? s.systemNames
                                                            : std::vector<std::string>{FileOf(ClientName), FileOf(OldClientName)};
        for (const std::string& name : names)
        {
            if (Loadable(name, why))
            {
                found = name;
                break;
            }
        }
    }

    if (found.empty())
        throw ExceptionImpl::FromContext(diagnostic);

    auto* impl = Translated([&] { return new ::fbl_internals::GDSImpl(CWideString::FromUtf8(found)); });
    impl->AddRef();
    s.gds.m_impl = impl;
    s.loaded = found;
    s.ready.store(true, std::memory_order_release);
    return s.gds;
}

std::string GDS::LoadedPath()
{
    LoaderState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.ready ? s.loaded : std::string();
}

void GDS::SetHostFolder(const std::string& folder)
{
    LoaderState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.hostOverridden = true;
    s.hostFolder = folder;
}

void GDS::SetSystemNames(const std::vector<std::string>& names)
{
    LoaderState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.systemOverridden = true;
    s.systemNames = names;
}

void GDS::ResetForTests()
{
    LoaderState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.gds.m_impl != nullptr)
    {
        ::FBL::IGDS* holder = s.gds.m_impl;
        s.gds.m_impl->Release(holder);
        s.gds.m_impl = nullptr;
    }
    s.loaded.clear();
    s.ready = false;
}

}  // namespace drusk::fbl_internals
