#pragma once
// A state root and a server instance of a conversion suite's own: the
// logins of both generations give the server new passwords, which the other
// suites of the program must never meet.
#include <cstdlib>
#include <string>

#include "platform/Library.h"
#include "platform/Registry.h"
#include "qzdba/DBAccessMap.h"
#include "tests/service/ProgramSupport.h"
#include "tests/service/fakedrusk/FakeDrusk.h"
#include "tests/support/FirebirdFixture.h"

namespace conversiontest {

// The fake conversion library's catalogue and record, reached by loading the
// same file the converter loads.
inline fakedrusk::State* FakeState()
{
    static fakedrusk::State* state = [] {
        void* library = platform::LoadLibrary(std::string(FAKE_DRUSK_FOLDER) + "Drusk.dll");
        auto get = reinterpret_cast<FakeDruskStateFunction>(platform::GetProcAddress(library, FakeDruskStateName));
        return get != nullptr ? get() : nullptr;
    }();
    return state;
}

class OwnInstance
{
public:
    // Sets $TELU_ROOT to a fresh folder and installs an instance there,
    // registered as the library's (and the older library's) server.
    void Start()
    {
        const char* root = std::getenv("TELU_ROOT");
        m_savedRoot = root != nullptr ? root : "";
        ::setenv("TELU_ROOT", telu::test::MakeTempFolder("conversion").c_str(), 1);
        folder = telu::test::MakeTempFolder("instance");
        telu::test::InstallInstance(folder);
        platform::RegKey key;
        platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey),
                                 platform::KEY_ALL_ACCESS, key);
        key.SetString(qzdba::kDefaultInstanceName, CWideString::FromUtf8(folder));
        key.SetString(u"DefaultInstance", CWideString::FromUtf8(folder + "/"));
    }
    // Stops what the suite started and gives the other suites their root.
    void Stop()
    {
        qzdba::CDBAccessMap::LogoutGlobalMap();
        telutest::KillProgram(telutest::Program());
        telutest::KillProgram(folder + "/bin/firebird");
        ::setenv("TELU_ROOT", m_savedRoot.c_str(), 1);
    }

    std::string folder;

private:
    std::string m_savedRoot;
};

}  // namespace conversiontest
