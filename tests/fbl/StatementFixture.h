#pragma once
// One database on the test program's private server for the statement, blob
// and array tests, and a started transaction per test.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "fbl/Database.h"
#include "fbl/Exception.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "tests/fbl/Failures.h"
#include "tests/support/FirebirdFixture.h"

namespace fbltest {

inline std::string Text(const CWideString& s) { return s.ToUtf8(); }

// A database created once per program, attached once per test. A suite
// makes its tables anew (RECREATE): a repeated run finds the last run's.
class DatabaseTest : public ::testing::Test
{
protected:
    static FBL::Database Connect()
    {
        const telu::test::FirebirdInstance& fb = telu::test::Firebird();
        static std::string path = telu::test::MakeTempFolder("statements") + "/statements.fdb";
        static FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(fb.clientLibrary)));
        CWideString server = CWideString::FromUtf8(fb.host + "/" + std::to_string(fb.port));
        CWideString password = CWideString::FromUtf8(fb.sysdbaPassword);
        static bool created = false;
        if (!created)
        {
            FBL::Database maker(gds->DatabaseFactory(server, CWideString::FromUtf8(path), u"SYSDBA", password, u"",
                                                     u"PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8"));
            maker->Create(3);
            created = true;
        }
        FBL::Database db(gds->DatabaseFactory(server, CWideString::FromUtf8(path), u"SYSDBA", password));
        db->Connect();
        return db;
    }

    void SetUp() override
    {
        db = Connect();
        tx = FBL::TransactionFactory(db.intf());
        tx->Start();
    }

    void TearDown() override
    {
        if (tx && tx->Started())
            tx->Rollback();
    }

    FBL::Statement NewStatement(const CWideString& sql = CWideString())
    {
        return FBL::Statement(FBL::StatementFactory(db.intf(), tx.intf(), sql));
    }

    // Runs DDL in its own committed transaction.
    static void Ddl(const FBL::Database& on, std::initializer_list<CWideString> statements)
    {
        FBL::Transaction t(FBL::TransactionFactory(on.intf()));
        t->Start();
        FBL::Statement s(FBL::StatementFactory(on.intf(), t.intf()));
        for (const CWideString& sql : statements)
            s->ExecuteImmediate(sql);
        t->Commit();
    }

    void Ddl(const CWideString& sql) { Ddl(db, {sql}); }

    // Starts a fresh transaction after committing the current one.
    void CommitAndRestart()
    {
        tx->Commit();
        tx->Start();
    }

    FBL::Database db;
    FBL::Transaction tx;
};

}  // namespace fbltest
