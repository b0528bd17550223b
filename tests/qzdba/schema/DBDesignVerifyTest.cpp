// Verification of a whole database against the schema catalogue.
#include <gtest/gtest.h>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

using namespace qzdbatest;

namespace {

// One database verified once for the tests that only read it.
VerifiedDatabase& Fresh()
{
    static VerifiedDatabase schema("fresh");
    return schema;
}

FBL::IDatabase* FreshDb() { return Fresh().db(); }

}  // namespace

TEST(DBDesignVerify, SecondVerificationRunsNoStatement)
{
    VerifiedDatabase& schema = Fresh();
    const uint64_t before = qzdba::DesignStatementCount();
    schema.design.VerifyDBObjects(schema.connection.get());
    EXPECT_EQ(qzdba::DesignStatementCount(), before);

    // A second design object, as a second process would have, finds the
    // same: every stored version reads back as current.
    qzdba::CDBDesign other;
    ConnectionHolder second(&other, schema.path);
    other.VerifyDBObjects(second.get());
    EXPECT_EQ(qzdba::DesignStatementCount(), before);
}

TEST(DBDesignVerify, FreshDatabaseHoldsEveryObjectOnce)
{
    FBL::IDatabase* db = FreshDb();
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0"), "30");
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$RELATION_FIELDS RF JOIN RDB$RELATIONS R ON "
                         u"R.RDB$RELATION_NAME=RF.RDB$RELATION_NAME WHERE R.RDB$SYSTEM_FLAG=0"),
              "151");
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$RELATION_CONSTRAINTS C JOIN RDB$RELATIONS R ON "
                         u"R.RDB$RELATION_NAME=C.RDB$RELATION_NAME WHERE R.RDB$SYSTEM_FLAG=0 AND "
                         u"C.RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY','UNIQUE','FOREIGN KEY','CHECK')"),
              "76");
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$GENERATORS WHERE RDB$SYSTEM_FLAG=0"), "19");
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$EXCEPTIONS"), "11");
    EXPECT_EQ(Single(db, u"SELECT CAST(COUNT(*) AS VARCHAR(10)) FROM RDB$FUNCTIONS WHERE RDB$SYSTEM_FLAG=0"), "6");
    EXPECT_EQ(Single(db, u"SELECT CAST(GEN_ID(G_CategoryID,0) AS VARCHAR(10)) FROM RDB$DATABASE"), "1");
}

TEST(DBDesignVerify, RecomputesStatisticsOfEveryIndexThatExists)
{
    FBL::IDatabase* db = FreshDb();
    // Collections of their own, as the flat re-verification makes them.
    qzdba::CConstraints constraints;
    qzdba::CIndexes indexes;
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    const uint64_t before = qzdba::DesignStatementCount();
    ASSERT_EQ(FailureOf([&] {
                  constraints.RecomputeAll(tx.intf(), db);
                  indexes.RecomputeAll(tx.intf(), db);
              }),
              "");
    // 75 keys (the check has no index) and 12 indexes.
    EXPECT_EQ(qzdba::DesignStatementCount() - before, 87u);
    tx->Commit();
}

TEST(DBDesignVerify, NullEnabledUniquesAreTreatedWhenNewOrForced)
{
    FBL::IDatabase* db = FreshDb();
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    uint64_t before = qzdba::DesignStatementCount();
    // A new collection has found nothing: every null-enabled key is treated.
    qzdba::CConstraints fresh;
    fresh.UpdateNullEnabledUniques(tx.intf(), db, false);
    EXPECT_EQ(qzdba::DesignStatementCount() - before, 3u);

    // After a read that finds them current, only force treats them.
    FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
    fresh.ReadExisting(st.intf());
    before = qzdba::DesignStatementCount();
    fresh.UpdateNullEnabledUniques(tx.intf(), db, false);
    EXPECT_EQ(qzdba::DesignStatementCount() - before, 0u);
    fresh.UpdateNullEnabledUniques(tx.intf(), db, true);
    EXPECT_EQ(qzdba::DesignStatementCount() - before, 3u);
    tx->Commit();

    // Before the tables exist the update fails quietly.
    const std::string path = CreateDatabase("no_tables");
    FBL::Database empty = Connect(path);
    FBL::Transaction emptyTx(FBL::TransactionFactory(empty.intf()));
    emptyTx->Start();
    qzdba::CConstraints other;
    EXPECT_EQ(FailureOf([&] { other.UpdateNullEnabledUniques(emptyTx.intf(), empty.intf(), true); }), "");
    emptyTx->Commit();
}

// The catalogue read takes a description's first bytes as text where the
// catalogue query names the blob; both must find the same version, also for
// texts of multi-byte characters and texts longer than the 80 bytes read.
TEST(DBDesignVerify, StoredVersionsReadTheSameAsTextAndAsBlob)
{
    FBL::IDatabase* db = FreshDb();
    qzdba::CDBDesign design;
    qzdba::CStoredProcedures& procedures = design.m_procedures;
    qzdba::CNamedObjectVersioned* procedure = nullptr;
    for (qzdba::CNamedObject* member : procedures.Members())
        if (auto* p = dynamic_cast<qzdba::CNamedObjectVersioned*>(member); p != nullptr && p->GetWantedVersion() > 0)
        {
            procedure = p;
            break;
        }
    ASSERT_NE(procedure, nullptr);
    const std::u16string name(procedure->GetName());
    const std::u16string e = u"\u00e9";  // two bytes in UTF-8
    auto repeat = [](const std::u16string& s, int n) {
        std::u16string out;
        for (int i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const struct
    {
        std::u16string literal;
        int expected;
    } cases[] = {
        {u"NULL", 0},
        {u"'VERSION(7)" + std::u16string(70, u' ') + u"'", 7},
        {u"'VERSION(12)'", 12},
        {u"'VERSION(x)'", 0},
        {u"'VERSION('", 0},
        {u"'VERSION(9)" + repeat(e, 100) + u"'", 9},   // longer than 80 bytes
        {u"'VERSION(4)" + repeat(e, 40) + u"'", 4},    // the 80th byte inside a character
        {u"'" + e + u"VERSION(3)'", 0},
        {u"'VERSION(" + std::u16string(70, u'0') + u"5)'", 0},  // ")" only after the 79th byte
        {u"'VERSION(" + std::u16string(69, u'0') + u"5)'", 5},
    };
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(CWideString(std::u16string_view(c.literal)).ToUtf8());
        st->ExecuteImmediate(CWideString(std::u16string_view(u"COMMENT ON PROCEDURE " + name + u" IS " + c.literal)));

        procedures.ResetFound();
        procedures.ReadExisting(st.intf());
        EXPECT_TRUE(procedure->IsFound());
        EXPECT_EQ(procedure->GetFoundVersion(), c.expected) << "as text";

        procedure->ResetFound();
        st->Prepare(CWideString(procedures.GetQuery()));
        st->Execute();
        CWideString found;
        while (st->Fetch())
        {
            st->Get(1, found);
            found.TrimRight();
            if (found.CompareNoCase(CWideString(std::u16string_view(name))) == 0)
            {
                procedure->SetFound(st.intf());
                st->Close();
                break;
            }
        }
        EXPECT_TRUE(procedure->IsFound());
        EXPECT_EQ(procedure->GetFoundVersion(), c.expected) << "as blob";
    }
    tx->Rollback();
}
