// The legacy catalogues of triggers, collations, external functions,
// database exceptions and generators.
//
// The engine's system tables are read-only and it assigns collation ids
// itself: a collation is created with CREATE COLLATION and found by name.
#include <string>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/schema/DBDesign.h"

namespace drusk::qzdba15 {

// ---- triggers

CTrigger::CTrigger(int32_t version, std::string name, const std::string& comment, std::string body, std::string table)
    : CStoredProcedure(version, std::move(name), comment, std::move(body)), m_table(std::move(table))
{
}

void CTrigger::SetFound(FBL::IStatement* statement)
{
    CStoredProcedure::SetFound(statement);
    int16_t inactive = 0;
    if (statement->Get(3, inactive) || inactive != m_inactive)
        m_outdated = 1;
}

void CTrigger::Create(FBL::IStatement* statement)
{
    if (m_found && !m_outdated)
        return;
    std::string sql = m_found ? "ALTER TRIGGER " + m_name : "CREATE TRIGGER " + m_name + " FOR " + m_table;
    sql += m_inactive != 0 ? " INACTIVE " : " ACTIVE ";
    sql += m_body;
    CDBAccess::Log(3, "Execute_intern: " + sql);
    statement->Execute(sql);
    StoreDescription(statement, "TRIGGER");
}

void CTrigger::Drop(FBL::IStatement* statement)
{
    statement->Prepare("DROP TRIGGER " + m_name);
    statement->Execute();
}

namespace {

// The markers of a stream must not go back: each present one is at least
// the one before it (0 at first).
const char* const kMarkerCheck = R"( POSITION 100 AS
DECLARE VARIABLE lim BIGINT;
BEGIN
  lim = 0;
  IF (NEW.C_StreamStart IS NOT NULL) THEN
  BEGIN
    IF (NEW.C_StreamStart < lim) THEN EXCEPTION E_INVAL_STREAM_START;
    lim = NEW.C_StreamStart;
  END
  IF (NEW.C_InMarker IS NOT NULL) THEN
  BEGIN
    IF (NEW.C_InMarker < lim) THEN EXCEPTION E_INVAL_IN_MARKER;
    lim = NEW.C_InMarker;
  END
  IF (NEW.C_OutMarker IS NOT NULL) THEN
  BEGIN
    IF (NEW.C_OutMarker < lim) THEN EXCEPTION E_INVAL_OUT_MARKER;
    lim = NEW.C_OutMarker;
  END
  IF (NEW.C_StreamEnd IS NOT NULL) THEN
  BEGIN
    IF (NEW.C_StreamEnd < lim) THEN EXCEPTION E_INVAL_STREAM_END;
    lim = NEW.C_StreamEnd;
  END
  IF (NEW.C_Streamlen IS NOT NULL AND NEW.C_Streamlen < lim) THEN EXCEPTION E_INVAL_STREAMLEN;
END)";

const char* const kUniqueVolume = R"( POSITION 100 AS
BEGIN
  IF (NEW.C_Location = 1) THEN NEW.C_UniqueVolume = 'FIX:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));
  ELSE IF (NEW.C_Location = 2) THEN NEW.C_UniqueVolume = 'REM:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));
  ELSE IF (NEW.C_Location = 3) THEN NEW.C_UniqueVolume = 'CDR:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));
  ELSE IF (NEW.C_Location = 4) THEN NEW.C_UniqueVolume = 'UNC:' || NEW.C_Drive;
  ELSE EXCEPTION E_UNKNOWN_VOL_LOCATION;
END)";

}  // namespace

CTriggers::CTriggers() : CNamedObjects("SELECT RDB$TRIGGER_NAME,RDB$DESCRIPTION,RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS")
{
    auto t = [&](const char* name, int version, const char* table, const char* comment, std::string body) {
        m_own.push_back(std::make_unique<CTrigger>(version, name, comment, std::move(body), table));
    };
    t("TR_ON_DELETE_ARCHIVE", 1, "T_HardReference", "removes childs hardlinked via T_HardReference",
      R"(AFTER DELETE POSITION 5000 AS
BEGIN
  DELETE FROM T_Files WHERE C_FileID = OLD.C_RefFileID;
END)");
    t("TR_ON_INSERT_DIR", 8, "T_Directory", "flag inheritance and fill T_Constraining",
      R"(BEFORE INSERT POSITION 1000 AS
DECLARE VARIABLE pflags INTEGER;
DECLARE VARIABLE puser SMALLINT;
BEGIN
  IF (NEW.C_RefParentDirID IS NOT NULL) THEN
  BEGIN
    SELECT C_DirectoryFlags, C_RefDirUserID FROM T_Directory WHERE C_DirectoryID = NEW.C_RefParentDirID
      INTO :pflags, :puser;
    NEW.C_DirectoryFlags = bin_and(pflags, 63);
    IF (bin_and(NEW.C_DirectoryFlags, 32) <> 0) THEN EXCEPTION E_INSERT_BELOW_EXCLUSION;
    IF (NEW.C_RefDirUserID IS NULL) THEN NEW.C_RefDirUserID = puser;
  END
END)");
    t("TR_ON_UPDATE_DIR", 1, "T_Directory", "", R"(BEFORE UPDATE POSITION 1000 AS
BEGIN
  IF (bin_and(OLD.C_DirectoryFlags, 65536) <> bin_and(NEW.C_DirectoryFlags, 65536)) THEN
    POST_EVENT 'EVT_WATCH_DIRS_CHANGED';
END)");
    t("TR_ON_INSERT_FILE", 4, "T_Files", "set db write time", R"(BEFORE INSERT POSITION 1000 AS
DECLARE VARIABLE ext SMALLINT;
DECLARE VARIABLE dflags INTEGER;
DECLARE VARIABLE duser SMALLINT;
BEGIN
  NEW.C_LastDBWriteTime = getExactTimestamp();
  EXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_RefFilenameID) RETURNING_VALUES :ext;
  NEW.C_RefExtensionID = ext;
  SELECT C_DirectoryFlags, C_RefDirUserID FROM T_Directory WHERE C_DirectoryID = NEW.C_RefDirectoryID
    INTO :dflags, :duser;
  IF (NEW.C_FileFlags IS NULL OR NEW.C_FileFlags = 0) THEN
  BEGIN
    IF (bin_and(dflags, 32) <> 0) THEN EXCEPTION E_INSERT_BELOW_EXCLUSION;
    NEW.C_FileFlags = bin_and(dflags, 15);
  END
  IF (NEW.C_RefUserID IS NULL) THEN NEW.C_RefUserID = duser;
END)");
    t("TR_ON_UPDATE_FILE", 1, "T_Files", "set db write time", R"(BEFORE UPDATE POSITION 1000 AS
DECLARE VARIABLE ext SMALLINT;
BEGIN
  NEW.C_LastDBWriteTime = getExactTimestamp();
  IF (NEW.C_RefFilenameID <> OLD.C_RefFilenameID) THEN
  BEGIN
    EXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_RefFilenameID) RETURNING_VALUES :ext;
    NEW.C_RefExtensionID = ext;
  END
END)");
    t("TR_AFTER_UPDATE_FILE", 1, "T_Files", "care subfiles", R"(AFTER UPDATE POSITION 1000 AS
DECLARE VARIABLE dir INTEGER;
BEGIN
  IF (NEW.C_RefFilenameID <> OLD.C_RefFilenameID OR NEW.C_RefDirectoryID <> OLD.C_RefDirectoryID) THEN
    FOR SELECT DISTINCT F.C_RefDirectoryID FROM T_HardReference H JOIN T_Files F ON F.C_FileID = H.C_RefFileID
        WHERE H.C_RefedFileID = NEW.C_FileID INTO :dir DO
      EXECUTE PROCEDURE SP_MOVE_SUBDIR(:dir, OLD.C_RefDirectoryID, OLD.C_RefFilenameID, NEW.C_RefDirectoryID,
                                       NEW.C_RefFilenameID);
END)");
    t("TR_ON_INSERT_CATEGORY", 2, "T_Category", "generate id and post event", R"(BEFORE INSERT POSITION 1 AS
BEGIN
  NEW.C_CategoryID = GEN_ID(G_CategoryID, 1);
  IF (NEW.C_CategoryID = 0) THEN NEW.C_CategoryID = GEN_ID(G_CategoryID, 1);
  POST_EVENT 'T_Category_INS_EVENT';
END)");
    t("TR_ON_UPDATE_CATEGORY", 2, "T_Category", "post event set DB-Time", R"(AFTER UPDATE POSITION 1000 AS
DECLARE VARIABLE f INTEGER;
BEGIN
  POST_EVENT 'T_Category_UPD_EVENT';
  FOR SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(NEW.C_CategoryID) INTO :f DO
    UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = :f;
END)");
    t("TR_ON_DELETE_CATEGORY", 1, "T_Category", "post event", R"(AFTER DELETE POSITION 1000 AS
BEGIN
  POST_EVENT 'T_Category_DEL_EVENT';
END)");
    t("TR_ON_INSERT_CATASSIGN", 1, "T_CatAssign", "post event, update Db-Time", R"(BEFORE INSERT POSITION 1000 AS
BEGIN
  POST_EVENT 'T_CATASSIGN_INS_EVENT';
  UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = NEW.C_RefFileID;
END)");
    t("TR_ON_UPDATE_CATASSIGN", 1, "T_CatAssign", "post event, update Db-Time", R"(AFTER UPDATE POSITION 1000 AS
BEGIN
  POST_EVENT 'T_CATASSIGN_UPD_EVENT';
  UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = OLD.C_RefFileID;
  IF (NEW.C_RefFileID <> OLD.C_RefFileID) THEN
    UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = NEW.C_RefFileID;
END)");
    t("TR_ON_DELETE_CATASSIGN", 1, "T_CatAssign", "post event, update Db-Time", R"(AFTER DELETE POSITION 1000 AS
BEGIN
  POST_EVENT 'T_CATASSIGN_DEL_EVENT';
  UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = OLD.C_RefFileID;
END)");
    t("TR_ON_UPDATE_FILENAME", 1, "T_Filename", "keep ext", R"(AFTER UPDATE POSITION 1000 AS
DECLARE VARIABLE ext SMALLINT;
BEGIN
  IF (NEW.C_Filename <> OLD.C_Filename) THEN
  BEGIN
    EXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_FilenameID) RETURNING_VALUES :ext;
    UPDATE T_Files SET C_RefExtensionID = :ext WHERE C_RefFilenameID = NEW.C_FilenameID;
  END
END)");
    t("TR_ON_INSERT_USER", 1, "T_User", "genrate userid", R"(BEFORE INSERT POSITION 100 AS
BEGIN
  NEW.C_UserID = GEN_ID(G_UserID, 1);
END)");
    t("TR_ON_INSERT_BACKUP", 2, "T_BackupInfo", "update backup chain", R"(BEFORE INSERT POSITION 100 AS
BEGIN
  UPDATE T_BackupInfo SET C_RefFileID = NEW.C_BackupFile WHERE C_RefFileID = NEW.C_RefFileID;
END)");
    t("TR_BEFORE_INSERT_VOLUME_VOLUME", 2, "T_Volume", "fills C_UNIQUEVOLUME",
      std::string("BEFORE INSERT") + kUniqueVolume);
    t("TR_BEFORE_UPDATE_VOLUME_VOLUME", 1, "T_Volume", "fills C_UNIQUEVOLUME",
      std::string("BEFORE UPDATE") + kUniqueVolume);
    t("TR_AFTER_DELETE_CATASSIGN", 1, "T_CatAssign", "removes face Desc", R"(AFTER DELETE POSITION 1000 AS
BEGIN
  IF (NOT EXISTS (SELECT 1 FROM T_CatAssign WHERE C_RefCatAssignDescID = OLD.C_RefCatAssignDescID)) THEN
    DELETE FROM T_CatAssignDesc WHERE C_CatAssignDescID = OLD.C_RefCatAssignDescID;
END)");
    t("TR_BEFORE_INSERT_STREAM_INFO", 1, "T_StreamInfo", "consistency check",
      std::string("BEFORE INSERT") + kMarkerCheck);
    t("TR_BEFORE_UPDATE_STREAM_INFO", 1, "T_StreamInfo", "consistency check",
      std::string("BEFORE UPDATE") + kMarkerCheck);
    for (auto& member : m_own)
        Add(member.get());
}

// ---- collations

CCollation::CCollation(std::string name, int32_t charsetId, int32_t collationId, int32_t acp)
    : CNamedObject(std::move(name)), m_charsetId(charsetId), m_collationId(collationId), m_acp(acp)
{
}

void CCollation::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    // The engine's WIN1252 collation that compares without case is WIN_PTBR
    // (the plain one takes no case attribute).
    statement->Prepare("CREATE COLLATION " + m_name + " FOR WIN1252 FROM WIN_PTBR");
    statement->Execute();
}

CCollations::CCollations() : CNamedObjects("SELECT rdb$collation_name FROM rdb$collations")
{
    const struct
    {
        const char* name;
        int id;
        int acp;
    } rows[] = {
        {"QZ_WIN1252_FS_NOCASE", 250, -1}, {"QZ_WIN1250_NC", 249, 1250}, {"QZ_WIN1251_NC", 248, 1251},
        {"QZ_WIN1252_NC", 247, 1252},      {"QZ_WIN1253_NC", 246, 1253}, {"QZ_WIN1254_NC", 245, 1254},
        {"QZ_WIN1255_NC", 244, 1255},      {"QZ_WIN1256_NC", 243, 1256}, {"QZ_WIN1257_NC", 242, 1257},
        {"QZ_WIN1258_NC", 241, 1258},      {"QZ_WIN874_NC", 240, 874},   {"QZ_WIN932_NC", 239, 932},
        {"QZ_WIN936_NC", 238, 936},        {"QZ_WIN949_NC", 237, 949},   {"QZ_WIN950_NC", 236, 950},
    };
    for (const auto& r : rows)
    {
        m_own.push_back(std::make_unique<CCollation>(r.name, 53, r.id, r.acp));
        Add(m_own.back().get());
    }
}

CCollation* CCollations::GetByACP() const
{
    int acp = ::QzOSAL::GetAnsiCodePage();
    return GetByACP(acp);
}

CCollation* CCollations::GetByACP(int32_t acp) const
{
    for (const auto& entry : m_index)
    {
        auto* collation = static_cast<CCollation*>(entry.second);
        if (collation->CodePage() == acp)
        {
            CDBAccess::Log(3, "Found collation" + collation->Name() + " for ACP : " + std::to_string(acp));
            return collation;
        }
    }
    throw CFBLExtensionException("CCollation* CCollations::GetByACP",
                                 "could not get an collation for current codepage " + std::to_string(acp),
                                 QZDB_E_NO_COLLATION_FOR_ACP);
}

CCollation* CCollations::GetByCollationID(int32_t id) const
{
    for (const auto& entry : m_index)
    {
        auto* collation = static_cast<CCollation*>(entry.second);
        if (collation->CollationId() == id)
        {
            CDBAccess::Log(3, "Found collation" + collation->Name() + " for ID : " + std::to_string(id));
            return collation;
        }
    }
    throw CFBLExtensionException("CCollations::GetByCollationID",
                                 "Unknown collation of ID " + std::to_string(id) + " requested!", QZDB_E_FAIL);
}

CCollation* CCollations::GetByName(const std::string& name) const
{
    return static_cast<CCollation*>(Find(name));
}

// ---- external functions

CUserDefinedFunction::CUserDefinedFunction(std::string name, std::string declaration)
    : CNamedObject(std::move(name)), m_declaration(std::move(declaration))
{
}

void CUserDefinedFunction::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    statement->Prepare("DECLARE EXTERNAL FUNCTION " + m_name + " " + m_declaration);
    statement->Execute();
}

CUserDefinedFunctions::CUserDefinedFunctions() : CNamedObjects("SELECT RDB$FUNCTION_NAME FROM RDB$FUNCTIONS")
{
    const char* rows[][2] = {
        {"getExactTimestamp",
         "timestamp returns parameter 1\n\t\t\t\t\t\t\tentry_point 'getExactTimestamp' module_name 'fbudf';"},
        {"bin_or", "INTEGER, INTEGER RETURNS INTEGER BY VALUE\n\t\t\t\t\t\t\tENTRY_POINT 'IB_UDF_bin_or' MODULE_NAME "
                   "'ib_udf';"},
        {"bin_and", "INTEGER, INTEGER RETURNS INTEGER BY VALUE\n\t\t\t\t\t\t\tENTRY_POINT 'IB_UDF_bin_and' "
                    "MODULE_NAME 'ib_udf';"},
        {"substr", "CSTRING(1024), SMALLINT, SMALLINT RETURNS CSTRING(1024) FREE_IT\n\t\t\t\t\t\t\tENTRY_POINT "
                   "'IB_UDF_substr' MODULE_NAME 'ib_udf';"},
        {"strlen", "CSTRING(32767) RETURNS INTEGER BY VALUE\t\t\t\t\t\t\tENTRY_POINT 'IB_UDF_strlen' MODULE_NAME "
                   "'ib_udf'"},
    };
    for (auto& r : rows)
    {
        m_own.push_back(std::make_unique<CUserDefinedFunction>(r[0], r[1]));
        Add(m_own.back().get());
    }
}

// ---- database exceptions

CDBException::CDBException(std::string name, std::string message)
    : CNamedObject(std::move(name)), m_message(std::move(message))
{
}

void CDBException::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    statement->Prepare("CREATE EXCEPTION " + m_name + " '" + m_message + "';");
    statement->Execute();
}

CDBExceptions::CDBExceptions() : CNamedObjects("SELECT RDB$EXCEPTION_NAME FROM RDB$EXCEPTIONS")
{
    const char* rows[][2] = {
        {"E_UNIQUE_T_Directory", " violation of UNIQUE KEY constraint on table \"T_Directory\"."},
        {"E_NO_HARD_LINK_BASE", " tried to create a hard link to a file that is not in the DB"},
        {"E_UNKNOWN_VOL_LOCATION", " cannot insert unknown volume location check triggers on T_Volume"},
        {"E_INSERT_BELOW_EXCLUSION", " cannot insert files or folders below excluded dir"},
        {"E_INVAL_STREAM_START", " Streamstart < 0"},
        {"E_INVAL_IN_MARKER", " In-Marker < (Streamstart or 0)"},
        {"E_INVAL_OUT_MARKER", " Out-Marker < preceeding Markers"},
        {"E_INVAL_STREAM_END", " Stream-Marker < preceeding Markers"},
        {"E_INVAL_STREAMLEN", " StreamEnd < preceeding Markers"},
    };
    for (auto& r : rows)
    {
        m_own.push_back(std::make_unique<CDBException>(r[0], r[1]));
        Add(m_own.back().get());
    }
}

// ---- generators

CGenerator::CGenerator(std::string name, int32_t initial, bool set)
    : CNamedObject(std::move(name)), m_initial(initial), m_set(set)
{
}

void CGenerator::Create(FBL::IStatement* statement)
{
    if (m_found)
        return;
    statement->Execute("CREATE GENERATOR " + m_name + ";");
    if (m_set)
        statement->Execute("SET GENERATOR " + m_name + " TO " + std::to_string(m_initial) + ";");
}

CGenerators::CGenerators() : CNamedObjects("SELECT RDB$GENERATOR_NAME FROM RDB$GENERATORS")
{
    const char* names[] = {"G_PrimFileID",     "G_FilenameID", "G_DirectoryID", "G_VolumeID",
                           "G_ExtensionID",    "G_ArtistID",   "G_GenreID",     "G_AlbumID",
                           "G_CategoryID",     "G_DynamicObjects", "G_UserID",  "G_SPInstrID",
                           "G_SPInstrGroupID", "G_SPStyleID",  "G_SPStyleGroupID", "G_CatAssignDescID"};
    for (const char* name : names)
    {
        const bool category = std::string(name) == "G_CategoryID";
        m_own.push_back(std::make_unique<CGenerator>(name, category ? 1 : 0, category));
        Add(m_own.back().get());
    }
}

}  // namespace drusk::qzdba15
