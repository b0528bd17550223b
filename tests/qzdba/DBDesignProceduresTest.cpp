// The lookup, category and maintenance procedures on real rows.
#include <gtest/gtest.h>

#include "tests/qzdba/SchemaCodeFixture.h"

using namespace qzdbatest;

namespace {

VerifiedDatabase& Lookups()
{
    static VerifiedDatabase database("procedures");
    return database;
}

}  // namespace

TEST(DBDesignProcedures, FreshSchemaHoldsEveryProcedureAndTriggerAtItsVersion)
{
    FBL::IDatabase* db = Lookups().db();
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG=0"), "36");
    EXPECT_EQ(One(db, u"SELECT COUNT(*) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0"), "34");
    EXPECT_EQ(One(db, u"SELECT 1, 'x' FROM RDB$DATABASE"), "1|x");
}
