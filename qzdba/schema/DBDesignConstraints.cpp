// The constraints and indexes of the media-library database.
#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

// Dynamic SQL error, as for a table that does not exist yet.
constexpr int kEngineDsqlError = 335544569;

enum class Kind
{
    PrimaryKey,
    Unique,
    UniqueNullEnabled,
    ForeignKey,
    Check,
};

struct ConstraintDef
{
    Kind kind;
    const char16_t* name;
    int version;
    const char16_t* table;
    const char16_t* definition;
};

// Registration order is creation order.
const ConstraintDef kConstraints[] = {
    {Kind::PrimaryKey, u"PK_TFiles", 0, u"T_Files", u"(C_FileID)"},
    {Kind::PrimaryKey, u"PK_TFilename", 0, u"T_Filename", u"(C_FilenameID)"},
    {Kind::PrimaryKey, u"PK_TDirectory", 0, u"T_Directory", u"(C_DirectoryID)"},
    {Kind::PrimaryKey, u"PK_TVolumes", 0, u"T_Volume", u"(C_VolumeID)"},
    {Kind::PrimaryKey, u"PK_TExtension", 0, u"T_Extension", u"(C_ExtensionID)"},
    {Kind::PrimaryKey, u"PK_TAlbum", 0, u"T_Album", u"(C_AlbumID)"},
    {Kind::PrimaryKey, u"PK_TGenre", 0, u"T_Genre", u"(C_GenreID)"},
    {Kind::PrimaryKey, u"PK_TArtist", 0, u"T_Artist", u"(C_ArtistID)"},
    {Kind::PrimaryKey, u"PK_TCategory", 0, u"T_Category", u"(C_CategoryID)"},
    {Kind::PrimaryKey, u"PK_TVisualInfo", 0, u"T_VisualInfo", u"(C_RefFileID)"},
    {Kind::PrimaryKey, u"PK_TStreamInfo", 0, u"T_StreamInfo", u"(C_RefFileID)"},
    {Kind::PrimaryKey, u"PK_TUser", 0, u"T_User", u"(C_UserID)"},
    {Kind::PrimaryKey, u"PK_TSPInstr", 0, u"T_SPInstr", u"(C_SPInstrID)"},
    {Kind::PrimaryKey, u"PK_TSPInstrGroup", 0, u"T_SPInstrGroup", u"(C_SPInstrGroupID)"},
    {Kind::PrimaryKey, u"PK_TSPStyle", 0, u"T_SPStyle", u"(C_SPStyleID)"},
    {Kind::PrimaryKey, u"PK_TSPStyleGroup", 0, u"T_SPStyleGroup", u"(C_SPStyleGroupID)"},
    {Kind::PrimaryKey, u"PK_TCatAssignDesc", 0, u"T_CatAssignDesc", u"(C_CatAssignDescID)"},
    {Kind::PrimaryKey, u"PK_TSourceDesc", 0, u"T_SourceDesc", u"(C_SourceID)"},
    {Kind::PrimaryKey, u"PK_TFavouriteSongs", 0, u"T_FavouriteSongs", u"( C_FAVOURITEID)"},
    {Kind::PrimaryKey, u"m_PK_TPelkoOSLogin", 0, u"T_PelkoOSLogin", u"( C_LoginID)"},
    {Kind::Unique, u"UK_TFiles", 0, u"T_Files", u"(C_RefFilenameID,C_RefDirectoryID)"},
    {Kind::Unique, u"UK_TFilename", 0, u"T_Filename", u"(C_Filename)"},
    {Kind::Unique, u"UK_TDirectory", 0, u"T_Directory", u"(C_Directory,C_RefVolumeID)"},
    {Kind::Unique, u"UK_TVolume", 1, u"T_Volume", u"(C_UniqueVolume)"},
    {Kind::Unique, u"UK_TExtension", 0, u"T_Extension", u"(C_Extension)"},
    {Kind::Unique, u"UK_TAlbum", 0, u"T_Album", u"(C_Album)"},
    {Kind::Unique, u"UK_TGenre", 0, u"T_Genre", u"(C_Genre)"},
    {Kind::Unique, u"UK_TArtist", 0, u"T_Artist", u"(C_Artist)"},
    {Kind::Unique, u"UK_TCategory", 0, u"T_Category", u"(C_Category,C_ParentID)"},
    {Kind::Unique, u"UK_TBackupSrc", 0, u"T_BackupInfo", u"(C_RefFileID)"},
    {Kind::Unique, u"UK_TBackupDst", 0, u"T_BackupInfo", u"(C_BackupFile)"},
    {Kind::Unique, u"UK_TUser", 0, u"T_User", u"(C_User)"},
    {Kind::Unique, u"UK_TCatAssign", 0, u"T_CatAssign", u"(C_RefFileID,C_RefCategoryID)"},
    {Kind::Unique, u"UK_TSPInstr", 0, u"T_SPInstr", u"(C_SPInstr)"},
    {Kind::Unique, u"UK_TSPInstrGroup", 0, u"T_SPInstrGroup", u"(C_SPInstrGroup)"},
    {Kind::Unique, u"UK_TSPStyle", 0, u"T_SPStyle", u"(C_SPStyle)"},
    {Kind::Unique, u"UK_TSPStyleGroup", 0, u"T_SPStyleGroup", u"(C_SPStyleGroup)"},
    {Kind::Unique, u"UK_TSourceDesc", 2, u"T_SourceDesc", u"(C_SourceType,C_SourceDesc)"},
    {Kind::UniqueNullEnabled, u"UK_LocAudioID2", 2, u"T_StreamInfo", u"(C_LocAudioID2)"},
    {Kind::Unique, u"UK_TDatabaseInfo", 0, u"T_DatabaseInfo", u"( C_DBInfoUniqueZero)"},
    {Kind::UniqueNullEnabled, u"UK_TFaveLocalID", 0, u"T_FavouriteSongs", u"( C_FaveRefFileID)"},
    {Kind::UniqueNullEnabled, u"UK_TFaveGlobalID", 0, u"T_FavouriteSongs", u"( C_FaveGlobalAudioID)"},
    {Kind::Unique, u"UK_PelkoOSUserID", 0, u"T_PelkoOSLogin", u"( C_UserID)"},
    {Kind::ForeignKey, u"FK_CAT_CATID", 0, u"T_CatAssign", u"(C_RefCategoryID) REFERENCES T_Category(C_CategoryID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_CATFILEID", 0, u"T_CatAssign", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_CATPARENTID", 0, u"T_Category", u"(C_ParentID) REFERENCES T_Category(C_CategoryID) ON DELETE CASCADE ON UPDATE NO ACTION"},
    {Kind::ForeignKey, u"FK_STREAMDFILEID", 0, u"T_StreamInfo", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_VISUALFILEID", 0, u"T_VisualInfo", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_BINFOFILEID", 0, u"T_BackupInfo", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_BACKUPFILEID", 1, u"T_BackupInfo", u"(C_BackupFile) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_FilenameID", 0, u"T_Files", u"(C_RefFilenameID) REFERENCES T_Filename(C_FilenameID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_DirectoryID", 0, u"T_Files", u"(C_RefDirectoryID) REFERENCES T_Directory(C_DirectoryID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_VolumeID", 0, u"T_Directory", u"(C_RefVolumeID) REFERENCES T_Volume(C_VolumeID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_ExtensionID", 0, u"T_Files", u"(C_RefExtensionID) REFERENCES T_Extension(C_ExtensionID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_BUFilenameID", 0, u"T_BackupInfo", u"(C_FilenameID) REFERENCES T_Filename(C_FilenameID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_BUDirectoryID", 0, u"T_BackupInfo", u"(C_DirectoryID) REFERENCES T_Directory(C_DirectoryID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_ArtistID", 0, u"T_Files", u"(C_RefArtistID) REFERENCES T_Artist(C_ArtistID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_GenreID", 0, u"T_Files", u"(C_RefGenreID) REFERENCES T_Genre(C_GenreID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_AlbumID", 0, u"T_Files", u"(C_RefAlbumID) REFERENCES T_Album(C_AlbumID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SOFTREF", 0, u"T_SoftReference", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SOFTREFREF", 0, u"T_SoftReference", u"(C_RefedFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_HARD_REF", 0, u"T_HardReference", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_HARD_REFREF", 0, u"T_HardReference", u"(C_RefedFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_User_File", 0, u"T_Files", u"(C_RefUserID) REFERENCES T_User(C_UserID) ON DELETE NO ACTION ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SPInstrID", 0, u"T_Files", u"(C_RefSPInstrID) REFERENCES T_SPInstr (C_SPInstrID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SPInstrGroupID", 0, u"T_SPInstr", u"(C_RefSPInstrGroupID) REFERENCES T_SPInstrGroup (C_SPInstrGroupID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SPStyleID", 0, u"T_Files", u"(C_RefSPStyleID) REFERENCES T_SPStyle (C_SPStyleID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_SPStyleGroupID", 0, u"T_SPStyle", u"(C_RefSPStyleGroupID) REFERENCES T_SPStyleGroup (C_SPStyleGroupID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_CatAssignDescID", 0, u"T_CatAssign", u"(C_RefCatAssignDescID) REFERENCES T_CatAssignDesc (C_CatAssignDescID) ON DELETE CASCADE ON UPDATE SET NULL"},
    {Kind::ForeignKey, u"FK_CoverArtID", 0, u"T_Album", u"(C_CoverArtID) REFERENCES T_Files(C_FileID) ON DELETE SET NULL ON UPDATE SET NULL"},
    {Kind::ForeignKey, u"FK_SourdceID", 0, u"T_Files", u"(C_RefSourceID) REFERENCES T_SourceDesc(C_SourceID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_UsageHistory", 0, u"T_UsageHistory", u"(C_RefFileID) REFERENCES T_Files(C_FileID) ON DELETE CASCADE ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_FaveLocalID", 0, u"T_FavouriteSongs", u"( C_FaveRefFileID) REFERENCES T_Files(C_FileID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::ForeignKey, u"FK_PelkoOSLoginID", 0, u"T_PelkoOS", u"( C_RefLoginID) REFERENCES T_PelkoOSLogin(C_LoginID) ON DELETE NO ACTION ON UPDATE NO ACTION"},
    {Kind::ForeignKey, u"FK_PelkoOSFileID", 0, u"T_PelkoOS", u"( C_RefPelkoOSFileID) REFERENCES T_Files(C_FileID) ON DELETE SET NULL ON UPDATE CASCADE"},
    {Kind::Check, u"CC_AmountOfUse", 0, u"T_UsageHistory", u"(C_AmountOfUse >= 0 AND C_AmountOfUse <= 100)"},
};

struct IndexDef
{
    const char16_t* name;
    const char16_t* table;
    const char16_t* keyword;
    const char16_t* columns;
};

const IndexDef kIndexes[] = {
    {u"I_VolumeSerial", u"T_Volume", u"CREATE INDEX ", u"(C_VolumeSerial)"},
    {u"I_Location", u"T_Volume", u"CREATE INDEX ", u"(C_Location)"},
    {u"I_MediaCreationTm", u"T_Files", u"CREATE INDEX ", u"(C_MediaCreationTm)"},
    {u"I_Drive", u"T_Volume", u"CREATE INDEX ", u"(C_Drive)"},
    {u"I_LastDBWriteTime", u"T_Files", u"CREATE INDEX ", u"(C_LastDBWriteTime)"},
    {u"I_UnqPelkoOSFileID", u"T_PelkoOS", u"CREATE UNIQUE INDEX ",
     u" COMPUTED BY ( IIF(C_RefPelkoOSFileID IS null, NULL, CAST(C_RefLoginID AS VARCHAR(6))||':'|| "
     u"CAST(C_RefPelkoOSFileID AS VARCHAR(20))))"},
    {u"I_UnqPelkoOSUploadID", u"T_PelkoOS", u"CREATE UNIQUE INDEX ",
     u" COMPUTED BY ( IIF(C_UploadID IS null, NULL, CAST(C_RefLoginID AS VARCHAR(6))||':'|| "
     u"CAST(C_UploadID AS VARCHAR(20))))"},
    {u"I_PelkoOSFileID", u"T_PelkoOS", u"CREATE INDEX ", u"(C_RefPelkoOSFileID)"},
    {u"I_PelkoOSUploadID", u"T_PelkoOS", u"CREATE INDEX ", u"(C_UploadID)"},
    {u"I_PelkoOSRefLoginID", u"T_PelkoOS", u"CREATE INDEX ", u"(C_RefLoginID)"},
    {u"I_DBInsertTm", u"T_Files", u"CREATE DESCENDING INDEX ", u"(C_DBInsertTm)"},
    {u"I_LastUseTm", u"T_Files", u"CREATE DESCENDING INDEX ", u"(C_LastUseTm)"},
};

// The text with every ",", "(" and ")" read as a blank, and blanks around it.
std::u16string Tokenised(std::u16string_view text)
{
    std::u16string out(u" ");
    for (char16_t c : text)
        out += (c == u',' || c == u'(' || c == u')') ? u' ' : c;
    out += u' ';
    return out;
}

bool ReferencesColumnText(std::u16string_view text, std::u16string_view column)
{
    std::u16string needle(u" ");
    needle += column;
    needle += u' ';
    return Tokenised(text).find(needle) != std::u16string::npos;
}

// Whether a name is listed by a catalogue query that takes it as a literal.
bool Listed(FBL::IStatement* statement, const CWideString& sql)
{
    statement->Prepare(sql);
    statement->Execute();
    bool listed = false;
    while (statement->Fetch())
        if (!statement->IsNull(1))
            listed = true;
    return listed;
}

}  // namespace

// ---------------------------------------------------------------------------

void CConstraint::Create(FBL::IStatement* statement, CDBAccess*)
{
    // Only a constraint that exists can be dropped: a missing one has no
    // stored version, whatever an earlier read found.
    const bool older = m_foundVersion < m_wantedVersion;
    if (m_found && older)
        ExecuteDesignStatement(statement, CWideString(u"ALTER TABLE ") + m_table + u" DROP CONSTRAINT " + m_name,
                               u"CConstraint::Create: ");
    else if (m_found)
        return;
    ExecuteDesignStatement(statement,
                           CWideString(u"ALTER TABLE ") + m_table + u" ADD CONSTRAINT " + m_name + m_keyword +
                               m_definition,
                           u"CConstraint::Create: ");
    UpdateVersion(statement, u"RDB$INDICES", u"RDB$INDEX_NAME");
}

CWideString CConstraint::CommentTarget(const char16_t*) const { return CWideString(u"INDEX ") + m_name; }

void CConstraint::Drop(FBL::IStatement* statement)
{
    CWideString query(
        u"SELECT RDB$CONSTRAINT_NAME FROM RDB$RELATION_CONSTRAINTS WHERE UPPER(RDB$CONSTRAINT_NAME)=UPPER('");
    query += m_name;
    query += u"')";
    CDBAccess::Log(3, u"CConstraint::Drop : " + query + u"\n");
    if (!Listed(statement, query))
        return;
    ExecuteDesignStatement(statement, CWideString(u"ALTER TABLE ") + m_table + u" DROP CONSTRAINT " + m_name,
                           u"CConstraint::Drop : ");
}

bool CConstraint::ReferencesColumn(std::u16string_view table, std::u16string_view column) const
{
    std::u16string_view definition(m_definition);
    if (EqualsNoCase(table, m_table))
    {
        // A foreign key's referenced column counts only when it references
        // its own table.
        const size_t references = definition.find(u"REFERENCES");
        if (references == std::u16string_view::npos)
            return ReferencesColumnText(definition, column);
        if (ReferencesColumnText(definition.substr(0, references), column))
            return true;
        std::u16string_view target = definition.substr(references + 10);
        while (!target.empty() && target.front() == u' ')
            target.remove_prefix(1);
        const size_t end = target.find_first_of(u" (");
        const std::u16string_view referenced = target.substr(0, end);
        if (!EqualsNoCase(referenced, m_table))
            return false;
        const size_t on = target.find(u" ON ");
        return ReferencesColumnText(target.substr(0, on), column);
    }
    return false;
}

void CConstraint::Recompute(FBL::IStatement* statement)
{
    ExecuteDesignStatement(statement, CWideString(u"SET STATISTICS INDEX ") + m_name, u"CConstraint::Recompute: ");
}

void CUnqConstraintOnNullEnabled::Create(FBL::IStatement* statement, CDBAccess* connection)
{
    const bool treat = !m_found || m_foundVersion < m_wantedVersion;
    CConstraint::Create(statement, connection);
    if (treat)
        UpdateNullRows(statement);
}

void CUnqConstraintOnNullEnabled::GetColumns(std::vector<CWideString>& columns) const
{
    CWideString text(m_definition);
    text.Remove(u'(');
    text.Remove(u')');
    std::vector<CWideString> fields;
    text.Split(u',', fields);
    for (CWideString& field : fields)
    {
        field.Trim();
        columns.push_back(field);
    }
}

void CUnqConstraintOnNullEnabled::UpdateNullRows(FBL::IStatement* statement)
{
    std::vector<CWideString> columns;
    GetColumns(columns);
    if (columns.empty())
        return;
    CWideString text(u"UPDATE ");
    text += m_table;
    text += u" SET ";
    for (size_t i = 0; i < columns.size() && i < 2; ++i)
    {
        if (i > 0)
            text += u",";
        text += columns[i] + u"=NULL";
    }
    text += u" WHERE ";
    for (size_t i = 0; i < columns.size() && i < 2; ++i)
    {
        if (i > 0)
            text += u" AND ";
        text += columns[i] + u" IS NULL";
    }
    try
    {
        ExecuteDesignStatement(statement, text, u"CConstraint::Create: ");
    }
    catch (const FBL::Exception& e)
    {
        if (e.EngineCode() != kEngineDsqlError)
            throw;
        CDBAccess::Log(3, CWideString(u"CUnqConstraintOnNullEnabled::Create : exception cause T_Files still not created") +
                              e.Origin() + u" :\n" + e.ErrorMessage() + u"\n");
    }
}

CConstraints::CConstraints()
    : CNamedObjects(
          u"SELECT RDB$CONSTRAINT_NAME,RDB$DESCRIPTION FROM RDB$RELATION_CONSTRAINTS LEFT JOIN RDB$INDICES ON "
          u"RDB$RELATION_CONSTRAINTS.RDB$CONSTRAINT_NAME=RDB$INDICES.RDB$INDEX_NAME")
{
    m_readQuery = u"SELECT RDB$CONSTRAINT_NAME,CAST(SUBSTRING(RDB$DESCRIPTION FROM 1 FOR 80) AS VARCHAR(320) "
                  u"CHARACTER SET OCTETS) FROM RDB$RELATION_CONSTRAINTS LEFT JOIN RDB$INDICES ON "
                  u"RDB$RELATION_CONSTRAINTS.RDB$CONSTRAINT_NAME=RDB$INDICES.RDB$INDEX_NAME";
    for (const ConstraintDef& def : kConstraints)
    {
        CConstraint* constraint = nullptr;
        switch (def.kind)
        {
        case Kind::PrimaryKey:
            constraint = new CPrimKeyConstraint(def.name, def.version, def.table, def.definition);
            break;
        case Kind::Unique:
            constraint = new CUnqConstraint(def.name, def.version, def.table, def.definition);
            break;
        case Kind::UniqueNullEnabled:
            constraint = new CUnqConstraintOnNullEnabled(def.name, def.version, def.table, def.definition);
            break;
        case Kind::ForeignKey:
            constraint = new CForeignKeyConstraint(def.name, def.version, def.table, def.definition);
            break;
        case Kind::Check:
            constraint = new CCheckConstraint(def.name, def.version, def.table, def.definition);
            break;
        }
        m_owned.push_back(constraint);
        Add(constraint);
    }
}

CConstraints::~CConstraints()
{
    for (CConstraint* constraint : m_owned)
        delete constraint;
}

bool CConstraints::FindByColumn(std::u16string_view table, std::u16string_view column,
                                std::vector<CConstraint*>& out) const
{
    for (CNamedObject* member : m_list)
    {
        auto* constraint = static_cast<CConstraint*>(member);
        if (constraint->ReferencesColumn(table, column))
            out.push_back(constraint);
    }
    return true;
}

void CConstraints::RecomputeAll(FBL::ITransaction* transaction, FBL::IDatabase* database)
{
    FBL::Statement statement = FBL::StatementFactory(database, transaction);
    ReadExisting(statement.intf());
    for (CNamedObject* member : m_list)
        if (member->IsFound() && dynamic_cast<CCheckConstraint*>(member) == nullptr)
            static_cast<CConstraint*>(member)->Recompute(statement.intf());
}

void CConstraints::UpdateNullEnabledUniques(FBL::ITransaction* transaction, FBL::IDatabase* database, bool force)
{
    FBL::Statement statement = FBL::StatementFactory(database, transaction);
    for (CNamedObject* member : m_list)
    {
        auto* unique = dynamic_cast<CUnqConstraintOnNullEnabled*>(member);
        if (unique == nullptr)
            continue;
        if (force || !unique->IsFound() || unique->GetFoundVersion() < unique->GetWantedVersion())
            unique->UpdateNullRows(statement.intf());
    }
}

// ---------------------------------------------------------------------------

void CIndex::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found)
        return;
    ExecuteDesignStatement(statement, CWideString(m_keyword) + m_name + u" ON " + m_table + m_columns, nullptr);
}

void CIndex::Drop(FBL::IStatement* statement)
{
    CWideString query(u"SELECT RDB$INDEX_NAME FROM RDB$INDICES WHERE UPPER(RDB$INDEX_NAME)=UPPER('");
    query += m_name;
    query += u"')";
    CDBAccess::Log(3, u"CIndex::Drop : " + query + u"\n");
    if (!Listed(statement, query))
        return;
    ExecuteDesignStatement(statement, CWideString(u" DROP INDEX ") + m_name + u";", u"CIndex::Drop : ");
}

bool CIndex::ReferencesColumn(std::u16string_view table, std::u16string_view column) const
{
    return EqualsNoCase(table, m_table) && ReferencesColumnText(m_columns, column);
}

void CIndex::Recompute(FBL::IStatement* statement)
{
    ExecuteDesignStatement(statement, CWideString(u"SET STATISTICS INDEX ") + m_name, nullptr);
}

CIndexes::CIndexes() : CNamedObjects(u"SELECT RDB$INDEX_NAME FROM RDB$INDICES")
{
    for (const IndexDef& def : kIndexes)
        m_indexes.emplace_back(def.name, def.table, def.columns, def.keyword);
    for (CIndex& index : m_indexes)
        Add(&index);
}

bool CIndexes::FindByColumn(std::u16string_view table, std::u16string_view column, std::vector<CIndex*>& out) const
{
    for (CNamedObject* member : m_list)
    {
        auto* index = static_cast<CIndex*>(member);
        if (index->ReferencesColumn(table, column))
            out.push_back(index);
    }
    return true;
}

void CIndexes::RecomputeAll(FBL::ITransaction* transaction, FBL::IDatabase* database)
{
    FBL::Statement statement = FBL::StatementFactory(database, transaction);
    ReadExisting(statement.intf());
    for (CNamedObject* member : m_list)
        if (member->IsFound())
            static_cast<CIndex*>(member)->Recompute(statement.intf());
}

}  // namespace qzdba
