// The stored procedures of the catalogue: id lookups, categories and
// maintenance. Parameters and variables that carry a column's value are as
// wide as that column, so long names never fail on a conversion.
#include <memory>
#include <vector>

#include "qzdba/schema/DBDesign.h"
#include "qzdba/schema/DBDesignProcedures.h"

namespace qzdba {

namespace {

// The new-id rule: the next generator value that no row uses yet (rows may
// have been stored with keys of their own).

const char16_t* const kGetLocVolumeId = uR"SQL((InName VARCHAR(250), InSerial INT, InFileSys VARCHAR(250), InLocation INT, InDrive VARCHAR(256))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	IF (InLocation = 4) THEN
		SELECT FIRST 1 C_VolumeID FROM T_Volume WHERE C_Drive = :InDrive AND C_Location = 4 INTO :result;
	ELSE
		SELECT FIRST 1 C_VolumeID FROM T_Volume WHERE C_VolumeSerial = :InSerial AND C_Location = :InLocation INTO :result;
	IF (result IS NULL) THEN
	BEGIN
		result = GEN_ID(G_VolumeID, 1);
		WHILE (EXISTS (SELECT 1 FROM T_Volume WHERE C_VolumeID = :result)) DO
			result = GEN_ID(G_VolumeID, 1);
		/* the volume trigger fills C_UniqueVolume */
		INSERT INTO T_Volume (C_VolumeID, C_VolumeName, C_VolumeSerial, C_Location, C_FilesystemName, C_Drive)
			VALUES (:result, :InName, :InSerial, :InLocation, :InFileSys, :InDrive);
	END
END)SQL";

// The free-id test looks at the key alone: an id taken on another volume is
// just as taken.
const char16_t* const kGetDirId = uR"SQL((INDIR VARCHAR(815), INDIRTYPE INT, INVNAME VARCHAR(250), INSERIAL INT, INFILESYS VARCHAR(250), INLOCATION INT, INDRIVE VARCHAR(256), INPARENTID INT)
RETURNS (result INTEGER)
AS
DECLARE VARIABLE LOCVOLID INTEGER;
DECLARE VARIABLE LOCFLAGS INTEGER;
BEGIN
	EXECUTE PROCEDURE SP_GET_LOC_VOLUME_ID(:INVNAME, :INSERIAL, :INFILESYS, :INLOCATION, :INDRIVE) RETURNING_VALUES :LOCVOLID;
	result = NULL;
	SELECT FIRST 1 C_DirectoryID FROM T_Directory WHERE C_Directory = :INDIR AND C_RefVolumeID = :LOCVOLID INTO :result;
	IF (result IS NULL) THEN
	BEGIN
		result = GEN_ID(G_DirectoryID, 1);
		WHILE (EXISTS (SELECT 1 FROM T_Directory WHERE C_DirectoryID = :result)) DO
			result = GEN_ID(G_DirectoryID, 1);
		LOCFLAGS = 0;
		IF (INPARENTID IS NOT NULL) THEN
			SELECT BIN_AND(C_DirectoryFlags, 15) FROM T_Directory WHERE C_DirectoryID = :INPARENTID INTO :LOCFLAGS;
		IF (INLOCATION = 2 OR INLOCATION = 3) THEN
			LOCFLAGS = BIN_OR(COALESCE(LOCFLAGS, 0), 1);
		INSERT INTO T_Directory (C_Directory, C_RefVolumeID, C_DirectoryType, C_DirectoryID, C_DirectoryFlags, C_RefParentDirID)
			VALUES (:INDIR, :LOCVOLID, :INDIRTYPE, :result, :LOCFLAGS, :INPARENTID);
	END
END)SQL";

const char16_t* const kGetFilenameId = uR"SQL((A VARCHAR(256))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	SELECT FIRST 1 C_FilenameID FROM T_Filename WHERE C_Filename = :A INTO :result;
	IF (result IS NULL) THEN
	BEGIN
		result = GEN_ID(G_FilenameID, 1);
		WHILE (EXISTS (SELECT 1 FROM T_Filename WHERE C_FilenameID = :result)) DO
			result = GEN_ID(G_FilenameID, 1);
		INSERT INTO T_Filename (C_Filename, C_FilenameID) VALUES (:A, :result);
	END
END)SQL";

const char16_t* const kGetFilenameId2 = uR"SQL((A VARCHAR(256))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	SELECT FIRST 1 C_FilenameID FROM T_Filename WHERE C_Filename = :A INTO :result;
	IF (result IS NOT NULL) THEN
	BEGIN
		SUSPEND;
		EXIT;
	END
	result = GEN_ID(G_FilenameID, 1);
	WHILE (EXISTS (SELECT 1 FROM T_Filename WHERE C_FilenameID = :result)) DO
		result = GEN_ID(G_FilenameID, 1);
	INSERT INTO T_Filename (C_Filename, C_FilenameID) VALUES (:A, :result);
	SUSPEND;
END)SQL";

// One pattern for artist, album and genre: a NULL name has a row of its own.
#define QZ_NAMED_LOOKUP(TABLE, TEXT, KEY, GEN)                                                            \
    u"(A VARCHAR(252))\n"                                                                                 \
    u"RETURNS (result INTEGER)\n"                                                                         \
    u"AS\n"                                                                                               \
    u"BEGIN\n"                                                                                            \
    u"\tresult = NULL;\n"                                                                                 \
    u"\tIF (A IS NULL) THEN\n"                                                                            \
    u"\t\tSELECT FIRST 1 " KEY u" FROM " TABLE u" WHERE " TEXT u" IS NULL INTO :result;\n"                \
    u"\tELSE\n"                                                                                           \
    u"\t\tSELECT FIRST 1 " KEY u" FROM " TABLE u" WHERE " TEXT u" = :A INTO :result;\n"                   \
    u"\tIF (result IS NOT NULL) THEN\n"                                                                   \
    u"\tBEGIN\n"                                                                                          \
    u"\t\tSUSPEND;\n"                                                                                     \
    u"\t\tEXIT;\n"                                                                                        \
    u"\tEND\n"                                                                                            \
    u"\tresult = GEN_ID(" GEN u", 1);\n"                                                                  \
    u"\tWHILE (EXISTS (SELECT 1 FROM " TABLE u" WHERE " KEY u" = :result)) DO\n"                          \
    u"\t\tresult = GEN_ID(" GEN u", 1);\n"                                                                \
    u"\tINSERT INTO " TABLE u" (" TEXT u", " KEY u") VALUES (:A, :result);\n"                             \
    u"\tSUSPEND;\n"                                                                                       \
    u"END"

const char16_t* const kGetArtistId = QZ_NAMED_LOOKUP(u"T_Artist", u"C_Artist", u"C_ArtistID", u"G_ArtistID");
const char16_t* const kGetAlbumId = QZ_NAMED_LOOKUP(u"T_Album", u"C_Album", u"C_AlbumID", u"G_AlbumID");
const char16_t* const kGetGenreId = QZ_NAMED_LOOKUP(u"T_Genre", u"C_Genre", u"C_GenreID", u"G_GenreID");

#undef QZ_NAMED_LOOKUP

// C_User is NOT NULL: a NULL name has no user row and gets no id.
const char16_t* const kGetUserId = uR"SQL((A VARCHAR(250))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	IF (A IS NULL) THEN
	BEGIN
		SUSPEND;
		EXIT;
	END
	SELECT FIRST 1 C_UserID FROM T_User WHERE C_User = :A INTO :result;
	IF (result IS NOT NULL) THEN
	BEGIN
		SUSPEND;
		EXIT;
	END
	result = GEN_ID(G_UserID, 1);
	WHILE (EXISTS (SELECT 1 FROM T_User WHERE C_UserID = :result)) DO
		result = GEN_ID(G_UserID, 1);
	INSERT INTO T_User (C_User, C_UserID) VALUES (:A, :result);
	SUSPEND;
END)SQL";

const char16_t* const kExtractExtension = uR"SQL((FILENAME VARCHAR(256))
RETURNS (FILEEXT VARCHAR(256))
AS
DECLARE VARIABLE LOCLEN INTEGER;
DECLARE VARIABLE DOTPOS INTEGER;
DECLARE VARIABLE NEXTPOS INTEGER;
DECLARE VARIABLE N INTEGER;
BEGIN
	LOCLEN = CHAR_LENGTH(FILENAME);
	IF (LOCLEN > 1) THEN
	BEGIN
		DOTPOS = 0;
		NEXTPOS = POSITION('.', FILENAME);
		WHILE (NEXTPOS > 0) DO
		BEGIN
			DOTPOS = NEXTPOS;
			NEXTPOS = POSITION('.', FILENAME, DOTPOS + 1);
		END
		N = LOCLEN - DOTPOS + 1;
		WHILE (N < 255 AND SUBSTRING(RIGHT(FILENAME, N) FROM 1 FOR 1) <> '.') DO
			N = N + 1;
		IF (N > 1 AND N < 256 AND SUBSTRING(RIGHT(FILENAME, N) FROM 1 FOR 1) = '.') THEN
			FILEEXT = RIGHT(FILENAME, N - 1);
		ELSE
			FILEEXT = '';
	END
END)SQL";

// A one-character file name has no extension text at all (NULL): it maps to
// one row of its own, not to a new row at every call.
const char16_t* const kGetExtensionId = uR"SQL((INEXTENSION VARCHAR(256))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	IF (INEXTENSION IS NULL) THEN
		SELECT FIRST 1 C_ExtensionID FROM T_Extension WHERE C_Extension IS NULL INTO :result;
	ELSE
		SELECT FIRST 1 C_ExtensionID FROM T_Extension WHERE C_Extension = :INEXTENSION INTO :result;
	IF (result IS NULL) THEN
	BEGIN
		result = GEN_ID(G_ExtensionID, 1);
		WHILE (EXISTS (SELECT 1 FROM T_Extension WHERE C_ExtensionID = :result)) DO
			result = GEN_ID(G_ExtensionID, 1);
		INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (:result, :INEXTENSION);
	END
END)SQL";

const char16_t* const kGetExtensionId2 = uR"SQL((INFNAMEID INTEGER)
RETURNS (result INTEGER)
AS
DECLARE VARIABLE LOCNAME VARCHAR(256);
DECLARE VARIABLE LOCEXT VARCHAR(256);
BEGIN
	SELECT C_Filename FROM T_Filename WHERE C_FilenameID = :INFNAMEID INTO :LOCNAME;
	EXECUTE PROCEDURE SP_EXTRACT_EXTENSION(:LOCNAME) RETURNING_VALUES :LOCEXT;
	EXECUTE PROCEDURE SP_GET_EXTENSIONID(:LOCEXT) RETURNING_VALUES :result;
END)SQL";

const char16_t* const kGetCatMembers = uR"SQL((INCATID INT)
RETURNS (C_CatAFileID INTEGER)
AS
DECLARE VARIABLE CHILDID INTEGER;
BEGIN
	FOR SELECT C_RefFileID FROM T_CatAssign WHERE C_RefCategoryID = :INCATID INTO :C_CatAFileID DO
		SUSPEND;
	FOR SELECT C_CategoryID FROM T_Category WHERE C_ParentID = :INCATID INTO :CHILDID DO
		FOR SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(:CHILDID) INTO :C_CatAFileID DO
			SUSPEND;
END)SQL";

const char16_t* const kGetCatAndChildren = uR"SQL((INCATID INT)
RETURNS (C_CatARefID INTEGER)
AS
BEGIN
	C_CatARefID = INCATID;
	SUSPEND;
	FOR SELECT C_CategoryID FROM T_Category WHERE C_ParentID = :INCATID INTO :C_CatARefID DO
		SUSPEND;
END)SQL";

const char16_t* const kPostFileChanged = u" AS BEGIN post_event 'EVT_NAKED_NEW_FILE'; END";

// Backup rows of a merged directory follow it (they would keep it from being
// deleted), and a volume of an unknown location never takes the key that
// the volume before it got.
const char16_t* const kFillUniqueVolumeColumn = uR"SQL( AS
DECLARE VARIABLE VOLID INTEGER;
DECLARE VARIABLE VOLDRIVE VARCHAR(256);
DECLARE VARIABLE VOLLOC INTEGER;
DECLARE VARIABLE VOLSERIAL INTEGER;
DECLARE VARIABLE DOUBLEVOLID INTEGER;
DECLARE VARIABLE DIRID INTEGER;
DECLARE VARIABLE DIRPATH VARCHAR(815);
DECLARE VARIABLE DOUBLEDIRID INTEGER;
DECLARE VARIABLE UNIQUEVOL VARCHAR(250);
BEGIN
	FOR SELECT C_VolumeID, C_Drive, C_Location, C_VolumeSerial FROM T_Volume WHERE C_UniqueVolume IS NULL
		INTO :VOLID, :VOLDRIVE, :VOLLOC, :VOLSERIAL DO
	BEGIN
		FOR SELECT C_VolumeID FROM T_Volume WHERE C_Location = :VOLLOC AND C_VolumeSerial = :VOLSERIAL AND C_VolumeID <> :VOLID
			INTO :DOUBLEVOLID DO
		BEGIN
			FOR SELECT C_DirectoryID, C_Directory FROM T_Directory WHERE C_RefVolumeID = :VOLID INTO :DIRID, :DIRPATH DO
				FOR SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID = :DOUBLEVOLID AND C_Directory = :DIRPATH
					INTO :DOUBLEDIRID DO
				BEGIN
					DELETE FROM T_Files A WHERE A.C_RefDirectoryID = :DOUBLEDIRID AND EXISTS
						(SELECT 1 FROM T_Files B WHERE B.C_RefDirectoryID = :DIRID AND B.C_RefFilenameID = A.C_RefFilenameID);
					UPDATE T_Files SET C_RefDirectoryID = :DIRID WHERE C_RefDirectoryID = :DOUBLEDIRID;
					UPDATE T_BackupInfo SET C_DirectoryID = :DIRID WHERE C_DirectoryID = :DOUBLEDIRID;
					DELETE FROM T_Directory WHERE C_DirectoryID = :DOUBLEDIRID;
				END
			UPDATE T_Directory SET C_RefVolumeID = :VOLID WHERE C_RefVolumeID = :DOUBLEVOLID;
			DELETE FROM T_Volume WHERE C_VolumeID = :DOUBLEVOLID;
		END
		UNIQUEVOL = NULL;
		IF (VOLLOC = 1) THEN
			UNIQUEVOL = 'FIX:' || CAST(VOLSERIAL AS VARCHAR(16));
		ELSE IF (VOLLOC = 2) THEN
			UNIQUEVOL = 'REM:' || CAST(VOLSERIAL AS VARCHAR(16));
		ELSE IF (VOLLOC = 3) THEN
			UNIQUEVOL = 'CDR:' || CAST(VOLSERIAL AS VARCHAR(16));
		ELSE IF (VOLLOC = 4) THEN
			UNIQUEVOL = 'UNC:' || VOLDRIVE;
		UPDATE T_Volume SET C_UniqueVolume = :UNIQUEVOL WHERE C_VolumeID = :VOLID;
	END
END)SQL";

#define QZ_DELETE_DEPENDENT_TABLES \
    u"\tDELETE FROM T_CatAssign;\n"  \
    u"\tDELETE FROM T_Category;\n"   \
    u"\tDELETE FROM T_VisualInfo;\n" \
    u"\tDELETE FROM T_StreamInfo;\n" \
    u"\tDELETE FROM T_BackupInfo;\n" \
    u"\tDELETE FROM T_SoftReference;\n" \
    u"\tDELETE FROM T_HardReference;\n"

#define QZ_DELETE_REMAINING_TABLES    \
    u"\tDELETE FROM T_Filename;\n"      \
    u"\tDELETE FROM T_Directory;\n"     \
    u"\tDELETE FROM T_Volume;\n"        \
    u"\tDELETE FROM T_Extension;\n"     \
    u"\tDELETE FROM T_Album;\n"         \
    u"\tDELETE FROM T_Genre;\n"         \
    u"\tDELETE FROM T_Artist;\n"        \
    u"\tDELETE FROM T_User;\n"          \
    u"\tDELETE FROM T_SPStyle;\n"       \
    u"\tDELETE FROM T_SPStyleGroup;\n"  \
    u"\tDELETE FROM T_SPInstr;\n"       \
    u"\tDELETE FROM T_SPInstrGroup;\n"  \
    u"\tDELETE FROM T_CatAssignDesc;\n" \
    u"\tDELETE FROM T_SourceDesc;\n"    \
    u"\tDELETE FROM T_DatabaseInfo;\n"

const char16_t* const kDeleteAllEntries =
    u" AS\nBEGIN\n" QZ_DELETE_DEPENDENT_TABLES u"\tDELETE FROM T_FILES;\n" QZ_DELETE_REMAINING_TABLES u"END";

const char16_t* const kDeleteAllEntries2 =
    u"(granularity integer)\nreturns (b_remain integer)\nAS\nBEGIN\n" QZ_DELETE_DEPENDENT_TABLES
    u"\tDELETE FROM T_FILES ROWS :GRANULARITY;\n"
    u"\tb_remain = 0;\n"
    u"\tIF (EXISTS (SELECT FIRST 1 1 FROM T_FILES)) THEN\n"
    u"\t\tb_remain = 1;\n"
    u"\tIF (b_remain = 0) THEN\n"
    u"\tBEGIN\n" QZ_DELETE_REMAINING_TABLES u"\tEND\n"
    u"END";

#undef QZ_DELETE_DEPENDENT_TABLES
#undef QZ_DELETE_REMAINING_TABLES

// The instrument and style lookups do all their work before they hand out
// the id: a caller that fetches one row still gets the group stored.
#define QZ_GROUPED_LOOKUP(IN, INGROUP, OUT, TABLE, TEXT, KEY, REFGROUP, GEN, GTABLE, GTEXT, GKEY, GGEN)      \
    u"(" IN u" VARCHAR(128), " INGROUP u" VARCHAR(128))\n"                                                   \
    u"RETURNS (" OUT u" INTEGER)\n"                                                                          \
    u"AS\n"                                                                                                  \
    u"DECLARE VARIABLE LocGroupID INTEGER;\n"                                                                \
    u"DECLARE VARIABLE LocOldGroupID INTEGER;\n"                                                             \
    u"DECLARE VARIABLE LocExisted SMALLINT;\n"                                                               \
    u"BEGIN\n"                                                                                               \
    u"\t" OUT u" = NULL;\n"                                                                                  \
    u"\tIF (" IN u" IS NULL) THEN\n"                                                                         \
    u"\t\tEXIT;\n"                                                                                           \
    u"\tLocExisted = 0;\n"                                                                                   \
    u"\tSELECT FIRST 1 " KEY u", " REFGROUP u" FROM " TABLE u" WHERE " TEXT u" = :" IN u" INTO :" OUT        \
    u", :LocOldGroupID;\n"                                                                                   \
    u"\tIF (" OUT u" IS NOT NULL) THEN\n"                                                                    \
    u"\tBEGIN\n"                                                                                             \
    u"\t\tIF (LocOldGroupID IS NOT NULL OR " INGROUP u" IS NULL) THEN\n"                                     \
    u"\t\tBEGIN\n"                                                                                           \
    u"\t\t\tSUSPEND;\n"                                                                                      \
    u"\t\t\tEXIT;\n"                                                                                         \
    u"\t\tEND\n"                                                                                             \
    u"\t\tLocExisted = 1;\n"                                                                                 \
    u"\tEND\n"                                                                                               \
    u"\tLocGroupID = NULL;\n"                                                                                \
    u"\tSELECT FIRST 1 " GKEY u" FROM " GTABLE u" WHERE " GTEXT u" = :" INGROUP u" INTO :LocGroupID;\n"      \
    u"\tIF (LocGroupID IS NULL AND " INGROUP u" IS NOT NULL) THEN\n"                                         \
    u"\tBEGIN\n"                                                                                             \
    u"\t\tLocGroupID = GEN_ID(" GGEN u", 1);\n"                                                              \
    u"\t\tWHILE (EXISTS (SELECT 1 FROM " GTABLE u" WHERE " GKEY u" = :LocGroupID)) DO\n"                     \
    u"\t\t\tLocGroupID = GEN_ID(" GGEN u", 1);\n"                                                            \
    u"\t\tINSERT INTO " GTABLE u" (" GKEY u", " GTEXT u") VALUES (:LocGroupID, :" INGROUP u");\n"            \
    u"\tEND\n"                                                                                               \
    u"\tIF (LocExisted = 1) THEN\n"                                                                          \
    u"\tBEGIN\n"                                                                                             \
    u"\t\tUPDATE " TABLE u" SET " REFGROUP u" = :LocGroupID WHERE " KEY u" = :" OUT u";\n"                   \
    u"\t\tSUSPEND;\n"                                                                                        \
    u"\t\tEXIT;\n"                                                                                           \
    u"\tEND\n"                                                                                               \
    u"\t" OUT u" = GEN_ID(" GEN u", 1);\n"                                                                   \
    u"\tWHILE (EXISTS (SELECT 1 FROM " TABLE u" WHERE " KEY u" = :" OUT u")) DO\n"                           \
    u"\t\t" OUT u" = GEN_ID(" GEN u", 1);\n"                                                                 \
    u"\tINSERT INTO " TABLE u" (" KEY u", " TEXT u", " REFGROUP u") VALUES (:" OUT u", :" IN u", :LocGroupID);\n" \
    u"\tSUSPEND;\n"                                                                                          \
    u"END"

const char16_t* const kGetSPInstrId =
    QZ_GROUPED_LOOKUP(u"InInstr", u"InInstrGroup", u"LocInstrID", u"T_SPInstr", u"C_SPInstr", u"C_SPInstrID",
                      u"C_RefSPInstrGroupID", u"G_SPInstrID", u"T_SPInstrGroup", u"C_SPInstrGroup",
                      u"C_SPInstrGroupID", u"G_SPInstrGroupID");
const char16_t* const kGetSPStyleId =
    QZ_GROUPED_LOOKUP(u"InStyle", u"InStyleGroup", u"LocStyleID", u"T_SPStyle", u"C_SPStyle", u"C_SPStyleID",
                      u"C_RefSPStyleGroupID", u"G_SPStyleID", u"T_SPStyleGroup", u"C_SPStyleGroup",
                      u"C_SPStyleGroupID", u"G_SPStyleGroupID");

#undef QZ_GROUPED_LOOKUP

// Region descriptions take their ids from the file-name generator.
const char16_t* const kInsFaceDesc = uR"SQL((InX1 FLOAT, InY1 FLOAT, InX2 FLOAT, InY2 FLOAT, InAngle FLOAT)
RETURNS (result INTEGER)
AS
BEGIN
	result = GEN_ID(G_FilenameID, 1);
	WHILE (EXISTS (SELECT 1 FROM T_CatAssignDesc WHERE C_CatAssignDescID = :result)) DO
		result = GEN_ID(G_FilenameID, 1);
	INSERT INTO T_CatAssignDesc (C_CatAssignDescID, C_FID_Desc_X1, C_FID_Desc_Y1, C_FID_Desc_X2, C_FID_Desc_Y2, C_FID_Desc_Angle)
		VALUES (:result, :InX1, :InY1, :InX2, :InY2, :InAngle);
	SUSPEND;
END)SQL";

const char16_t* const kInsFaceDesc2 = uR"SQL((InX1 FLOAT, InY1 FLOAT, InX2 FLOAT, InY2 FLOAT, InAngle FLOAT, InFlags INT)
RETURNS (result INTEGER)
AS
BEGIN
	result = GEN_ID(G_FilenameID, 1);
	WHILE (EXISTS (SELECT 1 FROM T_CatAssignDesc WHERE C_CatAssignDescID = :result)) DO
		result = GEN_ID(G_FilenameID, 1);
	INSERT INTO T_CatAssignDesc (C_CatAssignDescID, C_FID_Desc_X1, C_FID_Desc_Y1, C_FID_Desc_X2, C_FID_Desc_Y2, C_FID_Desc_Angle, C_FID_AssignFlags)
		VALUES (:result, :InX1, :InY1, :InX2, :InY2, :InAngle, :InFlags);
	SUSPEND;
END)SQL";

const char16_t* const kRecursiveAssignToUser = uR"SQL((In_DirectoryID INTEGER, In_UserID INTEGER)
AS
DECLARE VARIABLE ChildID INTEGER;
BEGIN
	UPDATE T_Files SET C_RefUserID = :In_UserID WHERE C_RefDirectoryID = :In_DirectoryID;
	UPDATE T_Directory SET C_RefDirUserID = :In_UserID WHERE C_RefParentDirID = :In_DirectoryID;
	FOR SELECT C_DirectoryID FROM T_Directory WHERE C_RefParentDirID = :In_DirectoryID INTO :ChildID DO
		EXECUTE PROCEDURE SP_RECURSIVE_ASSIGN_TO_USER(:ChildID, :In_UserID);
END)SQL";

const char16_t* const kGetSourceId = uR"SQL((inType INTEGER, inDesc VARCHAR(815))
RETURNS (result INTEGER)
AS
BEGIN
	result = NULL;
	SELECT FIRST 1 C_SourceID FROM T_SourceDesc WHERE C_SourceType = :inType AND C_SourceDesc = :inDesc INTO :result;
	IF (result IS NOT NULL) THEN
	BEGIN
		SUSPEND;
		EXIT;
	END
	result = GEN_ID(G_SourceDescID, 1);
	WHILE (EXISTS (SELECT 1 FROM T_SourceDesc WHERE C_SourceID = :result)) DO
		result = GEN_ID(G_SourceDescID, 1);
	INSERT INTO T_SourceDesc (C_SourceID, C_SourceType, C_SourceDesc) VALUES (:result, :inType, :inDesc);
	SUSPEND;
END)SQL";

const char16_t* const kLimitUsageHistory = uR"SQL( AS
DECLARE VARIABLE LOCCOUNT INTEGER;
BEGIN
	SELECT COUNT(*) FROM T_UsageHistory INTO :LOCCOUNT;
	IF (LOCCOUNT > 50000) THEN
	BEGIN
		LOCCOUNT = LOCCOUNT - 50000;
		DELETE FROM T_UsageHistory ORDER BY C_UsageTime ASC ROWS :LOCCOUNT;
	END
END)SQL";

// Local time and UTC are read one after the other: their difference is
// compared and stored in whole minutes, or nearly every start would log a
// change of a few microseconds.
const char16_t* const kVerifyTimezoneLog = uR"SQL( AS
DECLARE VARIABLE NOWUTC TIMESTAMP;
DECLARE VARIABLE CURMINUTES INTEGER;
DECLARE VARIABLE LASTDIFF DOUBLE PRECISION;
BEGIN
	NOWUTC = getExactTimestampUTC();
	CURMINUTES = ROUND((getExactTimestamp() - NOWUTC) * 1440);
	LASTDIFF = 0;
	SELECT FIRST 1 C_LocalVsUTC FROM T_TimeZoneLog ORDER BY C_ChangeTime DESC INTO :LASTDIFF;
	IF (ROUND(COALESCE(LASTDIFF, 0) * 1440) <> CURMINUTES) THEN
		INSERT INTO T_TimeZoneLog (C_ChangeTime, C_LocalVsUTC) VALUES (:NOWUTC, :CURMINUTES / 1440.0);
END)SQL";

const char16_t* const kOnClientStart = uR"SQL((inStartFlags INTEGER)
AS
BEGIN
	IF (BIN_AND(inStartFlags, 1) = 1) THEN
	BEGIN
		EXECUTE PROCEDURE SP_LIMIT_USAGE_HISTORY;
		EXECUTE PROCEDURE SP_VERIFY_TIMEZONE_LOG;
	END
END)SQL";

const char16_t* const kRemoveVolume = uR"SQL((inVolumeID INTEGER)
AS
DECLARE VARIABLE LOCDIRID INTEGER;
BEGIN
	FOR SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID = :inVolumeID INTO :LOCDIRID DO
	BEGIN
		DELETE FROM T_BackupInfo WHERE C_DirectoryID = :LOCDIRID;
		DELETE FROM T_Files WHERE C_RefDirectoryID = :LOCDIRID;
	END
	DELETE FROM T_Directory WHERE C_RefVolumeID = :inVolumeID;
	DELETE FROM T_Volume WHERE C_VolumeID = :inVolumeID;
END)SQL";

struct ProcedureEntry
{
    const char16_t* name;
    int version;
    const char16_t* const* body;
};

// Creation order: every procedure after the ones it calls.
const ProcedureEntry kProcedures[] = {
    {u"SP_GET_LOC_VOLUME_ID", 3, &kGetLocVolumeId},
    {u"SP_GET_DIRID", 3, &kGetDirId},
    {u"SP_GET_FILENAMEID", 2, &kGetFilenameId},
    {u"SP_GET_FILENAMEID2", 2, &kGetFilenameId2},
    {u"SP_GET_ARTISTID", 2, &kGetArtistId},
    {u"SP_GET_ALBUMID", 2, &kGetAlbumId},
    {u"SP_GET_GENREID", 2, &kGetGenreId},
    {u"SP_EXTRACT_EXTENSION", 3, &kExtractExtension},
    {u"SP_GET_EXTENSIONID", 2, &kGetExtensionId},
    {u"SP_GET_EXTENSIONID2", 2, &kGetExtensionId2},
    {u"SP_COPY_VISUAL", 1, &kBodyCopyVisual},
    {u"SP_COPY_STREAM", 3, &kBodyCopyStream},
    {u"SP_COPY_SUBDIR", 5, &kBodyCopySubdir},
    {u"SP_COPY_ENTRY", 14, &kBodyCopyEntry},
    {u"SP_COPY_DIRECTORY", 3, &kBodyCopyDirectory},
    {u"SP_COPY_DIRECTORY2", 1, &kBodyCopyDirectory2},
    {u"SP_GET_CAT_MEMBERS", 1, &kGetCatMembers},
    {u"SP_GET_CAT_AND_CHILDREN", 1, &kGetCatAndChildren},
    {u"SP_SET_BACKUP_OF", 3, &kBodySetBackupOf},
    {u"SP_POST_FILE_CHANGED", 1, &kPostFileChanged},
    {u"SP_LINK_HARD", 2, &kBodyLinkHard},
    {u"SP_MOVE_SUBDIR", 3, &kBodyMoveSubdir},
    {u"SP_FILL_UNIQUE_VOLUME_COLUMN", 5, &kFillUniqueVolumeColumn},
    {u"SP_DELETE_ALL_ENTRIES", 5, &kDeleteAllEntries},
    {u"SP_DELETE_ALL_ENTRIES_2", 1, &kDeleteAllEntries2},
    {u"SP_GET_SPINSTRID", 2, &kGetSPInstrId},
    {u"SP_GET_SPSTYLEID", 2, &kGetSPStyleId},
    {u"SP_INS_FACE_DESC", 1, &kInsFaceDesc},
    {u"SP_INS_FACE_DESC2", 1, &kInsFaceDesc2},
    {u"SP_RECURSIVE_ASSIGN_TO_USER", 1, &kRecursiveAssignToUser},
    {u"SP_GET_USERID", 2, &kGetUserId},
    {u"SP_GET_SOURCEID", 1, &kGetSourceId},
    {u"SP_LIMIT_USAGE_HISTORY", 1, &kLimitUsageHistory},
    {u"SP_VERIFY_TIMEZONE_LOG", 2, &kVerifyTimezoneLog},
    {u"SP_ON_CLIENT_START", 1, &kOnClientStart},
    {u"SP_REMOVE_VOLUME", 1, &kRemoveVolume},
};

}  // namespace

void RegisterCatalogueProcedures(CNamedObjects& procedures, std::vector<std::unique_ptr<CNamedObject>>& owned)
{
    for (const ProcedureEntry& entry : kProcedures)
    {
        owned.push_back(std::make_unique<CStoredProcedure>(entry.version, entry.name, *entry.body));
        procedures.Add(owned.back().get());
    }
}

}  // namespace qzdba
