// The framework of the schema catalogue: named objects, stored versions,
// collections with their catalogue queries, and the verification.
#include "qzdba/schema/DBDesign.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "fbl/Blob.h"
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

namespace {

std::atomic<uint64_t> g_designStatements{0};

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

constexpr int kVersionBytes = 80;

// Engine codes of a metadata update that found its object in use: the
// statement itself fails with "unsuccessful metadata update", a commit that
// runs the deferred work with a lock conflict.
constexpr int kSqlCodeNoMetaUpdate = -607;
constexpr int kEngineNoMetaUpdate = 335544351;
constexpr int kSqlCodeLockConflict = -901;
constexpr int kEngineLockConflict = 335544345;

CWideString DesignExceptionText(const FBL::Exception& e)
{
    CWideString text(e.Origin());
    text += u" :\n";
    text += e.ErrorMessage();
    return text;
}

}  // namespace

bool NoCaseLess::operator()(std::u16string_view a, std::u16string_view b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        const char16_t x = FoldAscii(a[i]);
        const char16_t y = FoldAscii(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view part)
{
    if (part.empty())
        return true;
    if (part.size() > text.size())
        return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, part.size()), part))
            return true;
    return false;
}

std::string FormatObjectVersion(int version)
{
    char buffer[32];
    std::string text = "VERSION(";
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), version);
    text.append(buffer, result.ptr);
    text += ')';
    text.resize(kVersionBytes, ' ');
    return text;
}

int ParseObjectVersion(const char* bytes, int length)
{
    // "VERSION(n)" is ten bytes at the least; shorter texts are no version.
    if (bytes == nullptr || length < 10)
        return 0;
    std::string_view text(bytes, static_cast<size_t>(std::min(length, kVersionBytes - 1)));
    const size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    constexpr std::string_view prefix = "VERSION(";
    if (text.substr(0, prefix.size()) != prefix)
        return 0;
    text.remove_prefix(prefix.size());
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data() || ptr == text.data() + text.size() || *ptr != ')')
        return 0;
    return value;
}

void ExecuteDesignStatement(FBL::IStatement* statement, const CWideString& text, const char16_t* logPrefix)
{
    if (logPrefix != nullptr)
        CDBAccess::Log(3, CWideString(logPrefix) + text + u"\n");
    statement->Prepare(text);
    statement->Execute();
    g_designStatements.fetch_add(1, std::memory_order_relaxed);
}

uint64_t DesignStatementCount() { return g_designStatements.load(std::memory_order_relaxed); }

void CommitAndRestart(FBL::IStatement* statement)
{
    FBL::ITransaction* transaction = statement->Transaction();
    transaction->Commit();
    transaction->Start();
}

bool IsObjectInUseError(const FBL::Exception& e)
{
    const bool metadata = e.SqlCode() == kSqlCodeNoMetaUpdate && e.EngineCode() == kEngineNoMetaUpdate;
    const bool commit = e.SqlCode() == kSqlCodeLockConflict && e.EngineCode() == kEngineLockConflict;
    if (!metadata && !commit)
        return false;
    // The exception carries only the primary code; which object was in use
    // is in the text, worded "object INDEX \"NAME\" is in use".
    std::u16string_view message(e.ErrorMessage() != nullptr ? e.ErrorMessage() : u"");
    return ContainsNoCase(message, u"unsuccessful metadata update") && ContainsNoCase(message, u"is in use");
}

// ---------------------------------------------------------------------------

void CNamedObject::SetFound(FBL::IStatement*) { m_found = 1; }

void CNamedObject::ResetFound() { m_found = 0; }

void CNamedObject::Drop(FBL::IStatement*)
{
    throw CFBLExtensionException(CWideString(u"NamedObject::Drop"), CWideString(u"not overridden"), QZDB_E_FAIL);
}

void CNamedObjectVersioned::SetFound(FBL::IStatement* statement)
{
    m_found = 1;
    if (m_wantedVersion <= 0)
        return;
    if (statement->IsNull(2))
    {
        m_foundVersion = 0;
        return;
    }
    if (statement->ColumnType(2) != FBL::sdBlob)
    {
        // The same bytes a blob read takes: at most 80, the 80th forced to zero.
        char text[kVersionBytes] = {};
        int length = kVersionBytes;
        statement->Get(2, text, length);
        text[kVersionBytes - 1] = 0;
        m_foundVersion = ParseObjectVersion(text, length);
        return;
    }
    FBL::Blob blob = FBL::BlobFactory(statement->Database(), statement->Transaction());
    statement->Get(2, blob);
    blob->Open();
    char buffer[kVersionBytes] = {};
    int total = 0;
    while (total < kVersionBytes)
    {
        const int read = blob->Read(buffer + total, kVersionBytes - total);
        if (read <= 0)
            break;
        total += read;
    }
    buffer[kVersionBytes - 1] = 0;
    m_foundVersion = ParseObjectVersion(buffer, total);
}

void CNamedObjectVersioned::ResetFound()
{
    m_found = 0;
    m_foundVersion = 0;
}

CWideString CNamedObjectVersioned::CommentTarget(const char16_t* systemTable) const
{
    std::u16string_view table(systemTable);
    const char16_t* kind = table == u"RDB$PROCEDURES" ? u"PROCEDURE "
                           : table == u"RDB$TRIGGERS" ? u"TRIGGER "
                           : table == u"RDB$INDICES"  ? u"INDEX "
                                                      : nullptr;
    if (kind == nullptr)
        return CWideString();
    return CWideString(kind) + m_name;
}

void CNamedObjectVersioned::UpdateVersion(FBL::IStatement* statement, const char16_t* systemTable,
                                          const char16_t*)
{
    CWideString log;
    log.Format(u"Update version of object:%s from %i to %i\n", m_name, m_foundVersion, m_wantedVersion);
    CDBAccess::Log(3, log);
    // The system tables are read-only; the description is written as a
    // comment, padded so that every reader finds the whole text.
    const CWideString target = CommentTarget(systemTable);
    if (target.IsEmpty())
        return;
    CWideString text = u"COMMENT ON " + target + u" IS '";
    text += CWideString(FormatObjectVersion(m_wantedVersion).c_str());
    text += u"'";
    ExecuteDesignStatement(statement, text, nullptr);
}

// ---------------------------------------------------------------------------

void CNamedObjects::Add(CNamedObject* member)
{
    m_index.emplace(std::u16string_view(member->GetName()), member);
    m_list.push_back(member);
}

void CNamedObjects::ResetFound()
{
    for (CNamedObject* member : m_list)
        member->ResetFound();
}

void CNamedObjects::CreateAll(FBL::IStatement* statement, CDBAccess* connection, bool partialCommit)
{
    for (CNamedObject* member : m_list)
    {
        member->Create(statement, connection);
        if (partialCommit)
            CommitAndRestart(statement);
    }
}

void CNamedObjects::ReadExisting(FBL::IStatement* statement)
{
    statement->Prepare(CWideString(GetReadQuery()));
    statement->Execute();
    CWideString name;
    while (statement->Fetch())
    {
        name.Empty();
        if (statement->Get(1, name))
            continue;
        name.TrimRight();
        if (CNamedObject* member = Find(name.View()))
            member->SetFound(statement);
    }
}

CNamedObject* CNamedObjects::Find(std::u16string_view name) const
{
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : it->second;
}

void CNamedObjects::VerifyObjects(FBL::ITransaction* transaction, CDBAccess* connection, bool partialCommit)
{
    ResetFound();
    FBL::Statement statement = FBL::StatementFactory(connection->GetDatabase(), transaction);
    ReadExisting(statement.intf());
    CreateAll(statement.intf(), connection, partialCommit);
}

// ---------------------------------------------------------------------------

void CStoredProcedure::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found && m_foundVersion >= m_wantedVersion)
        return;
    CWideString text(m_found ? u"ALTER PROCEDURE " : u"CREATE PROCEDURE ");
    text += m_name;
    text += m_body;
    ExecuteDesignStatement(statement, text, u"CStoredProcedure::Create: ");
    UpdateVersion(statement, u"RDB$PROCEDURES", u"RDB$PROCEDURE_NAME");
}

CWideString CStoredProcedure::CommentTarget(const char16_t* systemTable) const
{
    return CNamedObjectVersioned::CommentTarget(systemTable);
}

CStoredProcedures::CStoredProcedures() : CNamedObjects(u"SELECT RDB$PROCEDURE_NAME,RDB$DESCRIPTION FROM RDB$PROCEDURES")
{
    m_readQuery = u"SELECT RDB$PROCEDURE_NAME,CAST(SUBSTRING(RDB$DESCRIPTION FROM 1 FOR 80) AS VARCHAR(320) "
                  u"CHARACTER SET OCTETS) FROM RDB$PROCEDURES";
    RegisterCatalogueProcedures(*this, m_catalogue);
}

CTriggers::CTriggers()
    : CNamedObjects(u"SELECT RDB$TRIGGER_NAME,RDB$DESCRIPTION,RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS")
{
    m_readQuery = u"SELECT RDB$TRIGGER_NAME,CAST(SUBSTRING(RDB$DESCRIPTION FROM 1 FOR 80) AS VARCHAR(320) "
                  u"CHARACTER SET OCTETS),RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS";
    RegisterCatalogueTriggers(*this, m_catalogue);
}

// ---------------------------------------------------------------------------

void CDBDesign::RunPass(FBL::ITransaction* transaction, CDBAccess* connection, bool partial)
{
    m_collations.VerifyObjects(transaction, connection, false);
    transaction->Commit();
    transaction->Start();

    CNamedObjects* steps[] = {&m_columnsAndTables, &m_generators, &m_exceptions, &m_functions,
                              &m_procedures,       &m_constraints, &m_indexes};
    for (CNamedObjects* step : steps)
    {
        step->VerifyObjects(transaction, connection, partial);
        if (partial)
        {
            transaction->Commit();
            transaction->Start();
        }
    }

    m_triggers.VerifyObjects(transaction, connection, partial);
    transaction->Commit();
    transaction->Start();

    m_constraints.UpdateNullEnabledUniques(transaction, connection->GetDatabase(), false);
    transaction->Commit();
}

void CDBDesign::VerifyDBObjects(CDBAccess* connection)
{
    std::lock_guard<std::mutex> lock(m_verifyLock);

    FBL::Transaction transaction =
        FBL::TransactionFactory(connection->GetDatabase(), FBL::amWrite, FBL::ilConsistency, FBL::lrNoWait, 0);
    if (!transaction)
        ThrowNoObject(CWideString(u".\\Source\\DBDesign line 35"));
    transaction->Start();

    bool partial = false;
    bool again = true;
    while (again)
    {
        again = false;
        try
        {
            RunPass(transaction.intf(), connection, partial);
        }
        catch (const FBL::Exception& e)
        {
            if (!IsObjectInUseError(e))
                throw;
            if (partial)
            {
                CDBAccess::Log(1, u"CDBDesign::VerifyDBObjects - 2nd tyr FAILED! - object INDEX is in use" +
                                      DesignExceptionText(e) + u"\n");
                throw;
            }
            CDBAccess::Log(2,
                           u"CDBDesign::VerifyDBObjects - object INDEX is in use - try again with partial commits.\n" +
                               DesignExceptionText(e) + u"\n");
            partial = true;
            again = true;
            if (transaction->Started())
                transaction->Rollback();
            transaction->Start();
        }
    }
}

}  // namespace qzdba
