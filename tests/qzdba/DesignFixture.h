#pragma once
// Fresh databases on the test program's private server, a connection with
// a schema design on each, and small helpers to run SQL on them. Free of
// the test framework, so that the benchmarks use them too.
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "fbl/Database.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/EventLog.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/support/FirebirdFixture.h"

namespace qzdbatest {

inline FBL::IGDS* Gds()
{
    static FBL::GDS gds(FBL::GDSFactory(CWideString::FromUtf8(telu::test::Firebird().clientLibrary)));
    return gds.intf();
}

inline CWideString Server()
{
    const telu::test::FirebirdInstance& fb = telu::test::Firebird();
    return CWideString::FromUtf8(fb.host + "/" + std::to_string(fb.port));
}

// A new empty database file under the program's temporary folder, in a
// folder of its own: a test run again (or another test of the same name)
// never meets the file an earlier one made.
inline std::string CreateDatabase(const std::string& name)
{
    const std::string path = telu::test::MakeTempFolder("design") + "/" + name + ".fdb";
    const CWideString password = CWideString::FromUtf8(telu::test::Firebird().sysdbaPassword);
    FBL::Database maker(Gds()->DatabaseFactory(Server(), CWideString::FromUtf8(path), u"SYSDBA", password, u"",
                                               u"PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8"));
    maker->Create(3);
    return path;
}

inline FBL::Database Connect(const std::string& path)
{
    const CWideString password = CWideString::FromUtf8(telu::test::Firebird().sysdbaPassword);
    FBL::Database db(Gds()->DatabaseFactory(Server(), CWideString::FromUtf8(path), u"SYSDBA", password));
    db->Connect();
    return db;
}

// A connection holding its own reference; released with the holder.
struct ConnectionHolder
{
    ConnectionHolder(qzdba::CDBDesign* design, const std::string& path) : connection(new qzdba::CDBAccess(design))
    {
        connection->AddRef();
        connection->SetDatabase(Connect(path).intf());
    }
    ~ConnectionHolder() { connection->Release(); }
    ConnectionHolder(const ConnectionHolder&) = delete;
    ConnectionHolder& operator=(const ConnectionHolder&) = delete;

    qzdba::CDBAccess* operator->() const { return connection; }
    qzdba::CDBAccess* get() const { return connection; }

    qzdba::CDBAccess* connection;
};

// A fresh database with the whole schema, verified once. A failed
// verification leaves as a std::runtime_error that carries the engine's text.
struct VerifiedDatabase
{
    explicit VerifiedDatabase(const std::string& name) : path(CreateDatabase(name)), connection(&design, path)
    {
        try
        {
            Verify();
        }
        catch (const FBL::Exception& e)
        {
            throw std::runtime_error("verification failed: " + CWideString(e.ErrorMessage()).ToUtf8());
        }
    }
    FBL::IDatabase* db() const { return connection->GetDatabase(); }
    void Verify() { design.VerifyDBObjects(connection.get()); }

    qzdba::CDBDesign design;
    std::string path;
    ConnectionHolder connection;
};

// How many design statements `run` executes.
inline uint64_t DesignStatementsOf(const std::function<void()>& run)
{
    const uint64_t before = qzdba::DesignStatementCount();
    run();
    return qzdba::DesignStatementCount() - before;
}

// Runs each statement in its own committed transaction.
inline void Exec(FBL::IDatabase* db, const std::vector<std::u16string>& statements)
{
    for (const std::u16string& sql : statements)
    {
        FBL::Transaction tx(FBL::TransactionFactory(db));
        tx->Start();
        FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
        st->Execute(CWideString(sql));
        tx->Commit();
    }
}

// A column of the current row as text ("<null>" for NULL).
using CellReader = std::function<std::string(FBL::IStatement*, int)>;

// A text column as stored, without trailing blanks.
inline std::string TextCell(FBL::IStatement* st, int column)
{
    CWideString value;
    if (st->Get(column, value))
        return "<null>";
    value.TrimRight();
    return value.ToUtf8();
}

// The rows of a query, each column as `cell` reads it, fields joined by "|".
inline std::vector<std::string> Rows(FBL::IDatabase* db, const std::u16string& sql, const CellReader& cell = TextCell)
{
    FBL::Transaction tx(FBL::TransactionFactory(db));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(db, tx.intf()));
    st->Execute(CWideString(sql));
    std::vector<std::string> rows;
    while (st->Fetch())
    {
        std::string row;
        for (int c = 1; c <= st->Columns(); ++c)
        {
            if (c > 1)
                row += "|";
            row += cell(st.intf(), c);
        }
        rows.push_back(row);
    }
    tx->Commit();
    return rows;
}

inline std::string Single(FBL::IDatabase* db, const std::u16string& sql, const CellReader& cell = TextCell)
{
    std::vector<std::string> rows = Rows(db, sql, cell);
    return rows.empty() ? std::string("<none>") : rows.front();
}

// Drops every trigger and stored procedure, so that a test can reshape
// tables under them and insert rows without their side effects; a
// verification creates them again. Procedures that others use go last.
inline void DropAllCode(FBL::IDatabase* db)
{
    for (const std::string& name :
         Rows(db, u"SELECT TRIM(RDB$TRIGGER_NAME) FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0"))
        Exec(db, {u"DROP TRIGGER " + CWideString::FromUtf8(name).ToU16String()});
    for (int round = 0; round < 50; ++round)
    {
        const std::vector<std::string> names =
            Rows(db, u"SELECT TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0");
        if (names.empty())
            return;
        for (const std::string& name : names)
        {
            try
            {
                Exec(db, {u"DROP PROCEDURE " + CWideString::FromUtf8(name).ToU16String()});
            }
            catch (const FBL::Exception&)
            {
                // Still used by another procedure: the next round.
            }
        }
    }
}

// An engine failure as the client layer reports it, for the error paths.
class FakeEngineError : public FBL::Exception
{
public:
    FakeEngineError(int sqlCode, int engineCode, const char16_t* message, const char16_t* origin)
        : m_sqlCode(sqlCode), m_engineCode(engineCode), m_message(message), m_origin(origin)
    {
    }
    const char16_t* Origin() const override { return m_origin.GetString(); }
    const char16_t* ErrorMessage() const override { return m_message.GetString(); }
    int SqlCode() const override { return m_sqlCode; }
    int EngineCode() const override { return m_engineCode; }

private:
    int m_sqlCode;
    int m_engineCode;
    CWideString m_message;
    CWideString m_origin;
};

// A file's whole content; "" when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last line of the service's event log that holds `text`; empty when none.
inline std::string LastEventLine(const std::string& text)
{
    std::istringstream lines(ReadFile(platform::EventLogPath(u"Telu")));
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            last = line;
    return last;
}

// The message of an FBL::Exception thrown by f, "" when none was thrown.
inline std::string FailureOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const FBL::Exception& e)
    {
        return CWideString(e.ErrorMessage()).ToUtf8();
    }
    return "";
}

}  // namespace qzdbatest
