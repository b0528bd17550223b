// The legacy catalogue's machinery (named objects, collections, versioned
// objects and their description records), the verification run, and the
// catalogues of indexes and constraints.
//
// The engine's system tables are read-only: a description record is stored
// as the object's comment (COMMENT ON ... IS x'<record>'), which lands in the
// same RDB$DESCRIPTION column the catalogue reads.
#include "legacy/qzdba15/schema/DBDesign.h"

#include <strings.h>

#include <cstring>

#include "legacy/qzdba15/connection/DBAccess.h"

namespace drusk::qzdba15 {

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

std::string TrimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// ---- named objects

void CNamedObject::SetFound(FBL::IStatement*)
{
    m_found = 1;
}

void CNamedObjects::Add(CNamedObject* member)
{
    m_members.push_back(member);
    m_index.emplace(member->Name(), member);
}

void CNamedObjects::ResetFound()
{
    for (CNamedObject* member : m_members)
        member->ResetFound();
}

void CNamedObjects::CreateAll(FBL::IStatement* statement)
{
    for (CNamedObject* member : m_members)
        member->Create(statement);
}

CNamedObject* CNamedObjects::Find(const std::string& name) const
{
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : it->second;
}

void CNamedObjects::ReadExisting(FBL::IStatement* statement)
{
    statement->Prepare(m_query);
    statement->Execute();
    while (statement->Fetch())
    {
        std::string name;
        statement->Get(1, name);
        if (CNamedObject* member = Find(TrimRight(name)))
            member->SetFound(statement);
    }
}

void CNamedObjects::VerifyObjects(FBL::ITransaction* transaction, FBL::IDatabase* database)
{
    ResetFound();
    FBL::Statement statement = FBL::StatementFactory(database, transaction);
    if (!statement)
        throw CFBLExtensionException(QZDBA15_SOURCE_LINE(), "Unable to allocate memory from operating system",
                                     QZDB_E_OUTOFMEMORY);
    ReadExisting(statement.intf());
    CreateAll(statement.intf());
}

// ---- versioned objects

CStoredProcedure::CStoredProcedure(int32_t version, std::string name, const std::string& comment, std::string body)
    : CNamedObject(std::move(name)), m_body(std::move(body))
{
    m_description.version = version;
    std::strncpy(m_description.comment, comment.c_str(), 95);
    m_description.comment[95] = 0;
}

std::string CStoredProcedure::DescriptionBytes() const
{
    std::string bytes(104, '\0');
    const uint32_t size = static_cast<uint32_t>(m_description.size);
    const uint32_t version = static_cast<uint32_t>(m_description.version);
    for (int i = 0; i < 4; ++i)
    {
        bytes[static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
        bytes[static_cast<size_t>(4 + i)] = static_cast<char>((version >> (8 * i)) & 0xFF);
    }
    std::memcpy(bytes.data() + 8, m_description.comment, 96);
    return bytes;
}

void CStoredProcedure::SetFound(FBL::IStatement* statement)
{
    m_found = 1;
    FBL::Blob blob = FBL::BlobFactory(statement->Database(), statement->Transaction());
    if (m_description.version <= 0)
        return;
    if (statement->IsNull(2))
    {
        m_outdated = 1;
        return;
    }
    statement->Get(2, blob);
    blob->Open();
    ReadDescription(blob.intf());
    blob->Close();
}

void CStoredProcedure::ReadDescription(FBL::IBlob* blob)
{
    unsigned char record[104] = {};
    int total = 0;
    while (total < 104)
    {
        const int got = blob->Read(record + total, 104 - total);
        if (got <= 0)
            break;
        total += got;
    }
    if (total < 8)
        return;
    auto word = [&](int at) {
        return static_cast<int32_t>(static_cast<uint32_t>(record[at]) | static_cast<uint32_t>(record[at + 1]) << 8 |
                                    static_cast<uint32_t>(record[at + 2]) << 16 |
                                    static_cast<uint32_t>(record[at + 3]) << 24);
    };
    if (word(0) >= 104 && word(4) < m_description.version)
        m_outdated = 1;
}

void CStoredProcedure::WriteDescription(FBL::IBlob* blob)
{
    const std::string bytes = DescriptionBytes();
    blob->Write(bytes.data(), static_cast<int>(bytes.size()));
}

void CStoredProcedure::StoreDescription(FBL::IStatement* statement, const char* kind)
{
    const std::string sql =
        std::string("COMMENT ON ") + kind + " " + m_name + " IS x'" + Hex(DescriptionBytes()) + "'";
    CDBAccess::Log(3, "StoreDescription: " + std::string(kind) + " " + m_name);
    statement->Execute(sql);
}

void CStoredProcedure::Create(FBL::IStatement* statement)
{
    if (m_found && !m_outdated)
        return;
    const std::string sql = (m_found ? "ALTER PROCEDURE " : "CREATE PROCEDURE ") + m_name + m_body;
    CDBAccess::Log(3, "CStoredProcedure::Create: " + sql);
    statement->Execute(sql);
    StoreDescription(statement, "PROCEDURE");
}

// ---- indexes

CIndex::CIndex(std::string name, std::string table, std::string column)
    : CNamedObject(std::move(name)), m_table(std::move(table)), m_column(std::move(column))
{
}

void CIndex::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    statement->Execute("CREATE INDEX " + m_name + " ON " + m_table + "(" + m_column + ")");
}

CIndexes::CIndexes() : CNamedObjects("SELECT RDB$INDEX_NAME FROM RDB$INDICES")
{
    const char* rows[][3] = {
        {"I_Directory", "T_Directory", "C_Directory"},   {"I_VolumeSerial", "T_Volume", "C_VolumeSerial"},
        {"I_Location", "T_Volume", "C_Location"},         {"I_MediaCreationTm", "T_Files", "C_MediaCreationTm"},
        {"I_Drive", "T_Volume", "C_Drive"},               {"I_LocAudioID", "T_Files", "C_LocAudioID"},
    };
    for (auto& r : rows)
    {
        m_own.push_back(std::make_unique<CIndex>(r[0], r[1], r[2]));
        Add(m_own.back().get());
    }
}

// ---- constraints

CConstraint::CConstraint(std::string name, int32_t version, std::string table, std::string definition,
                         const char* kind)
    : CStoredProcedure(version, std::move(name), "", ""), m_table(std::move(table)),
      m_definition(std::move(definition)), m_kind(kind)
{
}

void CConstraint::Create(FBL::IStatement* statement)
{
    if (m_found && !m_outdated)
        return;
    if (m_outdated)
    {
        statement->Prepare("ALTER TABLE " + m_table + " DROP CONSTRAINT " + m_name);
        statement->Execute();
    }
    const std::string sql = "ALTER TABLE " + m_table + " ADD CONSTRAINT " + m_name + m_kind + m_definition;
    statement->Prepare(sql);
    CDBAccess::Log(3, "CConstraint::Create: " + sql);
    statement->Execute();
    if (m_description.version > 0)
        StoreDescription(statement, "INDEX");
}

CPrimKeyConstraint::CPrimKeyConstraint(std::string name, int32_t version, std::string table, std::string definition)
    : CConstraint(std::move(name), version, std::move(table), std::move(definition), " PRIMARY KEY ")
{
}

CUnqConstraint::CUnqConstraint(std::string name, int32_t version, std::string table, std::string definition)
    : CConstraint(std::move(name), version, std::move(table), std::move(definition), " UNIQUE ")
{
}

CForeignKeyConstraint::CForeignKeyConstraint(std::string name, int32_t version, std::string table,
                                             std::string definition)
    : CConstraint(std::move(name), version, std::move(table), std::move(definition), " foreign key ")
{
}

void CUnqConstraintOnNullEnabled::Create(FBL::IStatement* statement)
{
    const bool wasWanted = !m_found || m_outdated;
    CConstraint::Create(statement);
    if (wasWanted)
        UpdateNullRows(statement);
}

std::vector<std::string> CUnqConstraintOnNullEnabled::GetColumns() const
{
    std::vector<std::string> columns;
    size_t start = 0;
    while (start <= m_definition.size())
    {
        size_t comma = m_definition.find(',', start);
        std::string piece = m_definition.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty() && piece.front() == '(')
            piece.erase(0, 1);
        while (!piece.empty() && (piece.back() == ')' || piece.back() == ','))
            piece.pop_back();
        if (!piece.empty())
            columns.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return columns;
}

void CUnqConstraintOnNullEnabled::UpdateNullRows(FBL::IStatement* statement)
{
    const std::vector<std::string> columns = GetColumns();
    std::string sets;
    std::string where;
    for (const std::string& c : columns)
    {
        sets += (sets.empty() ? "" : ",") + c + "=NULL";
        where += (where.empty() ? "" : " AND ") + c + " IS NULL";
    }
    const std::string sql = "UPDATE " + m_table + " SET " + sets + " WHERE " + where;
    CDBAccess::Log(3, "CConstraint::Create: " + sql);
    try
    {
        statement->Prepare(sql);
        statement->Execute();
    }
    catch (const FBL::Exception& e)
    {
        if (e.EngineCode() != 335544569)
            throw;
        CDBAccess::Log(3, std::string("CUnqConstraintOnNullEnabled::Create : exception cause T_Files still not created") +
                              e.Origin() + " :\n" + e.ErrorMessage());
    }
}

CConstraints::CConstraints()
    : CNamedObjects("SELECT RDB$CONSTRAINT_NAME,RDB$DESCRIPTION FROM RDB$RELATION_CONSTRAINTS LEFT JOIN RDB$INDICES ON "
                    "RDB$RELATION_CONSTRAINTS.RDB$CONSTRAINT_NAME=RDB$INDICES.RDB$INDEX_NAME")
{
    auto pk = [&](const char* name, const char* table, const char* def) {
        m_own.push_back(std::make_unique<CPrimKeyConstraint>(name, 0, table, def));
    };
    auto uk = [&](const char* name, int version, const char* table, const char* def) {
        m_own.push_back(std::make_unique<CUnqConstraint>(name, version, table, def));
    };
    auto fk = [&](const char* name, int version, const char* table, const char* def) {
        m_own.push_back(std::make_unique<CForeignKeyConstraint>(name, version, table, def));
    };
    pk("PK_TFiles", "T_Files", "(C_FileID)");
    pk("PK_TFilename", "T_Filename", "(C_FilenameID)");
    pk("PK_TDirectory", "T_Directory", "(C_DirectoryID)");
    pk("PK_TVolumes", "T_Volume", "(C_VolumeID)");
    pk("PK_TExtension", "T_Extension", "(C_ExtensionID)");
    pk("PK_TAlbum", "T_Album", "(C_AlbumID)");
    pk("PK_TGenre", "T_Genre", "(C_GenreID)");
    pk("PK_TArtist", "T_Artist", "(C_ArtistID)");
    pk("PK_TCategory", "T_Category", "(C_CategoryID)");
    pk("PK_TVisualInfo", "T_VisualInfo", "(C_RefFileID)");
    pk("PK_TStreamInfo", "T_StreamInfo", "(C_RefFileID)");
    pk("PK_TUser", "T_User", "(C_UserID)");
    pk("PK_TSPInstr", "T_SPInstr", "(C_SPInstrID)");
    pk("PK_TSPInstrGroup", "T_SPInstrGroup", "(C_SPInstrGroupID)");
    pk("PK_TSPStyle", "T_SPStyle", "(C_SPStyleID)");
    pk("PK_TSPStyleGroup", "T_SPStyleGroup", "(C_SPStyleGroupID)");
    pk("PK_TCatAssignDesc", "T_CatAssignDesc", "(C_CatAssignDescID)");
    uk("UK_TFiles", 0, "T_Files", "(C_RefFilenameID,C_RefDirectoryID)");
    uk("UK_TFilename", 0, "T_Filename", "(C_Filename)");
    uk("UK_TVolume", 1, "T_Volume", "(C_UniqueVolume)");
    uk("UK_TExtension", 0, "T_Extension", "(C_Extension)");
    uk("UK_TAlbum", 0, "T_Album", "(C_Album)");
    uk("UK_TGenre", 0, "T_Genre", "(C_Genre)");
    uk("UK_TArtist", 0, "T_Artist", "(C_Artist)");
    uk("UK_TCategory", 0, "T_Category", "(C_Category,C_ParentID)");
    uk("UK_TBackupSrc", 0, "T_BackupInfo", "(C_RefFileID)");
    uk("UK_TBackupDst", 0, "T_BackupInfo", "(C_BackupFile)");
    uk("UK_TUser", 0, "T_User", "(C_User)");
    uk("UK_TCatAssign", 0, "T_CatAssign", "(C_RefFileID,C_RefCategoryID)");
    uk("UK_TSPInstr", 0, "T_SPInstr", "(C_SPInstr)");
    uk("UK_TSPInstrGroup", 0, "T_SPInstrGroup", "(C_SPInstrGroup)");
    uk("UK_TSPStyle", 0, "T_SPStyle", "(C_SPStyle)");
    uk("UK_TSPStyleGroup", 0, "T_SPStyleGroup", "(C_SPStyleGroup)");
    m_own.push_back(std::make_unique<CUnqConstraintOnNullEnabled>("UK_LocAudioID", 2, "T_Files", "(C_LocAudioID)"));
    const char* cascade = " ON DELETE CASCADE ON UPDATE CASCADE";
    const char* keep = " ON DELETE NO ACTION ON UPDATE CASCADE";
    const char* setNull = " ON DELETE SET NULL ON UPDATE CASCADE";
    auto ref = [](const char* columns, const char* target, const char* rule) {
        return std::string(columns) + " REFERENCES " + target + rule;
    };
    fk("FK_CAT_CATID", 0, "T_CatAssign", ref("(C_RefCategoryID)", "T_Category(C_CategoryID)", cascade).c_str());
    fk("FK_CATFILEID", 0, "T_CatAssign", ref("(C_RefFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_CATPARENTID", 0, "T_Category",
       ref("(C_ParentID)", "T_Category(C_CategoryID)", " ON DELETE CASCADE ON UPDATE NO ACTION").c_str());
    fk("FK_STREAMDFILEID", 0, "T_StreamInfo", ref("(C_RefFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_VISUALFILEID", 0, "T_VisualInfo", ref("(C_RefFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_BINFOFILEID", 0, "T_BackupInfo", ref("(C_RefFileID)", "T_Files(C_FileID)", setNull).c_str());
    fk("FK_BACKUPFILEID", 1, "T_BackupInfo", ref("(C_BackupFile)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_FilenameID", 0, "T_Files", ref("(C_RefFilenameID)", "T_Filename(C_FilenameID)", keep).c_str());
    fk("FK_DirectoryID", 0, "T_Files", ref("(C_RefDirectoryID)", "T_Directory(C_DirectoryID)", keep).c_str());
    fk("FK_VolumeID", 0, "T_Directory", ref("(C_RefVolumeID)", "T_Volume(C_VolumeID)", keep).c_str());
    fk("FK_ExtensionID", 0, "T_Files", ref("(C_RefExtensionID)", "T_Extension(C_ExtensionID)", keep).c_str());
    fk("FK_BUFilenameID", 0, "T_BackupInfo", ref("(C_FilenameID)", "T_Filename(C_FilenameID)", keep).c_str());
    fk("FK_BUDirectoryID", 0, "T_BackupInfo", ref("(C_DirectoryID)", "T_Directory(C_DirectoryID)", keep).c_str());
    fk("FK_ArtistID", 0, "T_Files", ref("(C_RefArtistID)", "T_Artist(C_ArtistID)", setNull).c_str());
    fk("FK_GenreID", 0, "T_Files", ref("(C_RefGenreID)", "T_Genre(C_GenreID)", setNull).c_str());
    fk("FK_AlbumID", 0, "T_Files", ref("(C_RefAlbumID)", "T_Album(C_AlbumID)", setNull).c_str());
    fk("FK_SOFTREF", 0, "T_SoftReference", ref("(C_RefFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_SOFTREFREF", 0, "T_SoftReference", ref("(C_RefedFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_HARD_REF", 0, "T_HardReference", ref("(C_RefFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_HARD_REFREF", 0, "T_HardReference", ref("(C_RefedFileID)", "T_Files(C_FileID)", cascade).c_str());
    fk("FK_USER_FILE", 0, "T_Files", ref("(C_RefUserID)", "T_User(C_USerID)", keep).c_str());
    fk("FK_SPInstrID", 0, "T_Files", ref("(C_RefSPInstrID)", "T_SPInstr (C_SPInstrID)", setNull).c_str());
    fk("FK_SPInstrGroupID", 0, "T_SPInstr",
       ref("(C_RefSPInstrGroupID)", "T_SPInstrGroup (C_SPInstrGroupID)", setNull).c_str());
    fk("FK_SPStyleID", 0, "T_Files", ref("(C_RefSPStyleID)", "T_SPStyle (C_SPStyleID)", setNull).c_str());
    fk("FK_SPStyleGroupID", 0, "T_SPStyle",
       ref("(C_RefSPStyleGroupID)", "T_SPStyleGroup (C_SPStyleGroupID)", setNull).c_str());
    fk("FK_CatAssignDescID", 0, "T_CatAssign",
       ref("(C_RefCatAssignDescID)", "T_CatAssignDesc (C_CatAssignDescID)", " ON DELETE CASCADE ON UPDATE SET NULL")
           .c_str());
    for (auto& member : m_own)
        Add(member.get());
}

void CConstraints::UpdateNullEnabledUniques(FBL::ITransaction* transaction, FBL::IDatabase* database, bool force)
{
    FBL::Statement statement = FBL::StatementFactory(database, transaction);
    for (CNamedObject* member : m_members)
    {
        auto* unique = dynamic_cast<CUnqConstraintOnNullEnabled*>(member);
        if (unique != nullptr && (unique->Outdated() || !unique->Found() || force))
            unique->UpdateNullRows(statement.intf());
    }
}

// ---- the verification run

namespace {
// A catalogue is built just before its turn and gone after it.
template <class Catalogue>
void Verify(FBL::ITransaction* transaction, FBL::IDatabase* database)
{
    Catalogue catalogue;
    catalogue.VerifyObjects(transaction, database);
}
}  // namespace

void VerifySchema(FBL::IDatabase* database)
{
    CDBAccess::Log(3, "CDBAccess::VerifyDBObjects");
    if (database == nullptr || !database->Connected())
        throw CFBLExtensionException("CDBAccess::VerifyDBObjects", "not initialized", QZDB_E_FAIL);
    // write, consistency, no wait
    FBL::Transaction transaction = FBL::TransactionFactory(database, 0, 3, 1, 0);
    transaction->Start();
    Verify<CCollations>(transaction.intf(), database);
    VerifyTables(transaction.intf(), database);
    Verify<CGenerators>(transaction.intf(), database);
    Verify<CDBExceptions>(transaction.intf(), database);
    Verify<CUserDefinedFunctions>(transaction.intf(), database);
    Verify<CStoredProcedures>(transaction.intf(), database);
    CConstraints constraints;
    constraints.VerifyObjects(transaction.intf(), database);
    Verify<CIndexes>(transaction.intf(), database);
    Verify<CTriggers>(transaction.intf(), database);
    transaction->Commit();
    transaction->Start();
    constraints.UpdateNullEnabledUniques(transaction.intf(), database, false);
    transaction->Commit();
}

}  // namespace drusk::qzdba15
