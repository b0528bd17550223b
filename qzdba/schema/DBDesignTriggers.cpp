// The triggers of the catalogue: derived columns, related rows, marker
// checks and the events that tell clients of category and watched-folder
// changes.
#include "qzdba/schema/DBDesignTriggers.h"

#include <memory>
#include <vector>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ErrorStatus.h"

namespace qzdba {

namespace {

// "Write time": the moment a client last has to re-read a file's row.
#define QZ_TOUCH_FILE(ID) u"UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = " ID u";"

const char16_t* const kOnDeleteArchive = uR"SQL(AFTER DELETE POSITION 5000
AS
BEGIN
	DELETE FROM T_Files WHERE C_FileID = OLD.C_RefFileID;
END)SQL";

const char16_t* const kOnInsertDir = uR"SQL(BEFORE INSERT POSITION 1000
AS
DECLARE VARIABLE PARENTFLAGS INTEGER;
DECLARE VARIABLE PARENTUSER SMALLINT;
BEGIN
	PARENTUSER = NULL;
	IF (NEW.C_RefParentDirID IS NOT NULL) THEN
	BEGIN
		SELECT C_DirectoryFlags, C_RefDirUserID FROM T_Directory WHERE C_DirectoryID = NEW.C_RefParentDirID
			INTO :PARENTFLAGS, :PARENTUSER;
		NEW.C_DirectoryFlags = BIN_AND(PARENTFLAGS, 63);
		IF (BIN_AND(COALESCE(PARENTFLAGS, 0), 32) = 32) THEN
			EXCEPTION E_INSERT_BELOW_EXCLUSION;
	END
	IF (NEW.C_RefDirUserID IS NULL) THEN
		NEW.C_RefDirUserID = PARENTUSER;
END)SQL";

const char16_t* const kOnUpdateDir = uR"SQL(BEFORE UPDATE POSITION 1000
AS
BEGIN
	IF (BIN_AND(COALESCE(OLD.C_DirectoryFlags, 0), 65536) <> BIN_AND(COALESCE(NEW.C_DirectoryFlags, 0), 65536)) THEN
		POST_EVENT 'EVT_WATCH_DIRS_CHANGED';
	UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_RefDirectoryID = NEW.C_DirectoryID;
END)SQL";

// The source of a file follows its flags, a later flag winning.
#define QZ_SOURCE_RULE                                                                          \
    u"\tIF (NEW.C_RefSourceID IS NULL) THEN\n"                                                  \
    u"\tBEGIN\n"                                                                                \
    u"\t\tLOCSOURCE = NULL;\n"                                                                  \
    u"\t\tIF (BIN_AND(NEW.C_FileFlags, 65536) <> 0) THEN\n"                                     \
    u"\t\t\tSELECT FIRST 1 result FROM SP_GET_SOURCEID(101, '') INTO :LOCSOURCE;\n"             \
    u"\t\tIF (BIN_AND(NEW.C_FileFlags, 524288) <> 0) THEN\n"                                    \
    u"\t\t\tSELECT FIRST 1 result FROM SP_GET_SOURCEID(201, '') INTO :LOCSOURCE;\n"             \
    u"\t\tIF (BIN_AND(NEW.C_FileFlags, 2097152) <> 0) THEN\n"                                   \
    u"\t\t\tSELECT FIRST 1 result FROM SP_GET_SOURCEID(102, '') INTO :LOCSOURCE;\n"             \
    u"\t\tIF (BIN_AND(NEW.C_FileFlags, 4194304) <> 0) THEN\n"                                   \
    u"\t\t\tSELECT FIRST 1 result FROM SP_GET_SOURCEID(106, '') INTO :LOCSOURCE;\n"             \
    u"\t\tIF (LOCSOURCE IS NOT NULL) THEN\n"                                                    \
    u"\t\t\tNEW.C_RefSourceID = LOCSOURCE;\n"                                                   \
    u"\tEND\n"

// The album's cover art is set after the insert (TR_AFTER_INSERT_FILE): the
// album may only point at a file that is stored.
const char16_t* const kOnInsertFile =
    u"BEFORE INSERT POSITION 1000\n"
    u"AS\n"
    u"DECLARE VARIABLE LOCEXTID INTEGER;\n"
    u"DECLARE VARIABLE LOCDIRFLAGS INTEGER;\n"
    u"DECLARE VARIABLE LOCUSER SMALLINT;\n"
    u"DECLARE VARIABLE LOCID INTEGER;\n"
    u"DECLARE VARIABLE LOCSOURCE INTEGER;\n"
    u"BEGIN\n"
    u"\tNEW.C_LastDBWriteTime = getExactTimestamp();\n"
    u"\tNEW.C_DBInsertTm = NEW.C_LastDBWriteTime;\n"
    u"\tEXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_RefFilenameID) RETURNING_VALUES :LOCEXTID;\n"
    u"\tNEW.C_RefExtensionID = LOCEXTID;\n"
    u"\tIF (NEW.C_FileFlags IS NULL OR NEW.C_FileFlags = 0) THEN\n"
    u"\tBEGIN\n"
    u"\t\tSELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID = NEW.C_RefDirectoryID INTO :LOCDIRFLAGS;\n"
    u"\t\tIF (BIN_AND(COALESCE(LOCDIRFLAGS, 0), 32) = 32) THEN\n"
    u"\t\t\tEXCEPTION E_INSERT_BELOW_EXCLUSION;\n"
    u"\t\tNEW.C_FileFlags = BIN_AND(COALESCE(LOCDIRFLAGS, 0), 15);\n"
    u"\tEND\n"
    u"\tIF (NEW.C_RefUserID IS NULL) THEN\n"
    u"\tBEGIN\n"
    u"\t\tSELECT C_RefDirUserID FROM T_Directory WHERE C_DirectoryID = NEW.C_RefDirectoryID INTO :LOCUSER;\n"
    u"\t\tNEW.C_RefUserID = LOCUSER;\n"
    u"\tEND\n"
    u"\tIF (NEW.C_RefAlbumID IS NULL) THEN\n"
    u"\tBEGIN\n"
    u"\t\tSELECT FIRST 1 result FROM SP_GET_ALBUMID(NULL) INTO :LOCID;\n"
    u"\t\tNEW.C_RefAlbumID = LOCID;\n"
    u"\tEND\n"
    u"\tIF (NEW.C_RefArtistID IS NULL) THEN\n"
    u"\tBEGIN\n"
    u"\t\tSELECT FIRST 1 result FROM SP_GET_ARTISTID(NULL) INTO :LOCID;\n"
    u"\t\tNEW.C_RefArtistID = LOCID;\n"
    u"\tEND\n"
    u"\tIF (NEW.C_RefGenreID IS NULL) THEN\n"
    u"\tBEGIN\n"
    u"\t\tSELECT FIRST 1 result FROM SP_GET_GENREID(NULL) INTO :LOCID;\n"
    u"\t\tNEW.C_RefGenreID = LOCID;\n"
    u"\tEND\n" QZ_SOURCE_RULE u"END";

const char16_t* const kAfterInsertFile = uR"SQL(AFTER INSERT POSITION 1000
AS
BEGIN
	IF (BIN_AND(NEW.C_FileFlags, 33554432) <> 0) THEN
		UPDATE T_Album SET C_CoverArtID = NEW.C_FileID
			WHERE C_AlbumID = NEW.C_RefAlbumID AND C_CoverArtID IS NULL AND C_Album IS NOT NULL AND C_Album <> '';
END)SQL";

// A last-use time that the statement itself sets (the usage history's) is
// kept; only a counter that grows without one gets the present moment.
const char16_t* const kOnUpdateFile =
    u"BEFORE UPDATE POSITION 1000\n"
    u"AS\n"
    u"DECLARE VARIABLE LOCEXTID INTEGER;\n"
    u"DECLARE VARIABLE LOCSOURCE INTEGER;\n"
    u"BEGIN\n"
    u"\tNEW.C_LastDBWriteTime = getExactTimestamp();\n"
    u"\tIF (NEW.C_RefFilenameID IS DISTINCT FROM OLD.C_RefFilenameID) THEN\n"
    u"\tBEGIN\n"
    u"\t\tEXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_RefFilenameID) RETURNING_VALUES :LOCEXTID;\n"
    u"\t\tNEW.C_RefExtensionID = LOCEXTID;\n"
    u"\tEND\n"
    u"\tIF (NEW.C_UsageCounter > OLD.C_UsageCounter AND NEW.C_LastUseTm IS NOT DISTINCT FROM OLD.C_LastUseTm) THEN\n"
    u"\t\tNEW.C_LastUseTm = getExactTimestamp();\n" QZ_SOURCE_RULE u"END";

#undef QZ_SOURCE_RULE

const char16_t* const kAfterUpdateFile = uR"SQL(AFTER UPDATE POSITION 1000
AS
DECLARE VARIABLE LINKDIRID INTEGER;
DECLARE VARIABLE NEWCOVER SMALLINT;
DECLARE VARIABLE OLDCOVER SMALLINT;
DECLARE VARIABLE NEXTCOVER INTEGER;
BEGIN
	IF (NEW.C_RefFilenameID IS DISTINCT FROM OLD.C_RefFilenameID OR NEW.C_RefDirectoryID IS DISTINCT FROM OLD.C_RefDirectoryID) THEN
		FOR SELECT DISTINCT L.C_RefDirectoryID FROM T_HardReference H JOIN T_Files L ON L.C_FileID = H.C_RefFileID
			WHERE H.C_RefedFileID = NEW.C_FileID INTO :LINKDIRID DO
			EXECUTE PROCEDURE SP_MOVE_SUBDIR(:LINKDIRID, OLD.C_RefDirectoryID, OLD.C_RefFilenameID, NEW.C_RefDirectoryID, NEW.C_RefFilenameID);
	NEWCOVER = IIF(BIN_AND(COALESCE(NEW.C_FileFlags, 0), 33554432) <> 0, 1, 0);
	OLDCOVER = IIF(BIN_AND(COALESCE(OLD.C_FileFlags, 0), 33554432) <> 0, 1, 0);
	IF (NEWCOVER = 1 AND (OLDCOVER = 0 OR NEW.C_RefAlbumID IS DISTINCT FROM OLD.C_RefAlbumID)) THEN
		UPDATE T_Album SET C_CoverArtID = NEW.C_FileID
			WHERE C_AlbumID = NEW.C_RefAlbumID AND C_CoverArtID IS NULL AND C_Album IS NOT NULL AND C_Album <> '';
	IF ((NEWCOVER = 1 AND NEW.C_RefAlbumID IS DISTINCT FROM OLD.C_RefAlbumID) OR (OLDCOVER = 1 AND NEWCOVER = 0)) THEN
	BEGIN
		IF (EXISTS (SELECT 1 FROM T_Album WHERE C_AlbumID = OLD.C_RefAlbumID AND C_CoverArtID = OLD.C_FileID
				AND C_Album IS NOT NULL AND C_Album <> '')) THEN
		BEGIN
			NEXTCOVER = NULL;
			SELECT FIRST 1 C_FileID FROM T_Files WHERE C_RefAlbumID = OLD.C_RefAlbumID AND C_FileID <> OLD.C_FileID
				AND BIN_AND(C_FileFlags, 33554432) <> 0 INTO :NEXTCOVER;
			UPDATE T_Album SET C_CoverArtID = :NEXTCOVER WHERE C_AlbumID = OLD.C_RefAlbumID;
		END
	END
	IF (NEW.C_RefSourceID IS DISTINCT FROM OLD.C_RefSourceID AND BIN_AND(NEW.C_FileFlags, 1048576) <> 0) THEN
		UPDATE T_Files SET C_RefSourceID = NEW.C_RefSourceID
			WHERE C_FileID IN (SELECT C_RefFileID FROM T_HardReference WHERE C_RefedFileID = NEW.C_FileID);
END)SQL";

const char16_t* const kAfterDelFile = uR"SQL(AFTER DELETE POSITION 1000
AS
DECLARE VARIABLE NEXTCOVER INTEGER;
BEGIN
	IF (BIN_AND(COALESCE(OLD.C_FileFlags, 0), 33554432) <> 0) THEN
	BEGIN
		IF (EXISTS (SELECT 1 FROM T_Album WHERE C_AlbumID = OLD.C_RefAlbumID
				AND (C_CoverArtID = OLD.C_FileID OR C_CoverArtID IS NULL) AND C_Album IS NOT NULL AND C_Album <> '')) THEN
		BEGIN
			NEXTCOVER = NULL;
			SELECT FIRST 1 C_FileID FROM T_Files WHERE C_RefAlbumID = OLD.C_RefAlbumID AND C_FileID <> OLD.C_FileID
				AND BIN_AND(C_FileFlags, 33554432) <> 0 INTO :NEXTCOVER;
			UPDATE T_Album SET C_CoverArtID = :NEXTCOVER WHERE C_AlbumID = OLD.C_RefAlbumID;
		END
	END
	INSERT INTO T_DeletedFiles (C_RefFileID, C_DBDeleteTime) VALUES (OLD.C_FileID, getExactTimestamp());
END)SQL";

// Category id 0 stands for "no category".
const char16_t* const kOnInsertCategory = uR"SQL(BEFORE INSERT POSITION 1
AS
BEGIN
	NEW.C_CateGoryID = GEN_ID(G_CategoryID, 1);
	IF (NEW.C_CateGoryID = 0) THEN
		NEW.C_CateGoryID = GEN_ID(G_CategoryID, 1);
	POST_EVENT 'T_Category_INS_EVENT';
END)SQL";

const char16_t* const kOnUpdateCategory = uR"SQL(AFTER UPDATE POSITION 1000
AS
DECLARE VARIABLE MEMBERID INTEGER;
BEGIN
	POST_EVENT 'T_Category_UPD_EVENT';
	FOR SELECT DISTINCT C_CatAFileID FROM SP_GET_CAT_MEMBERS(NEW.C_CategoryID) INTO :MEMBERID DO
		UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = :MEMBERID;
END)SQL";

const char16_t* const kOnDeleteCategory = uR"SQL(AFTER DELETE POSITION 1000
AS
BEGIN
	POST_EVENT 'T_Category_DEL_EVENT';
END)SQL";

const char16_t* const kOnInsertCatAssign = u"BEFORE INSERT POSITION 1000\nAS\nBEGIN\n"
                                           u"\tPOST_EVENT 'T_CATASSIGN_INS_EVENT';\n"
                                           u"\t" QZ_TOUCH_FILE(u"NEW.C_RefFileID") u"\nEND";

const char16_t* const kOnUpdateCatAssign = u"AFTER UPDATE POSITION 1000\nAS\nBEGIN\n"
                                           u"\tPOST_EVENT 'T_CATASSIGN_UPD_EVENT';\n"
                                           u"\t" QZ_TOUCH_FILE(u"OLD.C_RefFileID") u"\n"
                                           u"\tIF (NEW.C_RefFileID IS DISTINCT FROM OLD.C_RefFileID) THEN\n"
                                           u"\t\t" QZ_TOUCH_FILE(u"NEW.C_RefFileID") u"\nEND";

const char16_t* const kOnDeleteCatAssign = u"AFTER DELETE POSITION 1000\nAS\nBEGIN\n"
                                           u"\tPOST_EVENT 'T_CATASSIGN_DEL_EVENT';\n"
                                           u"\t" QZ_TOUCH_FILE(u"OLD.C_RefFileID") u"\nEND";

const char16_t* const kOnUpdateFilename = uR"SQL(AFTER UPDATE POSITION 1000
AS
DECLARE VARIABLE LOCEXTID INTEGER;
BEGIN
	IF (NEW.C_Filename IS DISTINCT FROM OLD.C_Filename) THEN
	BEGIN
		EXECUTE PROCEDURE SP_GET_EXTENSIONID2(NEW.C_FilenameID) RETURNING_VALUES :LOCEXTID;
		UPDATE T_Files SET C_RefExtensionID = :LOCEXTID WHERE C_RefFilenameID = NEW.C_FilenameID;
	END
END)SQL";

const char16_t* const kOnInsertUser = uR"SQL(BEFORE INSERT POSITION 100
AS
BEGIN
	IF (NEW.C_UserID IS NULL) THEN
		NEW.C_UserID = GEN_ID(G_UserID, 1);
END)SQL";

const char16_t* const kOnInsertBackup = uR"SQL(BEFORE INSERT POSITION 100
AS
BEGIN
	UPDATE T_BackupInfo SET C_RefFileID=New.C_BackupFile WHERE C_RefFileID=New.C_RefFileID;
END)SQL";

#define QZ_UNIQUE_VOLUME(TIMING)                                                              \
    TIMING u" POSITION 100\n"                                                                 \
    u"AS\n"                                                                                   \
    u"BEGIN\n"                                                                                \
    u"\tIF (NEW.C_Location = 1) THEN\n"                                                       \
    u"\t\tNEW.C_UniqueVolume = 'FIX:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));\n"          \
    u"\tELSE IF (NEW.C_Location = 2) THEN\n"                                                  \
    u"\t\tNEW.C_UniqueVolume = 'REM:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));\n"          \
    u"\tELSE IF (NEW.C_Location = 3) THEN\n"                                                  \
    u"\t\tNEW.C_UniqueVolume = 'CDR:' || CAST(NEW.C_VolumeSerial AS VARCHAR(16));\n"          \
    u"\tELSE IF (NEW.C_Location = 4) THEN\n"                                                  \
    u"\t\tNEW.C_UniqueVolume = 'UNC:' || NEW.C_Drive;\n"                                      \
    u"\tELSE\n"                                                                               \
    u"\t\tEXCEPTION E_UNKNOWN_VOL_LOCATION;\n"                                                \
    u"END"

const char16_t* const kBeforeInsertVolume = QZ_UNIQUE_VOLUME(u"BEFORE INSERT");
const char16_t* const kBeforeUpdateVolume = QZ_UNIQUE_VOLUME(u"BEFORE UPDATE");

#undef QZ_UNIQUE_VOLUME

const char16_t* const kAfterDeleteCatAssign = uR"SQL(AFTER DELETE POSITION 1000
AS
BEGIN
	IF (OLD.C_RefCatAssignDescID IS NOT NULL AND NOT EXISTS
			(SELECT 1 FROM T_CatAssign WHERE C_RefCatAssignDescID = OLD.C_RefCatAssignDescID)) THEN
		DELETE FROM T_CatAssignDesc WHERE C_CatAssignDescID = OLD.C_RefCatAssignDescID;
END)SQL";

// Markers must not go backwards: each non-NULL value is checked against the
// last one before it.
#define QZ_STREAM_MARKERS(TIMING)                                                             \
    TIMING u" POSITION 100\n"                                                                 \
    u"AS\n"                                                                                   \
    u"DECLARE VARIABLE LOCLIMIT BIGINT;\n"                                                    \
    u"BEGIN\n"                                                                                \
    u"\tLOCLIMIT = 0;\n"                                                                      \
    u"\tIF (NEW.C_StreamStart IS NOT NULL) THEN\n"                                            \
    u"\tBEGIN\n"                                                                              \
    u"\t\tIF (NEW.C_StreamStart < LOCLIMIT) THEN\n"                                           \
    u"\t\t\tEXCEPTION E_INVAL_STREAM_START;\n"                                                \
    u"\t\tLOCLIMIT = NEW.C_StreamStart;\n"                                                    \
    u"\tEND\n"                                                                                \
    u"\tIF (NEW.C_InMarker IS NOT NULL) THEN\n"                                               \
    u"\tBEGIN\n"                                                                              \
    u"\t\tIF (NEW.C_InMarker < LOCLIMIT) THEN\n"                                              \
    u"\t\t\tEXCEPTION E_INVAL_IN_MARKER;\n"                                                   \
    u"\t\tLOCLIMIT = NEW.C_InMarker;\n"                                                       \
    u"\tEND\n"                                                                                \
    u"\tIF (NEW.C_OutMarker IS NOT NULL) THEN\n"                                              \
    u"\tBEGIN\n"                                                                              \
    u"\t\tIF (NEW.C_OutMarker < LOCLIMIT) THEN\n"                                             \
    u"\t\t\tEXCEPTION E_INVAL_OUT_MARKER;\n"                                                  \
    u"\t\tIF (NEW.C_OutMarker = 0) THEN\n"                                                    \
    u"\t\t\tEXCEPTION E_INVAL_OUT_MARKER_ZERO;\n"                                             \
    u"\t\tLOCLIMIT = NEW.C_OutMarker;\n"                                                      \
    u"\tEND\n"                                                                                \
    u"\tIF (NEW.C_StreamEnd IS NOT NULL) THEN\n"                                              \
    u"\tBEGIN\n"                                                                              \
    u"\t\tIF (NEW.C_StreamEnd < LOCLIMIT) THEN\n"                                             \
    u"\t\t\tEXCEPTION E_INVAL_STREAM_END;\n"                                                  \
    u"\t\tLOCLIMIT = NEW.C_StreamEnd;\n"                                                      \
    u"\tEND\n"                                                                                \
    u"\tIF (NEW.C_Streamlen IS NOT NULL AND NEW.C_Streamlen < LOCLIMIT) THEN\n"               \
    u"\t\tEXCEPTION E_INVAL_STREAMLEN;\n"                                                     \
    u"END"

const char16_t* const kBeforeInsertStreamInfo = QZ_STREAM_MARKERS(u"BEFORE INSERT");
const char16_t* const kBeforeUpdateStreamInfo = QZ_STREAM_MARKERS(u"BEFORE UPDATE");

#undef QZ_STREAM_MARKERS

const char16_t* const kAfterInsHardlink = uR"SQL(AFTER INSERT POSITION 1000
AS
DECLARE VARIABLE BASESOURCE INTEGER;
DECLARE VARIABLE BASEFLAGS INTEGER;
BEGIN
	SELECT C_RefSourceID, C_FileFlags FROM T_Files WHERE C_FileID = NEW.C_RefedFileID INTO :BASESOURCE, :BASEFLAGS;
	IF (BASESOURCE IS NOT NULL AND BIN_AND(BASEFLAGS, 1048576) <> 0) THEN
		UPDATE T_Files SET C_RefSourceID = :BASESOURCE WHERE C_FileID = NEW.C_RefFileID;
END)SQL";

const char16_t* const kAfterUpdateAlbum = uR"SQL(AFTER UPDATE POSITION 1000
AS
BEGIN
	UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_RefAlbumID = NEW.C_AlbumID;
END)SQL";

const char16_t* const kAfterInsUsageHistory = uR"SQL(AFTER INSERT POSITION 1000
AS
BEGIN
	IF (NEW.C_AmountOfUse > 90) THEN
		UPDATE T_Files SET C_UsageCounter = C_UsageCounter + 1, C_LastUseTm = NEW.C_UsageTime
			WHERE C_FileID = NEW.C_RefFileID;
END)SQL";

const char16_t* const kAfterInsFavourite =
    u"AFTER INSERT POSITION 1000\nAS\nBEGIN\n\t" QZ_TOUCH_FILE(u"NEW.C_FaveRefFileID") u"\nEND";
const char16_t* const kAfterUpdateFavourite =
    u"AFTER UPDATE POSITION 1000\nAS\nBEGIN\n\t" QZ_TOUCH_FILE(u"NEW.C_FaveRefFileID") u"\n"
    u"\tIF (NEW.C_FaveRefFileID IS DISTINCT FROM OLD.C_FaveRefFileID) THEN\n"
    u"\t\t" QZ_TOUCH_FILE(u"OLD.C_FaveRefFileID") u"\nEND";
const char16_t* const kAfterDelFavourite =
    u"AFTER DELETE POSITION 1000\nAS\nBEGIN\n\t" QZ_TOUCH_FILE(u"OLD.C_FaveRefFileID") u"\nEND";

const char16_t* const kBeforeUpdatePelkoOS = uR"SQL(BEFORE UPDATE POSITION 1000
AS
BEGIN
	IF (OLD.C_UploadID IS NOT NULL AND NEW.C_UploadID IS DISTINCT FROM OLD.C_UploadID) THEN
		EXCEPTION E_OVERWRITE_PELKO_OS_UPID;
END)SQL";

const char16_t* const kAfterUpdatePelkoOS = uR"SQL(AFTER UPDATE POSITION 1000
AS
BEGIN
	IF (NEW.C_RefPelkoOSFileID IS NULL) THEN
	BEGIN
		IF (OLD.C_RefPelkoOSFileID IS NOT NULL) THEN
			UPDATE T_PelkoOSLogin SET C_LoginFlags = BIN_OR(C_LoginFlags, 1), C_LastFileChange = getExactTimestampUTC()
				WHERE C_LoginID = NEW.C_RefLoginID;
		IF (NEW.C_UploadID IS NULL) THEN
			DELETE FROM T_PelkoOS WHERE C_UploadID IS NULL AND C_RefPelkoOSFileID IS NULL;
	END
	ELSE
		UPDATE T_Files SET C_LastDBWriteTime = getExactTimestamp() WHERE C_FileID = NEW.C_RefPelkoOSFileID;
END)SQL";

const char16_t* const kAfterInsertPelkoOS =
    u"AFTER INSERT POSITION 1000\nAS\nBEGIN\n\tIF (NEW.C_RefPelkoOSFileID IS NOT NULL) THEN\n\t\t" QZ_TOUCH_FILE(
        u"NEW.C_RefPelkoOSFileID") u"\nEND";
const char16_t* const kAfterDeletePelkoOS =
    u"AFTER DELETE POSITION 1000\nAS\nBEGIN\n\tIF (OLD.C_RefPelkoOSFileID IS NOT NULL) THEN\n\t\t" QZ_TOUCH_FILE(
        u"OLD.C_RefPelkoOSFileID") u"\nEND";

const char16_t* const kAfterUpdateStreamInfo =
    u"AFTER UPDATE POSITION 1000\nAS\nBEGIN\n\t" QZ_TOUCH_FILE(u"NEW.C_RefFileID") u"\nEND";
const char16_t* const kAfterUpdateVisualInfo =
    u"AFTER UPDATE POSITION 1000\nAS\nBEGIN\n\t" QZ_TOUCH_FILE(u"NEW.C_RefFileID") u"\nEND";

#undef QZ_TOUCH_FILE

struct TriggerEntry
{
    const char16_t* name;
    const char16_t* table;
    int version;
    const char16_t* body;
};

// Creation order.
const TriggerEntry kTriggers[] = {
    {u"TR_ON_DELETE_ARCHIVE", u"T_HardReference", 1, kOnDeleteArchive},
    {u"TR_ON_INSERT_DIR", u"T_Directory", 8, kOnInsertDir},
    {u"TR_ON_UPDATE_DIR", u"T_Directory", 4, kOnUpdateDir},
    {u"TR_ON_INSERT_FILE", u"T_Files", 10, kOnInsertFile},
    {u"TR_ON_UPDATE_FILE", u"T_Files", 6, kOnUpdateFile},
    {u"TR_AFTER_UPDATE_FILE", u"T_Files", 3, kAfterUpdateFile},
    {u"TR_AFTER_DEL_FILE", u"T_Files", 5, kAfterDelFile},
    {u"TR_ON_INSERT_CATEGORY", u"T_Category", 2, kOnInsertCategory},
    {u"TR_ON_UPDATE_CATEGORY", u"T_Category", 4, kOnUpdateCategory},
    {u"TR_ON_DELETE_CATEGORY", u"T_Category", 1, kOnDeleteCategory},
    {u"TR_ON_INSERT_CATASSIGN", u"T_CatAssign", 2, kOnInsertCatAssign},
    {u"TR_ON_UPDATE_CATASSIGN", u"T_CatAssign", 3, kOnUpdateCatAssign},
    {u"TR_ON_DELETE_CATASSIGN", u"T_CatAssign", 3, kOnDeleteCatAssign},
    {u"TR_ON_UPDATE_FILENAME", u"T_Filename", 1, kOnUpdateFilename},
    {u"TR_ON_INSERT_USER", u"T_User", 2, kOnInsertUser},
    {u"TR_ON_INSERT_BACKUP", u"T_BackupInfo", 2, kOnInsertBackup},
    {u"TR_BEFORE_INSERT_VOLUME_VOLUME", u"T_Volume", 2, kBeforeInsertVolume},
    {u"TR_BEFORE_UPDATE_VOLUME_VOLUME", u"T_Volume", 1, kBeforeUpdateVolume},
    {u"TR_AFTER_DELETE_CATASSIGN", u"T_CatAssign", 1, kAfterDeleteCatAssign},
    {u"TR_BEFORE_INSERT_STREAM_INFO", u"T_StreamInfo", 2, kBeforeInsertStreamInfo},
    {u"TR_BEFORE_UPDATE_STREAM_INFO", u"T_StreamInfo", 2, kBeforeUpdateStreamInfo},
    {u"TR_AFTER_INS_HARDLINK", u"T_HARDREFERENCE", 1, kAfterInsHardlink},
    {u"TR_AFTER_UPDATE_ALBUM", u"T_Album", 2, kAfterUpdateAlbum},
    {u"TR_AFTER_INS_USAGEHISTORY", u"T_UsageHistory", 1, kAfterInsUsageHistory},
    {u"TR_AFTER_INS_FAVOURITE_SONG", u"T_FavouriteSongs", 2, kAfterInsFavourite},
    {u"TR_AFTER_UPDATE_FAVOURITE_SONG", u"T_FavouriteSongs", 1, kAfterUpdateFavourite},
    {u"TR_AFTER_DEL_FAVOURITE_SONG", u"T_FavouriteSongs", 1, kAfterDelFavourite},
    {u"TR_BEFORE_UPDATE_PELKOOS", u"T_PelkoOS", 1, kBeforeUpdatePelkoOS},
    {u"TR_AFTER_UPDATE_PELKOOS", u"T_PelkoOS", 3, kAfterUpdatePelkoOS},
    {u"TR_AFTER_INSERT_PELKOOS", u"T_PelkoOS", 1, kAfterInsertPelkoOS},
    {u"TR_AFTER_DELETE_PELKOOS", u"T_PelkoOS", 1, kAfterDeletePelkoOS},
    {u"TR_AFTER_UPDATE_STREAM_INFO", u"T_StreamInfo", 1, kAfterUpdateStreamInfo},
    {u"TR_AFTER_UPDATE_VISUAL_INFO", u"T_VisualInfo", 1, kAfterUpdateVisualInfo},
    {u"TR_AFTER_INSERT_FILE", u"T_Files", 1, kAfterInsertFile},
};

}  // namespace

// ---------------------------------------------------------------------------

void CTrigger::SetFound(FBL::IStatement* statement)
{
    CStoredProcedure::SetFound(statement);
    int16_t inactive = 0;
    m_inactive = statement->Get(3, inactive) ? 1 : inactive;
}

void CTrigger::ResetFound()
{
    CStoredProcedure::ResetFound();
    m_inactive = -1;
}

void CTrigger::Create(FBL::IStatement* statement, CDBAccess*)
{
    if (m_found && m_foundVersion >= m_wantedVersion)
    {
        if (m_inactive == 1)
            ExecuteDesignStatement(statement, CWideString(u"ALTER TRIGGER ") + m_name + u" ACTIVE;", u"CTrigger: ");
        return;
    }
    CWideString text;
    if (m_found)
        text = CWideString(u"ALTER TRIGGER ") + m_name + u" ACTIVE " + m_body;
    else
        text = CWideString(u"CREATE TRIGGER ") + m_name + u" FOR " + m_table + u" ACTIVE " + m_body;
    ExecuteDesignStatement(statement, text, u"CTrigger: ");
    m_inactive = 0;
    UpdateVersion(statement, u"RDB$TRIGGERS", u"RDB$TRIGGER_NAME");
}

void CTrigger::Drop(FBL::IStatement* statement)
{
    ExecuteDesignStatement(statement, CWideString(u"DROP TRIGGER ") + m_name, nullptr);
}

void RegisterCatalogueTriggers(CNamedObjects& triggers, std::vector<std::unique_ptr<CNamedObject>>& owned)
{
    for (const TriggerEntry& entry : kTriggers)
    {
        owned.push_back(std::make_unique<CTrigger>(entry.version, entry.name, entry.table, entry.body));
        triggers.Add(owned.back().get());
    }
}

int32_t VerifyTriggers()
{
    CGlobalMapRef global;
    if (global.map == nullptr)
        return QZDB_E_FAIL;
    return RunWithRetry(*global.map, [](CDBAccess& connection, CErrorStatus&) -> int32_t {
        CTriggers triggers;
        FBL::Transaction transaction =
            FBL::TransactionFactory(connection.GetDatabase(), FBL::amWrite, FBL::ilConsistency, FBL::lrNoWait, 0);
        transaction->Start();
        triggers.VerifyObjects(transaction.intf(), &connection, false);
        transaction->Commit();
        return 0;
    });
}

}  // namespace qzdba
