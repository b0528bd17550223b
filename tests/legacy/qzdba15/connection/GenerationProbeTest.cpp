// The current library's generation probe on a database that the legacy
// catalogue made, on one with the current schema and on an empty one.
#include "qzdba/connection/Generation.h"
#include "tests/legacy/LegacyReaderSupport.h"
#include "tests/qzdba/DesignFixture.h"

namespace legacytest {
namespace {

TEST(LegacyGeneration, ProbeTellsTheOlderSchemaFromTheCurrentOne)
{
    UseInstance();
    SetConfigString(u"Collation 1", u"QZ_WIN1252_NC");
    qz::CDBAccessMap::Instance().ResetForTests();
    const std::string older = CreateEmptyDatabase("probe-older");
    {
        FBL::Database legacy = AttachAdmin(older);
        Raised r = RaisedBy([&] { qz::VerifySchema(legacy.intf()); });
        ASSERT_FALSE(r.any) << r.text;
    }
    qzdbatest::VerifiedDatabase current("probe_current");
    const std::string empty = qzdbatest::CreateDatabase("probe_empty");
    const std::string gstat = telu::test::Firebird().folder + "/bin/gstat";

    struct Case
    {
        std::string path;
        qzdba::EDBGeneration generation;
    };
    for (const Case& c : {Case{older, qzdba::EDBGeneration::Older}, Case{current.path, qzdba::EDBGeneration::Current},
                          Case{empty, qzdba::EDBGeneration::Current}})
    {
        ::FBL::Database db = qzdbatest::Connect(c.path);
        EXPECT_EQ(c.generation, qzdba::ProbeGeneration(db.intf())) << c.path;
        EXPECT_EQ(c.generation, qzdba::ProbeFileGeneration(gstat, c.path, 12, db.intf())) << c.path;
    }
}

}  // namespace
}  // namespace legacytest

#include "tests/qzdba/AccessMapSupport.h"

namespace legacytest {
namespace {

TEST(LegacyGeneration, CurrentLoginRefusesTheOlderDatabaseAndLeavesItAlone)
{
    UseInstance();
    SetConfigString(u"Collation 1", u"QZ_WIN1252_NC");
    qz::CDBAccessMap::Instance().ResetForTests();
    const std::string older = CreateEmptyDatabase("refused-older");
    {
        FBL::Database legacy = AttachAdmin(older);
        Raised r = RaisedBy([&] { qz::VerifySchema(legacy.intf()); });
        ASSERT_FALSE(r.any) << r.text;
        RunSql(legacy.intf(), "INSERT INTO T_User (C_User) VALUES ('keep')");
    }
    auto snapshot = [&] {
        FBL::Database legacy = AttachAdmin(older);
        return std::to_string(Scalar(legacy.intf(), "SELECT COUNT(*) FROM RDB$RELATIONS")) + "/" +
               std::to_string(Scalar(legacy.intf(), "SELECT COUNT(*) FROM RDB$PROCEDURES")) + "/" +
               std::to_string(Scalar(legacy.intf(), "SELECT COUNT(*) FROM T_User WHERE C_User = 'keep'"));
    };
    const std::string before = snapshot();

    qzdbatest::RegisterInstance();
    qzdbatest::RestoreFreshServer();
    {
        const CWideString path = CWideString::FromUtf8(older);
        qzdbatest::MapHolder map(path.GetString());
        EXPECT_EQ(qzdba::QZDB_E_WRONG_ODS, map->Login(0, nullptr, false));
        map->Logout();
    }
    qzdbatest::RestoreFreshServer();
    EXPECT_EQ(before, snapshot());
}

}  // namespace
}  // namespace legacytest
