#include "legacy/qzdba15/query/Write.h"

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/library/Filesys.h"
#include "legacy/qzdba15/query/Statements.h"

namespace drusk::qzdba15 {
namespace {

// The first column of the single row of a query or a procedure call.
int32_t SingleInt(FBL::IStatement* statement, const std::string& sql, const char* what)
{
    CDBAccess::Log(3, "CWrite::Execute_intern: " + sql);
    statement->Execute(sql);
    int32_t value = 0;
    // A procedure's result row is there at once; a select's is fetched.
    const bool row = statement->Type() == FBL::stExecProcedure || statement->Fetch();
    if (!row || statement->Get(1, value))
        throw CFBLExtensionException("CWrite::Execute_intern", std::string("could not get ") + what, QZDB_E_FAIL);
    return value;
}

}  // namespace

int32_t CWrite::Create(CWrite** out)
{
    const int32_t result = CreateCounted(out);
    if (result < 0)
        *out = nullptr;
    return result;
}

int32_t CWrite::SetPath(const char* path)
{
    m_path = path != nullptr ? path : "";
    return QZDB_OK;
}

void CWrite::Execute_intern()
{
    const CDBFileInfo file(m_path);
    if (file.Location() < 1 || file.Location() > 4)
        throw CFBLExtensionException("CWrite::Execute_intern", "no volume for the path", QZDB_E_INVALIDARG);
    FBL::IDatabase* database = ThreadDatabase();
    if (!m_transaction)
    {
        m_transaction = FBL::TransactionFactory(database, 0, 0, 1, 0);
        if (!m_transaction)
            throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                         QZDB_E_OUTOFMEMORY);
    }
    if (!m_transaction->Started())
        m_transaction->Start();
    if (!m_statement)
        m_statement = NewStatement(database, m_transaction.intf(), QZDBA15_SOURCE_LINE());
    FBL::IStatement* s = m_statement.intf();
    std::string drive = file.Drive();
    if (file.Location() == 4)
        drive += drive.empty() || drive.back() != '\\' ? "\\" : "";
    const int32_t directory = SingleInt(
        s,
        "EXECUTE PROCEDURE SP_GET_DIRID(" + file.QuotedDirectory() + ",0," + file.QuotedVolumeName() + "," +
            Decimal(static_cast<int32_t>(file.Serial())) + "," + file.QuotedFileSystemName() + "," +
            Decimal(file.Location()) + "," + QuotedSQL(drive) + ",NULL)",
        "directory");
    const int32_t name = SingleInt(s, "EXECUTE PROCEDURE SP_GET_FILENAMEID(" + file.QuotedName() + ")", "file name");
    s->Execute("SELECT C_FileID FROM T_Files WHERE C_RefFilenameID=" + Decimal(name) +
               " AND C_RefDirectoryID=" + Decimal(directory));
    int32_t id = 0;
    if (!s->Fetch() || s->Get(1, id))
    {
        const int32_t extension =
            SingleInt(s, "EXECUTE PROCEDURE SP_GET_EXTENSIONID2(" + Decimal(name) + ")", "extension");
        // A new id from the generator, drawn again while a row has it.
        do
            id = SingleInt(s, "SELECT GEN_ID(G_PrimFileID, 1) FROM RDB$DATABASE", "file id");
        while (SingleInt(s, "SELECT COUNT(*) FROM T_Files WHERE C_FileID=" + Decimal(id), "count") != 0);
        const std::string insert =
            "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, "
            "C_FileFlags) VALUES (" +
            Decimal(id) + "," + Decimal(name) + "," + Decimal(directory) + ",0," + Decimal(extension) + ",0)";
        CDBAccess::Log(3, "CWrite::Execute_intern: " + insert);
        s->ExecuteImmediate(insert);
    }
    m_fileId = id;
    m_haveFileId = true;
}

int32_t CWrite::Execute()
{
    if (m_path.empty())
        return QZDB_E_INVALIDARG;
    m_haveFileId = false;
    CErrorStatus status;
    return RunWithRecovery([this] { Execute_intern(); }, status);
}

int32_t CWrite::GetFileID(int32_t* out) const
{
    if (!m_haveFileId)
        return QZDB_E_FAIL;
    *out = m_fileId;
    return QZDB_OK;
}

int32_t CWrite::Commit()
{
    if (!m_transaction || !m_transaction->Started())
        return 3;
    CErrorStatus status;
    return RunWithRecovery([this] { m_transaction->Commit(); }, status);
}

}  // namespace drusk::qzdba15
