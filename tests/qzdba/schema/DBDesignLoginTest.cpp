// Schema verification as a login runs it: the first login builds the
// schema, later logins find it current.
#include <gtest/gtest.h>

#include <memory>

#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/AccessMapSupport.h"

using namespace qzdbatest;

namespace {

class DesignLogin : public FreshServerTest
{
};

std::string LoginFailure(qzdba::CDBAccessMap* map)
{
    const int32_t result = map->Login(0, nullptr, false);
    if (result == 0)
        return "";
    CWideString text;
    map->GetLastErrorText(text);
    return "status " + std::to_string(result) + ": " + text.ToUtf8();
}

FBL::IDatabase* Database(qzdba::CDBAccessMap* map)
{
    qzdba::CErrorStatus status;
    qzdba::CDBAccess* connection = map->GetDBAccessPtr(status);
    return connection != nullptr ? connection->GetDatabase() : nullptr;
}

}  // namespace

TEST_F(DesignLogin, LaterLoginsRunNoDDLAndUpgradeOnlyWhatIsOlder)
{
    auto first = std::make_unique<MapHolder>();
    ASSERT_EQ(LoginFailure(first->map), "");
    FBL::IDatabase* db = Database(first->map);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(5)) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0"), "30");

    // Another map, as another process has, verifies the same database.
    uint64_t before = qzdba::DesignStatementCount();
    {
        MapHolder second;
        ASSERT_EQ(LoginFailure(second.map), "");
        EXPECT_EQ(second->Logout(), 0);
    }
    EXPECT_EQ(qzdba::DesignStatementCount(), before);

    // With one stored version lowered by hand only that object changes
    // (once no other attachment holds it).
    Exec(db, {u"COMMENT ON INDEX UK_TVolume IS NULL"});
    EXPECT_EQ((*first)->Logout(), 0);
    first.reset();
    before = qzdba::DesignStatementCount();
    MapHolder third;
    ASSERT_EQ(LoginFailure(third.map), "");
    EXPECT_EQ(qzdba::DesignStatementCount() - before, 3u);
    EXPECT_EQ(Single(Database(third.map), u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$INDICES "
                                          u"WHERE RDB$INDEX_NAME='UK_TVOLUME'"),
              "VERSION(1)");
    EXPECT_EQ(third->Logout(), 0);
}
