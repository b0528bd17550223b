#pragma once
// What the conversion suites share: a state root and a server instance of
// a suite's own (the logins of both generations give the server new
// passwords, which the other suites of the program must never meet), the
// fake conversion library's state, and the catalogues on both sides.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/Library.h"
#include "platform/Registry.h"
#include "platform/Time.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "qzdba/schema/ColumnIDs.h"
#include "tests/legacy/SessionSupport.h"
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

// The conversion's trace files, for a failure's message.
inline std::string ConversionLogs()
{
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("TELU_ROOT")))
    {
        const std::string name = entry.path().filename().string();
        if (name.find("FB15conv") != std::string::npos)
        {
            const std::string text = telutest::ReadWhole(entry.path().string());
            all += "\n==== " + name + "\n" + text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
        }
    }
    return all;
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
        folder = telutest::InstallDefaultInstance();
        platform::RegKey key;
        platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(qzdba::kDatabaseKey),
                                 platform::KEY_ALL_ACCESS, key);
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

    // Runs a script (WIN1252 bytes) with isql-fb against an old catalogue
    // on this instance, as the administrator the older login stored.
    telu::test::ProgramResult RunSeed(const std::string& database, const std::string& script) const
    {
        const std::string file = telu::test::MakeTempFolder("seed") + "/seed.sql";
        std::ofstream(file, std::ios::binary) << script;
        return telu::test::RunProgram({"isql-fb", "-q", "-bail", "-ch", "WIN1252", "-user", "SYSDBA", "-password",
                                       legacytest::StoredSysdbaPassword(), "-i", file,
                                       "localhost/" + Port() + ":" + database});
    }

    std::string folder;

private:
    std::string Port() const
    {
        std::istringstream lines(telutest::ReadWhole(folder + "/.instance"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("port=", 0) == 0)
                return line.substr(5);
        return "";
    }

    std::string m_savedRoot;
};

struct FileRow
{
    int32_t id = 0;
    int64_t size = -1;
    uint64_t lastWrite = 0;
    std::u16string title;
    int32_t flags = 0;
    uint64_t backupTime = 0;
};

// The catalogue under the database's name, through the current library.
class Catalogue
{
public:
    Catalogue()
    {
        CWideString error;
        status = qzdba::QZDBCreateAccess(&access, -1, nullptr, &error, qzdba::eOpenExisting, nullptr);
        text = error.ToUtf8();
    }
    ~Catalogue()
    {
        if (access != nullptr)
        {
            access->Logout();
            access->Release();
        }
    }
    std::map<std::u16string, FileRow> Files()
    {
        std::map<std::u16string, FileRow> rows;
        qzdba::IQZDBRead* read = nullptr;
        if (access->CreateRead(&read, nullptr) < 0)
            return rows;
        EXPECT_EQ(0, read->AddColumnOfInterest(qzdba::qzdbcolFileID | qzdba::qzdbcolFilename | qzdba::qzdbcolDirectory |
                                                   qzdba::qzdbcolFilesize | qzdba::qzdbcolTitle |
                                                   qzdba::qzdbcolLastWriteTime | qzdba::qzdbcolFileFlags |
                                                   qzdba::qzdbcolBackupTime,
                                               false));
        const int32_t executed = read->Execute(-1);
        CWideString error;
        access->GetLastErrorText(error);
        EXPECT_GE(executed, 0) << error.ToUtf8();
        qzdba::IQZDBDataSet* row = nullptr;
        while (read->Fetch(&row) >= 0 && row != nullptr)
        {
            FileRow r;
            CWideString directory, name, title;
            row->GetFileID(&r.id);
            row->GetDirectory(directory);
            row->GetFilename(name);
            row->GetFilesize(&r.size);
            platform::FILETIME time{};
            row->GetLastWriteTime(&time);
            r.lastWrite = platform::ToUInt64(time);
            if (row->GetTitle(title) >= 0)
                r.title = title.ToU16String();
            row->GetFileFlags(&r.flags);
            if (row->GetBackupTime(&time) >= 0)
                r.backupTime = platform::ToUInt64(time);
            rows[(directory + name).ToU16String()] = r;
            row->Release();
            row = nullptr;
        }
        read->Release();
        return rows;
    }
    qzdba::IQZDBAccess* access = nullptr;
    int32_t status = 0;
    std::string text;
};

}  // namespace conversiontest
