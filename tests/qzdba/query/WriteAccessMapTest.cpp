// Writers made by a logged-in access map: the factory slot and the flag that
// only files beside the database may carry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qzdba/connection/DBLocation.h"
#include "qzdba/query/WriteStatement.h"
#include "tests/qzdba/AccessMapSupport.h"

namespace {

using qzdbatest::FreshServerTest;
using qzdbatest::MapHolder;

class WriteThroughAccessMap : public FreshServerTest
{
};

std::u16string ToWindows(const std::string& hostPath)
{
    std::string path = "C:" + hostPath;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return CWideString::FromUtf8(path).ToU16String();
}

// The stored file flags of a file, read on the writer's own connection.
std::string StoredFlags(qzdba::CDBAccessMap* map, int32_t id)
{
    qzdba::CErrorStatus status;
    qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
    if (connection == nullptr)
        return "<no connection>";
    return qzdbatest::Single(connection->GetDatabase(),
                             u"SELECT CAST(C_FileFlags AS VARCHAR(20)) FROM T_Files WHERE C_FileID=" +
                                 CWideString::FromUtf8(std::to_string(id)).ToU16String());
}

TEST_F(WriteThroughAccessMap, OnlyFilesBesideTheDatabaseKeepTheBackupableFlag)
{
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);

    // The host folder of the database file, and a folder elsewhere.
    std::string inside = qzdba::DatabaseHostPath(map->GetDatabaseFile()).ToUtf8();
    inside = inside.substr(0, inside.rfind('/') + 1) + "inside.mp3";
    const std::string outside = telu::test::MakeTempFolder("outside") + "/outside.mp3";
    std::ofstream(inside) << "x";
    std::ofstream(outside) << "x";

    qzdba::IQZDBWrite* writer = nullptr;
    ASSERT_EQ(map->CreateWrite(&writer), 0);
    ASSERT_NE(writer, nullptr);
    struct Case
    {
        const std::string& hostPath;
        const char* flags;
    };
    const Case cases[] = {{inside, "16777216"}, {outside, "0"}};
    for (const Case& c : cases)
    {
        const std::u16string path = ToWindows(c.hostPath);
        writer->SetPath(path.c_str());
        writer->SetFileFlags(qzdba::qzdbffDBBackupable);
        ASSERT_EQ(writer->Execute(), 0) << c.hostPath;
        ASSERT_EQ(writer->Commit(), 0);
        int32_t id = 0;
        ASSERT_EQ(writer->GetFileID(&id), 0);
        EXPECT_EQ(StoredFlags(map.map, id), c.flags) << c.hostPath;
    }
    EXPECT_EQ(writer->Release(), 0);
    EXPECT_EQ(map->Logout(), 0);
}

}  // namespace
