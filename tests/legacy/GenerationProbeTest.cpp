// The current library's generation probe on a database that the legacy
// catalogue made, on one with the current schema and on an empty one.
#include "qzdba/Generation.h"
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
