#pragma once
// Tests of the usage history, favourites and online-service objects log in
// through the process-wide access map, as clients do, and look at the rows
// with plain SQL on the same connection's database.
#include <gtest/gtest.h>

#include <string>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/ReadFixture.h"
#include "tests/qzdba/SchemaCodeFixture.h"

namespace qzdbatest {

class GlobalMapTest : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        ASSERT_NE(qzdba::CDBAccessMap::GetGlobalDBAccessMap(map), 0);
        qzdba::CErrorStatus status;
        connection = map->GetDBAccessPtr(status);
        ASSERT_NE(connection, nullptr) << status.GetText().ToUtf8();
    }
    void TearDown() override
    {
        if (map != nullptr)
            map->Release();
        qzdba::CDBAccessMap::LogoutGlobalMap();
        FreshServerTest::TearDown();
    }

    FBL::IDatabase* db() const { return connection->GetDatabase(); }

    // A file in a folder of its own, so that tests sharing the database do
    // not see each other's files.
    int File(const std::u16string& folder, const std::u16string& name)
    {
        const int dir = DirId(db(), u"\\" + folder + u"\\", 1, 77);
        return NewFile(db(), dir, name, 0x1);
    }

    qzdba::CDBAccessMap* map = nullptr;
    qzdba::CDBAccess* connection = nullptr;
};

}  // namespace qzdbatest
