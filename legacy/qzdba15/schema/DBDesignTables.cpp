// The legacy schema's tables and columns: one global description, used by
// the verification run to create missing tables, the view and missing
// columns, and by the read builder for column names, joins and positions.
#include <strings.h>

#include <set>
#include <unordered_map>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/schema/DBDesign.h"

namespace drusk::qzdba15 {

namespace {

std::string TrimBlanksRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

const char* const kJoinFilename = " LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID ";
const char* const kJoinDirectory = " LEFT JOIN T_Directory ON T_Directory.C_DirectoryID=C_RefDirectoryID ";
const char* const kJoinVolume = " LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID ";
const char* const kJoinExtension = " LEFT JOIN T_Extension ON T_Extension.C_ExtensionID=C_RefExtensionID ";
const char* const kJoinAlbum = " LEFT JOIN T_Album ON T_Album.C_AlbumID=C_RefAlbumID ";
const char* const kJoinGenre = " LEFT JOIN T_Genre ON T_Genre.C_GenreID=C_RefGenreID ";
const char* const kJoinArtist = " LEFT JOIN T_Artist ON T_Artist.C_ArtistID=C_RefArtistID ";
const char* const kJoinBackup = " LEFT JOIN T_backupinfo ON C_FileID=t_backupinfo.C_RefFileID";
const char* const kJoinVisual = " LEFT JOIN T_VisualInfo ON T_VisualInfo.C_RefFileID=C_FileID";
const char* const kJoinStream = " LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID";
const char* const kJoinUser = " LEFT JOIN T_User ON T_User.C_UserID=C_RefUserID";
const char* const kJoinCatCount = " LEFT JOIN VT_CatAssignCount ON VT_CatAssignCount.C_RefFileID=C_FileID";
const char* const kJoinInstr = " LEFT JOIN T_SPInstr ON T_SPInstr.C_SPInstrID=C_RefSPInstrID ";
const char* const kJoinInstrGroup =
    " LEFT JOIN T_SPInstrGroup ON T_SPInstrGroup.C_SPInstrGroupID=C_RefSPInstrGroupID ";
const char* const kJoinStyle = " LEFT JOIN T_SPStyle ON T_SPStyle.C_SPStyleID=C_RefSPStyleID ";
const char* const kJoinStyleGroup =
    " LEFT JOIN T_SPStyleGroup ON T_SPStyleGroup.C_SPStyleGroupID=C_RefSPStyleGroupID ";

CQZDBCol Bit(int id) { return id < 0 ? CQZDBCol() : CQZDBCol::Of(static_cast<size_t>(id)); }

}  // namespace

// ---- columns

CColumn::CColumn(std::string name, std::string sqlType, bool notNull, CQZDBCol bits, std::string join, int collation,
                 std::string computedBy, std::string defaultValue)
    : CNamedObject(std::move(name)), m_sqlType(std::move(sqlType)), m_notNull(notNull), m_bits(bits),
      m_join(std::move(join)), m_collation(collation), m_computedBy(std::move(computedBy)),
      m_default(std::move(defaultValue))
{
}

void CColumn::AppendDefinition(std::string& out) const
{
    out += m_name + " " + m_sqlType;
    if (!m_default.empty())
        out += " DEFAULT " + m_default;
    if (m_notNull)
        out += " NOT NULL";
    if (m_collation != 0)
        out += CDBAccessMap::Instance().GetCollation_intern(m_collation);
    if (!m_computedBy.empty())
        out += " COMPUTED BY (" + m_computedBy + ")";
}

// ---- tables

CTable::CTable(std::string name, std::vector<CColumn*> columns) : CNamedObject(std::move(name))
{
    for (CColumn* column : columns)
    {
        CNamedObjects::Add(column);
        m_bits |= column->Bits();
    }
}

// A column object may stand in several tables, so each table keeps which of
// its columns the database lists in its own set rather than on the column.
namespace {
std::unordered_map<const CTable*, std::set<std::string, NoCaseLess>>& FoundColumns()
{
    static std::unordered_map<const CTable*, std::set<std::string, NoCaseLess>> found;
    return found;
}
}  // namespace

void CTable::SetFound(FBL::IStatement* statement)
{
    m_found = 1;
    std::string field;
    statement->Get(2, field);
    field = TrimBlanksRight(field);
    if (CNamedObject* column = Find(field))
    {
        column->SetFound(statement);
        FoundColumns()[this].insert(column->Name());
    }
}

void CTable::ResetFound()
{
    m_found = 0;
    FoundColumns()[this].clear();
    CNamedObjects::ResetFound();
}

std::string CTable::CreationText() const
{
    std::string sql;
    if (!m_found)
    {
        sql = "CREATE TABLE " + m_name + "(";
        for (size_t i = 0; i < m_members.size(); ++i)
        {
            if (i > 0)
                sql += ",";
            static_cast<const CColumn*>(m_members[i])->AppendDefinition(sql);
        }
        return sql + " );";
    }
    const auto& found = FoundColumns()[this];
    std::string items;
    for (CNamedObject* member : m_members)
    {
        if (found.count(member->Name()) != 0)
            continue;
        if (!items.empty())
            items += " ,";
        items += "ADD ";
        static_cast<const CColumn*>(member)->AppendDefinition(items);
    }
    if (items.empty())
        return {};
    return "ALTER TABLE " + m_name + " " + items + " ;";
}

void CTable::Create(FBL::IStatement* statement)
{
    const std::string sql = CreationText();
    if (sql.empty())
        return;
    CDBAccess::Log(3, (m_found ? "CTable::Create executes: " : "CTable::CreateNewTable:\n") + sql);
    statement->Prepare(sql);
    statement->Execute();
}

void CVTableCatAssignCount::SetFound(FBL::IStatement*)
{
    m_found = 1;
}

void CVTableCatAssignCount::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    statement->Execute("CREATE VIEW " + m_name +
                       "(C_REFFILEID,C_CatAssignCount) AS SELECT C_RefFileID,COUNT(C_RefFileID) FROM t_catassign "
                       "GROUP BY C_RefFileID");
}

CTables::CTables()
    : CNamedObjects("SELECT RDB$RELATION_FIELDS.RDB$RELATION_NAME,RDB$RELATION_FIELDS.RDB$FIELD_NAME,RDB$LOWER_BOUND,"
                    "RDB$UPPER_BOUND FROM RDB$RELATION_FIELDS LEFT JOIN rdb$field_dimensions ON "
                    "RDB$RELATION_FIELDS.rdb$field_source=rdb$field_dimensions.rdb$field_name")
{
}

void CTables::ReadExisting(FBL::IStatement* statement)
{
    CNamedObjects::ReadExisting(statement);
}

// ---- the global catalogue

struct CPredefinedTabs::Impl
{
    std::vector<std::unique_ptr<CColumn>> columns;
    std::vector<std::unique_ptr<CTable>> tables;
    // Keyed on all 71 bits.
    std::unordered_map<std::bitset<71>, const CColumn*> byBits;

    CColumn* Col(const char* name, const char* type, bool notNull, int id, const char* join = "", int collation = 0,
                 const char* computed = "", const char* def = "")
    {
        columns.push_back(std::make_unique<CColumn>(name, type, notNull, Bit(id), join, collation, computed, def));
        return columns.back().get();
    }
};

CPredefinedTabs::CPredefinedTabs() : m_impl(std::make_unique<Impl>())
{
    Impl& d = *m_impl;
    auto c = [&](const char* name, const char* type, bool notNull, int id, const char* join = "", int collation = 0,
                 const char* computed = "", const char* def = "") {
        return d.Col(name, type, notNull, id, join, collation, computed, def);
    };
    CColumn* refFileId = c("C_RefFileID", "INT", true, -1);
    CColumn* year = c("C_Year", "INT", false, 36, "", 0, "C_MediaCreationTm/100000000000000");
    std::vector<CColumn*> files = {
        c("C_FileID", "INT", true, 0),
        c("C_RefFilenameID", "INT", true, 33),
        c("C_RefDirectoryID", "INT", true, 34),
        c("C_LastWriteTime", "BIGINT", true, 21),
        c("C_LastDBWriteTime", "TIMESTAMP", false, 43),
        c("C_CreationTime", "BIGINT", false, 22),
        c("C_UsageCounter", "INT", false, 28, "", 0, "", "0"),
        c("C_Filesize", "BIGINT", false, 9),
        c("C_RefExtensionID", "SMALLINT", true, 42),
        c("C_FACFlags", "INT", false, 38),
        c("C_FileFlags", "INT", true, 37),
        c("C_Title", "VARCHAR(250)", false, 10),
        c("C_RefGenreID", "INT", false, 40),
        c("C_RefArtistID", "INT", false, 39),
        c("C_RefAlbumID", "INT", false, 41),
        c("C_Comment", "VARCHAR(1024)", false, 15),
        c("C_MediaCreationTm", "BIGINT", false, 14),
        year,
        c("C_TrackNr", "SMALLINT", false, 27),
        c("C_UserSort", "SMALLINT", false, 44),
        c("C_RefUserID", "SMALLINT", false, 50),
        c("C_UserRating", "SMALLINT", false, 54),
        c("C_MetaDataSource", "SMALLINT", false, 55),
        c("C_RefSPInstrID", "INT", false, 60),
        c("C_RefSPStyleID", "INT", false, 62),
        c("C_LocAudioID", "BIGINT", false, 67),
    };
    CColumn* filenameId = c("C_FilenameID", "INT", true, -1);
    CColumn* directoryId = c("C_DirectoryID", "INT", true, -1);
    std::vector<CColumn*> filename = {filenameId, c("C_Filename", "VARCHAR(252)", true, 1, kJoinFilename, 1)};
    std::vector<CColumn*> directory = {
        directoryId,
        c("C_Directory", "VARCHAR(252)", true, 2, kJoinDirectory, 1),
        c("C_RefVolumeID", "INT", true, 35, kJoinDirectory),
        c("C_DirectoryType", "INT", false, 29, kJoinDirectory),
        c("C_DirectoryFlags", "INT", false, 45, kJoinDirectory),
        c("C_RefParentDirID", "INT", false, -1),
        c("C_FolderCreationTm", "BIGINT", false, 66, kJoinDirectory),
        c("C_RefDirUserID", "SMALLINT", false, -1),
    };
    std::vector<CColumn*> volume = {
        c("C_VolumeID", "INT", true, -1),
        c("C_VolumeName", "VARCHAR(250)", false, 4, kJoinVolume, 1),
        c("C_VolumeSerial", "INT", false, 5, kJoinVolume),
        c("C_FilesystemName", "VARCHAR(250)", false, 6, kJoinVolume, 1),
        c("C_Location", "INT", true, 48, kJoinVolume),
        c("C_Drive", "VARCHAR(250)", false, 3, kJoinVolume, 1),
        c("C_UniqueVolume", "VARCHAR(250)", true, -1, "", 1),
    };
    std::vector<CColumn*> extension = {
        c("C_ExtensionID", "SMALLINT", true, -1),
        c("C_Extension", "VARCHAR(32)", false, 7, kJoinExtension, 1),
        c("C_ExtensionFlags", "INT", false, -1),
        c("C_MediatypeFlags", "INT", false, 52, kJoinExtension),
    };
    std::vector<CColumn*> album = {c("C_AlbumID", "INT", true, -1), c("C_Album", "VARCHAR(250)", true, 13, kJoinAlbum)};
    std::vector<CColumn*> genre = {c("C_GenreID", "INT", true, -1), c("C_Genre", "VARCHAR(250)", true, 11, kJoinGenre)};
    std::vector<CColumn*> artist = {c("C_ArtistID", "INT", true, -1),
                                    c("C_Artist", "VARCHAR(250)", true, 12, kJoinArtist)};
    std::vector<CColumn*> category = {
        c("C_CategoryID", "INT", true, -1),      c("C_Category", "VARCHAR(180)", true, -1),
        c("C_ParentID", "INT", false, -1),       c("C_CategoryIcon", "BLOB SEGMENT SIZE 80", false, -1),
        c("C_CategoryFlags", "INT", false, -1),
    };
    std::vector<CColumn*> catAssign = {c("C_RefCategoryID", "INT", true, -1), refFileId,
                                       c("C_RefCatAssignDescID", "INT", false, -1)};
    std::vector<CColumn*> backup = {
        c("C_RefFileID", "INT", false, -1), c("C_BackupFile", "INT", false, -1), filenameId, directoryId,
        c("C_BackupTime", "BIGINT", false, 47, kJoinBackup),
    };
    std::vector<CColumn*> visual = {
        refFileId,
        c("C_HRes", "INT", false, 30, kJoinVisual),
        c("C_VRes", "INT", false, 31, kJoinVisual),
        c("C_AspectRatio", "FLOAT", false, 32, kJoinVisual),
        c("C_JpxLastWrite", "BIGINT", false, 49, kJoinVisual),
    };
    CColumn* tempo = c("C_Tempo", "FLOAT", false, 16, kJoinStream);
    std::vector<CColumn*> stream = {
        refFileId,
        c("C_Streamlen", "BIGINT", false, 26, kJoinStream),
        c("C_Bitrate", "FLOAT", false, 19, kJoinStream),
        c("C_BitrateType", "SMALLINT", false, 20, kJoinStream),
        c("C_StreamStart", "BIGINT", false, 23, kJoinStream),
        c("C_StreamEnd", "BIGINT", false, 24, kJoinStream),
        tempo,
        c("C_InMarker", "BIGINT", false, 17, kJoinStream),
        c("C_OutMarker", "BIGINT", false, 18, kJoinStream),
        c("C_AutoLoudness", "FLOAT", false, 25, kJoinStream),
        c("C_LocAudioID2", "BIGINT", false, 68, kJoinStream),
        c("C_AudioID2ScanLen", "INT", false, 69, kJoinStream),
        c("C_AudioID2Version", "BIGINT", false, 70, kJoinStream),
    };
    CColumn* refedFileId = c("C_RefedFileID", "INT", true, -1);
    std::vector<CColumn*> softRef = {refFileId, refedFileId};
    std::vector<CColumn*> hardRef = {refFileId, refedFileId};
    std::vector<CColumn*> user = {c("C_UserID", "SMALLINT", true, -1),
                                  c("C_User", "VARCHAR(250)", true, 51, kJoinUser, 1)};
    std::vector<CColumn*> catCount = {c("C_CatAssignCount", "SMALLINT", false, 53, kJoinCatCount), refFileId};
    std::vector<CColumn*> instr = {c("C_SPInstrID", "INT", true, -1),
                                   c("C_SPInstr", "VARCHAR(128)", true, 56, kJoinInstr, 1),
                                   c("C_RefSPInstrGroupID", "INT", false, 61, kJoinInstr)};
    std::vector<CColumn*> instrGroup = {c("C_SPInstrGroupID", "INT", true, -1),
                                        c("C_SPInstrGroup", "VARCHAR(128)", true, 57, kJoinInstrGroup, 1)};
    std::vector<CColumn*> style = {c("C_SPStyleID", "INT", true, -1),
                                   c("C_SPStyle", "VARCHAR(128)", true, 58, kJoinStyle, 1),
                                   c("C_RefSPStyleGroupID", "INT", false, 63, kJoinStyle)};
    std::vector<CColumn*> styleGroup = {c("C_SPStyleGroupID", "INT", true, -1),
                                        c("C_SPStyleGroup", "VARCHAR(128)", true, 59, kJoinStyleGroup, 1)};
    std::vector<CColumn*> catAssignDesc = {
        c("C_CatAssignDescID", "INT", true, -1), c("C_FID_Desc_X1", "FLOAT", false, -1),
        c("C_FID_Desc_Y1", "FLOAT", false, -1),  c("C_FID_Desc_X2", "FLOAT", false, -1),
        c("C_FID_Desc_Y2", "FLOAT", false, -1),  c("C_FID_Desc_Angle", "FLOAT", false, -1),
        c("C_FID_AssignFlags", "INT", false, -1),
    };
    CColumn* castTempo = c("CAST(C_Tempo AS INT)", "INT", false, 64, kJoinStream);
    CColumn* count = c("C_Count", "INT", false, 65);

    auto table = [&](const char* name, std::vector<CColumn*> cols) {
        d.tables.push_back(std::make_unique<CTable>(name, std::move(cols)));
        Add(d.tables.back().get());
    };
    table("T_Files", files);
    table("T_Filename", filename);
    table("T_Directory", directory);
    table("T_Volume", volume);
    table("T_Extension", extension);
    table("T_Album", album);
    table("T_Genre", genre);
    table("T_Artist", artist);
    table("T_Category", category);
    table("T_CatAssign", catAssign);
    table("T_BackupInfo", backup);
    table("T_VisualInfo", visual);
    table("T_StreamInfo", stream);
    table("T_SoftReference", softRef);
    table("T_HardReference", hardRef);
    table("T_User", user);
    d.tables.push_back(std::make_unique<CVTableCatAssignCount>("VT_CatAssignCount", catCount));
    Add(d.tables.back().get());
    table("T_SPInstr", instr);
    table("T_SPInstrGroup", instrGroup);
    table("T_SPStyle", style);
    table("T_SPStyleGroup", styleGroup);
    table("T_CatAssignDesc", catAssignDesc);
    d.byBits[year->Bits()] = year;
    d.byBits[castTempo->Bits()] = castTempo;
    d.byBits[count->Bits()] = count;
}

CPredefinedTabs::~CPredefinedTabs() = default;

void CPredefinedTabs::Add(CNamedObject* member)
{
    CNamedObjects::Add(member);
    auto* table = dynamic_cast<CTable*>(member);
    if (table == nullptr)
        return;
    for (size_t i = 0; i < table->Count(); ++i)
    {
        auto* column = static_cast<const CColumn*>(table->At(i));
        if (column->Bits().none())
            continue;
        m_impl->byBits.emplace(column->Bits(), column);
    }
}

const CColumn* CPredefinedTabs::Lookup(const CQZDBCol& bits) const
{
    auto it = m_impl->byBits.find(bits);
    return it == m_impl->byBits.end() ? nullptr : it->second;
}

bool CPredefinedTabs::IsKnownSet(const CQZDBCol& bits) const
{
    for (size_t i = 0; i < 71; ++i)
        if (bits.test(i) && Lookup(CQZDBCol::Of(i)) == nullptr)
            return false;
    return true;
}

CPredefinedTabs& CPredefinedTabs::Instance()
{
    static CPredefinedTabs tabs;
    return tabs;
}

void VerifyTables(FBL::ITransaction* transaction, FBL::IDatabase* database)
{
    CPredefinedTabs::Instance().VerifyObjects(transaction, database);
}

// ---- column sets

int CColCollection::GetPosition(const CQZDBCol& column) const
{
    int position = 0;
    for (size_t i = 0; i < 71; ++i)
    {
        if (!m_bits.test(i))
            continue;
        ++position;
        if (column.test(i))
            return position;
    }
    return -1;
}

namespace {
const CColumn* ColumnOf(size_t id)
{
    const CColumn* column = CPredefinedTabs::Instance().Lookup(CQZDBCol::Of(id));
    if (column == nullptr)
        throw CFBLExtensionException("CColCollection::GetColumnString", "Fatal error: could not get column for Flag",
                                     QZDB_E_FAIL);
    return column;
}
}  // namespace

void CColCollection::GetColumnString(std::ostream& out, int kind) const
{
    static const char* const forms[] = {"", "SUM(", "MIN(", "MAX(", "AVG("};
    bool first = true;
    for (size_t i = 0; i < 71; ++i)
    {
        if (!m_bits.test(i))
            continue;
        const CColumn* column = ColumnOf(i);
        if (kind < 0 || kind > 4)
            throw CFBLExtensionException("CColCollection::GetColumnString", "unknown stat type", QZDB_E_INVALIDARG);
        if (!first)
            out << ",";
        first = false;
        out << forms[kind] << column->Name() << (kind == 0 ? "" : ")");
    }
}

void CColCollection::GetJoinString(std::ostream& out) const
{
    std::set<std::string> written;
    for (size_t i = 0; i < 71; ++i)
    {
        if (!m_bits.test(i))
            continue;
        const std::string& join = ColumnOf(i)->Join();
        if (join.empty() || written.count(join) != 0)
            continue;
        // The engine refuses a join condition that names a table joined
        // later, so the directory comes before the volume that needs it.
        if (join == kJoinVolume && written.count(kJoinDirectory) == 0)
        {
            out << kJoinDirectory;
            written.insert(kJoinDirectory);
        }
        out << join;
        written.insert(join);
    }
}

}  // namespace drusk::qzdba15
