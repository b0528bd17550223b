#pragma once
// The conversion library as the program meets it: Drusk loaded with dlopen
// from the program's folder, a thread logged in through QZDBA15Login, and an
// old database (the catalogue of the legacy login makes its schema) seeded
// with SQL scripts through its own procedures and triggers (isql-fb).
// Free of the test framework: the benchmark uses it too.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/PasswordScrambler.h"
#include "legacy/DruskInterface.h"
#include "platform/Library.h"
#include "platform/Registry.h"
#include "tests/support/FirebirdFixture.h"

namespace legacytest {

inline std::string ProgramFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
}

inline platform::RegKey Machine(const char16_t* path)
{
    platform::RegKey key;
    platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(path), platform::KEY_ALL_ACCESS, key);
    return key;
}

// Drusk loaded through the library name table while this lives. The
// library's own state (its access map with folder, passwords and the
// start-up event it holds) lasts as long as it stays loaded; the service
// unloads it after each conversion, and so does a test that logs in.
struct LoadedDrusk
{
    LoadedDrusk()
        : library(platform::LoadLibrary(ProgramFolder() + "Drusk.dll", &error)),
          login(reinterpret_cast<QZDBA15LoginFunction>(platform::GetProcAddress(library, QZDBA15LoginName)))
    {
    }
    ~LoadedDrusk()
    {
        // The leak checker reads what an unloaded library still holds as
        // leaked (it cannot see the library's own globals any more): under
        // it, the library stays loaded, as it did for the whole program
        // before. What it holds after a login is not freed on unload.
#if !defined(__SANITIZE_ADDRESS__)
        platform::FreeLibrary(library);
#endif
    }
    LoadedDrusk(const LoadedDrusk&) = delete;
    LoadedDrusk& operator=(const LoadedDrusk&) = delete;

    std::string error;
    void* library = nullptr;
    QZDBA15LoginFunction login = nullptr;
};

// Drusk loaded once for the whole program (the benchmarks).
inline const LoadedDrusk& Drusk()
{
    static LoadedDrusk loaded;
    return loaded;
}

// Points the legacy login at the test instance, its database folder at
// `folder`.
inline void RegisterOldDatabase(const std::string& folder)
{
    const auto& fb = telu::test::Firebird();
    Machine(u"Software\\Brenvo\\Common\\Database").SetString(u"DefaultInstance", CWideString::FromUtf8(fb.folder + "/"));
    Machine(u"Software\\Brenvo\\Common\\Database\\Config").SetString(u"DBLocation", CWideString::FromUtf8(folder));
}

// The administrator password the legacy login stored ("Returnvalue").
inline std::string StoredSysdbaPassword()
{
    std::vector<uint8_t> data;
    if (Machine(u"Software\\Brenvo\\Common\\Database\\Config").GetBinary(u"Returnvalue", data) != 0 ||
        data.size() != 32)
        return telu::test::Firebird().sysdbaPassword;
    CPasswordScrambler::Decode32(data.data());
    return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), 32));
}

// Runs a script (WIN1252 bytes) with isql-fb against the old database.
inline telu::test::ProgramResult RunSeed(const std::string& database, const std::string& script)
{
    const std::string file = telu::test::MakeTempFolder("seed") + "/seed.sql";
    std::ofstream(file, std::ios::binary) << script;
    const auto& fb = telu::test::Firebird();
    return telu::test::RunProgram({"isql-fb", "-q", "-bail", "-ch", "WIN1252", "-user", "SYSDBA", "-password",
                                   StoredSysdbaPassword(), "-i", file, fb.connectString(database)});
}

}  // namespace legacytest
