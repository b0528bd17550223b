// The access map's operations on the calling thread's connection: the
// database's identity, its file path, the files-changed signal and the
// mirroring of file-system changes, through a logged-in map.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "qzdba/connection/DBLocation.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/EventFixture.h"

namespace {

using qzdbatest::FreshServerTest;
using qzdbatest::MapHolder;

class ClientOperations : public FreshServerTest
{
protected:
    // The query's first column on the map's own connection, as text.
    static std::string Query(qzdba::CDBAccessMap* map, const std::u16string& sql)
    {
        qzdba::CErrorStatus status;
        qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
        if (connection == nullptr)
            return "<no connection>";
        return qzdbatest::Single(connection->GetDatabase(), sql);
    }
    static void Exec(qzdba::CDBAccessMap* map, const std::u16string& sql)
    {
        qzdba::CErrorStatus status;
        qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
        ASSERT_NE(connection, nullptr);
        try
        {
            qzdbatest::Exec(connection->GetDatabase(), {sql});
        }
        catch (const FBL::Exception& e)
        {
            FAIL() << CWideString(e.ErrorMessage()).ToUtf8();
        }
    }
};

bool IsGuidText(const CWideString& text)
{
    static const std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
    return std::regex_match(text.ToUtf8(), form);
}

TEST_F(ClientOperations, DatabaseIdentityIsMadeOnceAndKept)
{
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    Exec(map.map, u"DELETE FROM T_DatabaseInfo");

    CWideString first;
    ASSERT_EQ(map->GetDatabaseGUID(first), 0);
    EXPECT_TRUE(IsGuidText(first)) << first.ToUtf8();
    CWideString second;
    ASSERT_EQ(map->GetDatabaseGUID(second), 0);
    EXPECT_EQ(second.ToUtf8(), first.ToUtf8());
    EXPECT_EQ(Query(map.map, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_DatabaseInfo"), "1");
    EXPECT_EQ(Query(map.map, u"SELECT C_DBInfoGUID FROM T_DatabaseInfo"), first.ToUtf8());

    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(ClientOperations, FilePathAndFilesChangedSignalAnswerOnTheConnection)
{
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    QzOSAL::QzPath path;
    ASSERT_EQ(map->GetDatabaseFilePath(path), 0);
    EXPECT_EQ(path.GetPath().ToUtf8(), map->GetDatabaseFile().GetPath().ToUtf8());
    EXPECT_EQ(path.GetNameExt().ToUtf8(), "brenvo.fdb");

    // The signal is the database event that tells clients files changed:
    // it must arrive, once.
    struct Recorder : FBL::EventInterface
    {
        void HandleEvent(FBL::IDatabase*, const CWideString& name, int count) override
        {
            if (name.ToUtf8() == "EVT_NAKED_NEW_FILE")
                arrived += count;
        }
        int arrived = 0;
    } recorder;
    qzdba::CErrorStatus status;
    qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
    ASSERT_NE(connection, nullptr);
    FBL::IDatabase* db = connection->GetDatabase();
    db->DefineEvent(CWideString(u"EVT_NAKED_NEW_FILE"), &recorder);
    qzdba::IQZDBAccess_TELU* service = map.map;
    EXPECT_EQ(service->PostFileChangedEvent(), 0);
    EXPECT_TRUE(qzdbatest::DispatchEventsUntil(db, [&] { return recorder.arrived > 0; }));
    EXPECT_EQ(recorder.arrived, 1);
    db->RemoveEventHandler(&recorder);
    EXPECT_EQ(map->Logout(), 0);
}

TEST_F(ClientOperations, FileChangesReachTheCatalogueAndFailuresComeBackAsStatus)
{
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    const std::string folder = telu::test::MakeTempFolder("client ops");
    std::ofstream(folder + "/o'song.mp3") << "x";
    std::string windows = "C:" + folder + "/";
    for (char& c : windows)
        if (c == '/')
            c = '\\';
    const CWideString dir = CWideString::FromUtf8(windows);
    const CWideString file = dir + u"o'song.mp3";

    qzdba::IQZDBWrite* writer = nullptr;
    ASSERT_EQ(map->CreateWrite(&writer), 0);
    writer->SetPath(file);
    ASSERT_EQ(writer->Execute(), 0);
    int32_t id = 0;
    ASSERT_EQ(writer->GetFileID(&id), 0);
    ASSERT_EQ(writer->Commit(), 0);
    writer->Release();
    const std::u16string count = u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM T_Files WHERE C_FileID=" +
                                 CWideString::FromUtf8(std::to_string(id)).ToU16String();
    ASSERT_EQ(Query(map.map, count), "1");

    // A folder cannot become a file; the map turns the refusal into its status.
    EXPECT_EQ(map->LocalFileChange(dir, file, 1), qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(map->FileChange(1, u"\\a\\", u"\\a\\b.mp3", 1), qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(Query(map.map, count), "1");

    EXPECT_EQ(map->LocalFileChange(file, nullptr, 1), 0);
    EXPECT_EQ(Query(map.map, count), "0");
    EXPECT_EQ(map->Logout(), 0);
}

}  // namespace
