// The tables and columns of the media-library database, and the upgrade of
// the text columns that moved to the path collation.
#include <algorithm>
#include <string>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/schema/DBDesign.h"

namespace qzdba {

namespace {

struct TableDef
{
    const char16_t* name;
    const char16_t* join;
};

// Creation order; the join clause reaches the table from T_Files.
const TableDef kTables[] = {
    {u"T_Files", nullptr},
    {u"T_Filename", u" LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID "},
    {u"T_Directory", u" LEFT JOIN T_Directory ON T_Directory.C_DirectoryID=C_RefDirectoryID "},
    {u"T_Volume", u" LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID "},
    {u"T_Extension", u" LEFT JOIN T_Extension ON T_Extension.C_ExtensionID=C_RefExtensionID "},
    {u"T_Album", u" LEFT JOIN T_Album ON T_Album.C_AlbumID=C_RefAlbumID "},
    {u"T_Genre", u" LEFT JOIN T_Genre ON T_Genre.C_GenreID=C_RefGenreID "},
    {u"T_Artist", u" LEFT JOIN T_Artist ON T_Artist.C_ArtistID=C_RefArtistID "},
    {u"T_Category", nullptr},
    {u"T_CatAssign", nullptr},
    {u"T_BackupInfo", u" LEFT JOIN T_backupinfo ON C_FileID=t_backupinfo.C_RefFileID"},
    {u"T_VisualInfo", u" LEFT JOIN T_VisualInfo ON T_VisualInfo.C_RefFileID=C_FileID"},
    {u"T_StreamInfo", u" LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID"},
    {u"T_SoftReference", nullptr},
    {u"T_HardReference", nullptr},
    {u"T_User", u" LEFT JOIN T_User ON T_User.C_UserID=C_RefUserID"},
    {u"VT_CatAssignCount", u" LEFT JOIN VT_CatAssignCount ON VT_CatAssignCount.C_RefFileID=C_FileID"},
    {u"T_SPInstr", u" LEFT JOIN T_SPInstr ON T_SPInstr.C_SPInstrID=C_RefSPInstrID "},
    {u"T_SPInstrGroup", u" LEFT JOIN T_SPInstrGroup ON T_SPInstrGroup.C_SPInstrGroupID=C_RefSPInstrGroupID "},
    {u"T_SPStyle", u" LEFT JOIN T_SPStyle ON T_SPStyle.C_SPStyleID=C_RefSPStyleID "},
    {u"T_SPStyleGroup", u" LEFT JOIN T_SPStyleGroup ON T_SPStyleGroup.C_SPStyleGroupID=C_RefSPStyleGroupID "},
    {u"T_CatAssignDesc", nullptr},
    {u"T_DeletedFiles", nullptr},
    {u"T_SourceDesc", u" LEFT JOIN T_SourceDesc ON T_SourceDesc.C_SourceID=C_RefSourceID"},
    {u"T_DatabaseInfo", nullptr},
    {u"T_UsageHistory", nullptr},
    {u"T_TimeZoneLog", nullptr},
    {u"T_FavouriteSongs", u" LEFT JOIN T_FavouriteSongs ON T_FavouriteSongs.C_FaveRefFileID=C_FileID"},
    {u"T_PelkoOSLogin", nullptr},
    {u"T_PelkoOS", u" LEFT JOIN T_PelkoOS ON T_PelkoOS.C_RefPelkoOSFileID=C_FileID"},
};

// The merge blocks. The grouping variable is declared with the width of the
// column in the database (%WIDTH%): a fixed width fails on longer texts.
const char16_t kMergeFilename[] =
    u"EXECUTE BLOCK\nAS\n"
    u"DECLARE VARIABLE FilenameID INTEGER;\n"
    u"DECLARE VARIABLE Filename VARCHAR(%WIDTH%);\n"
    u"DECLARE VARIABLE FilenameDouble INTEGER;\n"
    u"DECLARE VARIABLE NumEqual INTEGER;\n"
    u"BEGIN\n"
    u"FOR SELECT MIN(C_FilenameID),LOWER(C_Filename),COUNT(C_FilenameID) FROM t_Filename GROUP BY LOWER(C_Filename) "
    u"INTO :FilenameID,:Filename,:NumEqual DO\n"
    u"if( :NumEqual > 1) THEN BEGIN\n"
    u"FOR SELECT C_FilenameID FROM T_Filename A WHERE LOWER(A.C_Filename)=(:Filename) AND C_FilenameID!=:FilenameID "
    u"INTO :FilenameDouble DO BEGIN\n"
    u"DELETE FROM T_Files A where A.C_RefFilenameID=:FilenameDouble AND EXISTS (SELECT C_RefFilenameID FROM T_Files B "
    u"WHERE A.C_RefDirectoryID=B.C_RefDirectoryID AND B.C_RefFilenameID=:FilenameID);\n"
    u"UPDATE T_Files SET C_RefFilenameID=:FilenameID where C_RefFilenameID=:FilenameDouble;\n"
    u"UPDATE T_BackupInfo SET T_BackupInfo.C_FilenameID=:FilenameID where T_BackupInfo.C_FilenameID=:FilenameDouble;\n"
    u"DELETE FROM T_Filename WHERE C_FilenameID=:FilenameDouble;\n"
    u"END END END";

// Child directories of a merged directory follow it too, so that no parent
// reference points at a deleted row.
const char16_t kMergeDirectory[] =
    u"EXECUTE BLOCK\nAS\n"
    u"DECLARE VARIABLE DirectoryID INTEGER;\n"
    u"DECLARE VARIABLE Directory VARCHAR(%WIDTH%);\n"
    u"DECLARE VARIABLE VolumeID INTEGER;\n"
    u"DECLARE VARIABLE DirectoryDouble INTEGER;\n"
    u"DECLARE VARIABLE NumEqual INTEGER;\n"
    u"BEGIN\n"
    u"FOR SELECT MIN(C_DirectoryID),LOWER(C_Directory),C_RefVolumeID,COUNT(C_DirectoryID) FROM T_Directory "
    u"GROUP BY LOWER(C_Directory),C_RefVolumeID INTO :DirectoryID,:Directory,:VolumeID,:NumEqual DO\n"
    u"if( :NumEqual > 1) THEN BEGIN\n"
    u"FOR SELECT C_DirectoryID FROM T_Directory A WHERE LOWER(A.C_Directory)=(:Directory) "
    u"AND A.C_RefVolumeID=:VolumeID AND C_DirectoryID!=:DirectoryID INTO :DirectoryDouble DO BEGIN\n"
    u"DELETE FROM T_Files A where A.C_RefDirectoryID=:DirectoryDouble AND EXISTS (SELECT C_RefDirectoryID FROM T_Files B "
    u"WHERE A.C_RefFilenameID=B.C_RefFilenameID AND B.C_RefDirectoryID=:DirectoryID);\n"
    u"UPDATE T_Files SET C_RefDirectoryID=:DirectoryID where C_RefDirectoryID=:DirectoryDouble;\n"
    u"UPDATE T_BackupInfo SET C_DirectoryID=:DirectoryID where C_DirectoryID=:DirectoryDouble;\n"
    u"UPDATE T_Directory SET C_RefParentDirID=:DirectoryID where C_RefParentDirID=:DirectoryDouble;\n"
    u"DELETE FROM T_Directory WHERE C_DirectoryID=:DirectoryDouble;\n"
    u"END END END";

const char16_t kMergeVolume[] =
    u"EXECUTE BLOCK\nAS\n"
    u"DECLARE VARIABLE VolumeID INTEGER;\n"
    u"DECLARE VARIABLE UniqueVolume VARCHAR(%WIDTH%);\n"
    u"DECLARE VARIABLE VolumeDouble INTEGER;\n"
    u"DECLARE VARIABLE NumEqual INTEGER;\n"
    u"DECLARE VARIABLE DirectoryID INTEGER;\n"
    u"DECLARE VARIABLE DirectoryDouble INTEGER;\n"
    u"BEGIN\n"
    u"FOR SELECT MIN(C_VolumeID),LOWER(C_UniqueVolume),COUNT(C_VolumeID) FROM t_Volume GROUP BY LOWER(C_UniqueVolume) "
    u"INTO :VolumeID,:UniqueVolume,:NumEqual DO\n"
    u"if( :NumEqual > 1) THEN BEGIN\n"
    u"FOR SELECT C_VolumeID FROM T_Volume A WHERE LOWER(A.C_UniqueVolume)=(:UniqueVolume) AND C_VolumeID!=:VolumeID "
    u"INTO :VolumeDouble DO BEGIN\n"
    u"FOR SELECT A.c_directoryid, B.C_DirectoryID FROM T_Directory A JOIN T_Directory B ON "
    u"LOWER(A.C_Directory)=LOWER(B.c_directory) AND B.c_RefVolumeID=:VolumeDouble WHERE A.C_RefVolumeID=:VolumeID "
    u"INTO :DirectoryID,:DirectoryDouble DO BEGIN\n"
    u"DELETE FROM T_Files A where A.C_RefDirectoryID=:DirectoryDouble AND EXISTS (SELECT C_RefDirectoryID FROM T_Files B "
    u"WHERE A.C_RefFilenameID=B.C_RefFilenameID AND B.C_RefDirectoryID=:DirectoryID);\n"
    u"UPDATE T_Files SET C_RefDirectoryID=:DirectoryID where C_RefDirectoryID=:DirectoryDouble;\n"
    u"UPDATE T_BackupInfo SET C_DirectoryID=:DirectoryID where C_DirectoryID=:DirectoryDouble;\n"
    u"UPDATE T_Directory SET C_RefParentDirID=:DirectoryID where C_RefParentDirID=:DirectoryDouble;\n"
    u"DELETE FROM T_Directory WHERE C_DirectoryID=:DirectoryDouble;\n"
    u"END\n"
    u"UPDATE T_Directory SET C_RefVolumeID=:VolumeID where C_RefVolumeID=:VolumeDouble;\n"
    u"DELETE FROM T_Volume WHERE C_VolumeID=:VolumeDouble;\n"
    u"END END END";

#define QZ_MERGE_LOOKUP(TABLE, KEY, TEXT, REPOINT)                                                                 \
    u"EXECUTE BLOCK\nAS\n"                                                                                         \
    u"DECLARE VARIABLE KeyID INTEGER;\n"                                                                           \
    u"DECLARE VARIABLE KeyText VARCHAR(%WIDTH%);\n"                                                                \
    u"DECLARE VARIABLE KeyDouble INTEGER;\n"                                                                       \
    u"DECLARE VARIABLE NumEqual INTEGER;\n"                                                                        \
    u"BEGIN\n"                                                                                                     \
    u"FOR SELECT MIN(" KEY u"),LOWER(" TEXT u"),COUNT(" KEY u") FROM " TABLE u" GROUP BY LOWER(" TEXT u") "       \
    u"INTO :KeyID,:KeyText,:NumEqual DO\n"                                                                         \
    u"if( :NumEqual > 1) THEN BEGIN\n"                                                                             \
    u"FOR SELECT " KEY u" FROM " TABLE u" A WHERE LOWER(A." TEXT u")=(:KeyText) AND " KEY u"!=:KeyID "            \
    u"INTO :KeyDouble DO BEGIN\n" REPOINT u"DELETE FROM " TABLE u" WHERE " KEY u"=:KeyDouble;\n"                   \
    u"END END END"

const char16_t kMergeExtension[] = QZ_MERGE_LOOKUP(
    u"T_Extension", u"C_ExtensionID", u"C_Extension",
    u"UPDATE T_Files SET C_RefExtensionID=:KeyID where C_RefExtensionID=:KeyDouble;\n");
const char16_t kMergeUser[] =
    QZ_MERGE_LOOKUP(u"T_User", u"C_UserID", u"C_User",
                    u"UPDATE T_Files SET C_RefUserID=:KeyID where C_RefUserID=:KeyDouble;\n"
                    u"UPDATE T_Directory SET C_RefDirUserID=:KeyID where C_RefDirUserID=:KeyDouble;\n");
const char16_t kMergeSPInstr[] =
    QZ_MERGE_LOOKUP(u"T_SPInstr", u"C_SPInstrID", u"C_SPInstr",
                    u"UPDATE T_Files SET C_RefSPInstrID=:KeyID where C_RefSPInstrID=:KeyDouble;\n");
const char16_t kMergeSPInstrGroup[] =
    QZ_MERGE_LOOKUP(u"T_SPInstrGroup", u"C_SPInstrGroupID", u"C_SPInstrGroup",
                    u"UPDATE T_SPInstr SET C_RefSPInstrGroupID=:KeyID where C_RefSPInstrGroupID=:KeyDouble;\n");
const char16_t kMergeSPStyle[] =
    QZ_MERGE_LOOKUP(u"T_SPStyle", u"C_SPStyleID", u"C_SPStyle",
                    u"UPDATE T_Files SET C_RefSPStyleID=:KeyID where C_RefSPStyleID=:KeyDouble;\n");
const char16_t kMergeSPStyleGroup[] =
    QZ_MERGE_LOOKUP(u"T_SPStyleGroup", u"C_SPStyleGroupID", u"C_SPStyleGroup",
                    u"UPDATE T_SPStyle SET C_RefSPStyleGroupID=:KeyID where C_RefSPStyleGroupID=:KeyDouble;\n");

#undef QZ_MERGE_LOOKUP

struct ColumnDef
{
    const char16_t* table;
    const char16_t* name;
    const char16_t* type;
    bool notNull;
    TInternColumnID id;
    int collation;
    const char16_t* computedBy;
    const char16_t* defaultValue;
    // Set for the columns that moved to the path collation.
    const char16_t* mergeBlock;
};

// C_Directory stands in the unique key UK_TDirectory with an integer; in the
// path collation a key over more than 543 characters exceeds the engine's
// key size on the largest pages.
const ColumnDef kColumns[] = {
    {u"T_Files", u"C_FileID", u"INT", true, qzdbcolFileID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefFilenameID", u"INT", true, qzdbcolRefFilenameID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefDirectoryID", u"INT", true, qzdbcolRefDirectoryID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_LastWriteTime", u"BIGINT", true, qzdbcolLastWriteTime, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_LastDBWriteTime", u"TIMESTAMP", false, qzdbcolLastDBWriteTime, 0, nullptr, u"'now'", nullptr},
    {u"T_Files", u"C_CreationTime", u"BIGINT", false, qzdbcolCreationTime, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_UsageCounter", u"INT", true, qzdbcolUsageCounter, 0, nullptr, u"0", nullptr},
    {u"T_Files", u"C_Filesize", u"BIGINT", false, qzdbcolFilesize, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefExtensionID", u"SMALLINT", true, qzdbcolRefExtensionID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_FACFlags", u"INT", false, qzdbcolFACFlags, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_FileFlags", u"INT", true, qzdbcolFileFlags, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_Title", u"VARCHAR(250)", false, qzdbcolTitle, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefGenreID", u"INT", true, qzdbcolRefGenreID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefArtistID", u"INT", true, qzdbcolRefArtistID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefAlbumID", u"INT", true, qzdbcolRefAlbumID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_Comment", u"VARCHAR(1024)", false, qzdbcolComment, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_MediaCreationTm", u"BIGINT", false, qzdbcolMediaCreationTm, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_Year", u"INT", false, qzdbcolYear, 0, u"C_MediaCreationTm/100000000000000", nullptr, nullptr},
    {u"T_Files", u"C_TrackNr", u"SMALLINT", false, qzdbcolTrackNr, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_UserSort", u"SMALLINT", false, qzdbcolUserSort, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefUserID", u"SMALLINT", false, qzdbcolRefUserID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_UserRating", u"SMALLINT", false, qzdbcolUserRating, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_MetaDataSource", u"SMALLINT", false, qzdbcolMetaDataSource, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefSPInstrID", u"INT", false, qzdbcolRefSPInstrID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefSPStyleID", u"INT", false, qzdbcolRefSPStyleID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_LocAudioID", u"BIGINT", false, qzdbcolLocAudioID, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_DBInsertTm", u"TIMESTAMP", true, qzdbcolDBInsertTm, 0, nullptr, u"'now'", nullptr},
    {u"T_Files", u"C_LastUseTm", u"TIMESTAMP", false, qzdbcolLastUseTm, 0, nullptr, nullptr, nullptr},
    {u"T_Files", u"C_RefSourceID", u"INT", false, qzdbcolRefSourceID, 0, nullptr, nullptr, nullptr},
    {u"T_Filename", u"C_FilenameID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Filename", u"C_Filename", u"VARCHAR(256)", true, qzdbcolFilename, 1, nullptr, nullptr, kMergeFilename},
    {u"T_Directory", u"C_DirectoryID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_Directory", u"VARCHAR(543)", true, qzdbcolDirectory, 1, nullptr, nullptr, kMergeDirectory},
    {u"T_Directory", u"C_RefVolumeID", u"INT", true, qzdbcolRefVolumeID, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_DirectoryType", u"INT", false, qzdbcolDirectoryType, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_DirectoryFlags", u"INT", false, qzdbcolDirectoryFlags, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_RefParentDirID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_FolderCreationTm", u"BIGINT", false, qzdbcolFolderCreationTm, 0, nullptr, nullptr, nullptr},
    {u"T_Directory", u"C_RefDirUserID", u"SMALLINT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Volume", u"C_VolumeID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Volume", u"C_VolumeName", u"VARCHAR(250)", false, qzdbcolVolumeName, 1, nullptr, nullptr, kMergeVolume},
    {u"T_Volume", u"C_VolumeSerial", u"INT", false, qzdbcolVolumeSerial, 0, nullptr, nullptr, nullptr},
    {u"T_Volume", u"C_FilesystemName", u"VARCHAR(250)", false, qzdbcolFilesystemName, 1, nullptr, nullptr, kMergeVolume},
    {u"T_Volume", u"C_Location", u"INT", true, qzdbcolLocation, 0, nullptr, nullptr, nullptr},
    {u"T_Volume", u"C_Drive", u"VARCHAR(256)", false, qzdbcolDrive, 1, nullptr, nullptr, kMergeVolume},
    {u"T_Volume", u"C_UniqueVolume", u"VARCHAR(250)", true, qzdbcolNone, 1, nullptr, nullptr, kMergeVolume},
    {u"T_Extension", u"C_ExtensionID", u"SMALLINT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Extension", u"C_Extension", u"VARCHAR(256)", false, qzdbcolExtension, 1, nullptr, nullptr, kMergeExtension},
    {u"T_Extension", u"C_ExtensionFlags", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Extension", u"C_MediatypeFlags", u"INT", false, qzdbcolMediatypeFlags, 0, nullptr, nullptr, nullptr},
    {u"T_Album", u"C_AlbumID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Album", u"C_Album", u"VARCHAR(250)", false, qzdbcolAlbum, 0, nullptr, nullptr, nullptr},
    {u"T_Album", u"C_CoverArtID", u"INT", false, qzdbcolCoverArtID, 0, nullptr, nullptr, nullptr},
    {u"T_Genre", u"C_GenreID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Genre", u"C_Genre", u"VARCHAR(250)", false, qzdbcolGenre, 0, nullptr, nullptr, nullptr},
    {u"T_Artist", u"C_ArtistID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Artist", u"C_Artist", u"VARCHAR(250)", false, qzdbcolArtist, 0, nullptr, nullptr, nullptr},
    {u"T_Category", u"C_CategoryID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Category", u"C_Category", u"VARCHAR(180)", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Category", u"C_ParentID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Category", u"C_CategoryIcon", u"BLOB SEGMENT SIZE 80", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_Category", u"C_CategoryFlags", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssign", u"C_RefCategoryID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssign", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssign", u"C_RefCatAssignDescID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_BackupInfo", u"C_RefFileID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_BackupInfo", u"C_BackupFile", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_BackupInfo", u"C_FilenameID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_BackupInfo", u"C_DirectoryID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_BackupInfo", u"C_BackupTime", u"BIGINT", false, qzdbcolBackupTime, 0, nullptr, nullptr, nullptr},
    {u"T_VisualInfo", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_VisualInfo", u"C_HRes", u"INT", false, qzdbcolHRes, 0, nullptr, nullptr, nullptr},
    {u"T_VisualInfo", u"C_VRes", u"INT", false, qzdbcolVRes, 0, nullptr, nullptr, nullptr},
    {u"T_VisualInfo", u"C_AspectRatio", u"FLOAT", false, qzdbcolAspectRatio, 0, nullptr, nullptr, nullptr},
    {u"T_VisualInfo", u"C_JpxLastWrite", u"BIGINT", false, qzdbcolJpxLastWrite, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_Streamlen", u"BIGINT", false, qzdbcolStreamlen, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_Bitrate", u"FLOAT", false, qzdbcolBitrate, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_BitrateType", u"SMALLINT", false, qzdbcolBitrateType, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_StreamStart", u"BIGINT", false, qzdbcolStreamStart, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_StreamEnd", u"BIGINT", false, qzdbcolStreamEnd, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_Tempo", u"FLOAT", false, qzdbcolTempo, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_InMarker", u"BIGINT", false, qzdbcolInMarker, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_OutMarker", u"BIGINT", false, qzdbcolOutMarker, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_AutoLoudness", u"FLOAT", false, qzdbcolAutoLoudness, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_LocAudioID2", u"BIGINT", false, qzdbcolLocAudioID2, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_AudioID2ScanLen", u"INT", false, qzdbcolAudioID2ScanLen, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_AudioID2Version", u"BIGINT", false, qzdbcolAudioID2Version, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_GlobalAudioID", u"BIGINT", false, qzdbcolGlobalAudioID, 0, nullptr, nullptr, nullptr},
    {u"T_StreamInfo", u"C_StreamFlags", u"INT", true, qzdbcolStreamFlags, 0, nullptr, u"0", nullptr},
    {u"T_SoftReference", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SoftReference", u"C_RefedFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_HardReference", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_HardReference", u"C_RefedFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_User", u"C_UserID", u"SMALLINT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_User", u"C_User", u"VARCHAR(250)", true, qzdbcolUser, 1, nullptr, nullptr, kMergeUser},
    {u"VT_CatAssignCount", u"C_CatAssignCount", u"SMALLINT", false, qzdbcolCatAssignCount, 0, nullptr, nullptr, nullptr},
    {u"VT_CatAssignCount", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SPInstr", u"C_SPInstrID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SPInstr", u"C_SPInstr", u"VARCHAR(128)", true, qzdbcolSPInstr, 1, nullptr, nullptr, kMergeSPInstr},
    {u"T_SPInstr", u"C_RefSPInstrGroupID", u"INT", false, qzdbcolRefSPInstrGroupID, 0, nullptr, nullptr, nullptr},
    {u"T_SPInstrGroup", u"C_SPInstrGroupID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SPInstrGroup", u"C_SPInstrGroup", u"VARCHAR(128)", true, qzdbcolSPInstrGroup, 1, nullptr, nullptr, kMergeSPInstrGroup},
    {u"T_SPStyle", u"C_SPStyleID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SPStyle", u"C_SPStyle", u"VARCHAR(128)", true, qzdbcolSPStyle, 1, nullptr, nullptr, kMergeSPStyle},
    {u"T_SPStyle", u"C_RefSPStyleGroupID", u"INT", false, qzdbcolRefSPStyleGroupID, 0, nullptr, nullptr, nullptr},
    {u"T_SPStyleGroup", u"C_SPStyleGroupID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SPStyleGroup", u"C_SPStyleGroup", u"VARCHAR(128)", true, qzdbcolSPStyleGroup, 1, nullptr, nullptr, kMergeSPStyleGroup},
    {u"T_CatAssignDesc", u"C_CatAssignDescID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_Desc_X1", u"FLOAT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_Desc_Y1", u"FLOAT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_Desc_X2", u"FLOAT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_Desc_Y2", u"FLOAT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_Desc_Angle", u"FLOAT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_CatAssignDesc", u"C_FID_AssignFlags", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_DeletedFiles", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_DeletedFiles", u"C_DBDeleteTime", u"TIMESTAMP", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SourceDesc", u"C_SourceID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_SourceDesc", u"C_SourceType", u"INT", true, qzdbcolSourceType, 0, nullptr, nullptr, nullptr},
    {u"T_SourceDesc", u"C_SourceDesc", u"VARCHAR(815)", true, qzdbcolSourceDesc, 0, nullptr, nullptr, nullptr},
    {u"T_DatabaseInfo", u"C_DBInfoUniqueZero", u"INT", true, qzdbcolNone, 0, nullptr, u"0", nullptr},
    {u"T_DatabaseInfo", u"C_DBInfoGUID", u"VARCHAR(128)", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_DatabaseInfo", u"C_DBInfoSetupTime", u"TIMESTAMP", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_UsageHistory", u"C_RefFileID", u"INT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_UsageHistory", u"C_UsageType", u"INT", true, qzdbcolUsageType, 0, nullptr, nullptr, nullptr},
    {u"T_UsageHistory", u"C_UsageFlags", u"INT", true, qzdbcolUsageFlags, 0, nullptr, nullptr, nullptr},
    {u"T_UsageHistory", u"C_UsageTime", u"TIMESTAMP", true, qzdbcolUsageTime, 0, nullptr, nullptr, nullptr},
    {u"T_UsageHistory", u"C_AmountOfUse", u"SMALLINT", true, qzdbcolAmountOfUse, 0, nullptr, u"100", nullptr},
    {u"T_TimeZoneLog", u"C_ChangeTime", u"TIMESTAMP", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_TimeZoneLog", u"C_LocalVsUTC", u"FLOAT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FavouriteID", u"INT", true, qzdbcolFavouriteID, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveRefFileID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveGlobalAudioID", u"BIGINT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveURL", u"VARCHAR(1024)", false, qzdbcolFaveURL, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveRefArtistID", u"INT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveRefTitle", u"VARCHAR(250)", false, qzdbcolFaveRefTitle, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveFlags", u"INT", true, qzdbcolFaveFlags, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveSetTime", u"TIMESTAMP", true, qzdbcolFaveSetTime, 0, nullptr, nullptr, nullptr},
    {u"T_FavouriteSongs", u"C_FaveArtist", u"VARCHAR(250)", false, qzdbcolFaveArtist, 0, u"(SELECT C_Artist FROM T_Artist WHERE C_FaveRefArtistID=C_ArtistID)", nullptr, nullptr},
    {u"T_PelkoOSLogin", u"C_LoginID", u"SMALLINT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOSLogin", u"C_UserName", u"VARCHAR(815)", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOSLogin", u"C_UserID", u"BIGINT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOSLogin", u"C_LastChangeTime", u"BIGINT", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOSLogin", u"C_LoginFlags", u"INT", true, qzdbcolNone, 0, nullptr, u"0", nullptr},
    {u"T_PelkoOSLogin", u"C_LastFileChange", u"TIMESTAMP", false, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOS", u"C_RefLoginID", u"SMALLINT", true, qzdbcolNone, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOS", u"C_RefPelkoOSFileID", u"INT", false, qzdbcolRefPelkoOSFileID, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOS", u"C_UploadID", u"BIGINT", false, qzdbcolUploadID, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOS", u"C_PelkoOSEntryFlags", u"INT", true, qzdbcolPelkoOSEntryFlags, 0, nullptr, u"0", nullptr},
    {u"T_PelkoOS", u"C_UploadBegin", u"BIGINT", false, qzdbcolUploadBegin, 0, nullptr, nullptr, nullptr},
    {u"T_PelkoOS", u"C_UploadEnd", u"BIGINT", false, qzdbcolUploadEnd, 0, nullptr, nullptr, nullptr},
};

// Where the grouping text of a merge block comes from, for its width.
struct MergeGrouping
{
    const char16_t* block;
    const char16_t* table;
    const char16_t* column;
};
const MergeGrouping kMergeGroupings[] = {
    {kMergeFilename, u"T_Filename", u"C_Filename"},
    {kMergeDirectory, u"T_Directory", u"C_Directory"},
    {kMergeVolume, u"T_Volume", u"C_UniqueVolume"},
    {kMergeExtension, u"T_Extension", u"C_Extension"},
    {kMergeUser, u"T_User", u"C_User"},
    {kMergeSPInstr, u"T_SPInstr", u"C_SPInstr"},
    {kMergeSPInstrGroup, u"T_SPInstrGroup", u"C_SPInstrGroup"},
    {kMergeSPStyle, u"T_SPStyle", u"C_SPStyle"},
    {kMergeSPStyleGroup, u"T_SPStyleGroup", u"C_SPStyleGroup"},
};

CWideString Upper(const char16_t* text)
{
    CWideString s(text);
    s.MakeUpper();
    return s;
}

// The condition that picks a column's row of RDB$RELATION_FIELDS, its
// fields prefixed with `alias` ("RF.", or "" for none).
CWideString FieldRowCondition(const char16_t* alias, const char16_t* table, const char16_t* column)
{
    return alias + CWideString(u"RDB$RELATION_NAME='") + Upper(table) + u"' AND " + alias + u"RDB$FIELD_NAME='" +
           Upper(column) + u"'";
}

// The declared width of a text column in the database, 0 when unknown.
int DatabaseTextWidth(FBL::IStatement* statement, const char16_t* table, const char16_t* column)
{
    CWideString sql(
        u"SELECT F.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
        u"F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE WHERE ");
    sql += FieldRowCondition(u"RF.", table, column);
    statement->Prepare(sql);
    statement->Execute();
    int width = 0;
    if (statement->Fetch())
    {
        if (statement->Get(1, width))
            width = 0;
        while (statement->Fetch())
        {
        }
    }
    return width;
}

// The collation a column has in the database, empty when it is not found.
CWideString DatabaseCollation(FBL::IStatement* statement, const char16_t* table, const char16_t* column)
{
    CWideString sql(
        u"SELECT C.RDB$COLLATION_NAME FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
        u"F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE JOIN RDB$COLLATIONS C ON "
        u"C.RDB$COLLATION_ID=COALESCE(RF.RDB$COLLATION_ID,F.RDB$COLLATION_ID,0) AND "
        u"C.RDB$CHARACTER_SET_ID=F.RDB$CHARACTER_SET_ID WHERE ");
    sql += FieldRowCondition(u"RF.", table, column);
    statement->Prepare(sql);
    statement->Execute();
    CWideString name;
    if (statement->Fetch())
    {
        statement->Get(1, name);
        name.TrimRight();
        while (statement->Fetch())
        {
        }
    }
    return name;
}

// Whether the query finds a row; its rows are read to the end.
bool FindsRow(FBL::IStatement* statement, const CWideString& sql)
{
    statement->Prepare(sql);
    statement->Execute();
    bool rows = statement->Fetch();
    while (rows && statement->Fetch())
    {
    }
    return rows;
}

bool TableHasRows(FBL::IStatement* statement, const char16_t* table)
{
    return FindsRow(statement, CWideString(u"SELECT FIRST 1 1 FROM ") + table);
}

bool ColumnHasNulls(FBL::IStatement* statement, const char16_t* table, const char16_t* column)
{
    return FindsRow(statement, CWideString(u"SELECT FIRST 1 1 FROM ") + table + u" WHERE " + column + u" IS NULL");
}

// The procedures and triggers of the catalogue that use a column, with the
// catalogue code that uses those in turn: Firebird refuses to drop a column
// that compiled code names. Dropped code is missing when the procedure and
// trigger steps read their catalogue, and they create it again.
void DropDependentCode(FBL::IStatement* statement, CDBDesign* design, const char16_t* table, const char16_t* column)
{
    if (design == nullptr)
        return;
    constexpr int kTrigger = 2;
    constexpr int kProcedure = 5;
    struct Code
    {
        CWideString name;
        int type;
    };
    std::vector<Code> found;
    auto collect = [&](const CWideString& sql) {
        std::vector<Code> rows;
        statement->Prepare(sql);
        statement->Execute();
        while (statement->Fetch())
        {
            Code code;
            statement->Get(1, code.name);
            code.name.TrimRight();
            statement->Get(2, code.type);
            rows.push_back(code);
        }
        std::vector<Code> added;
        for (const Code& code : rows)
        {
            const CNamedObjects& owner =
                code.type == kTrigger ? static_cast<const CNamedObjects&>(design->m_triggers) : design->m_procedures;
            if (owner.Find(code.name.View()) == nullptr)
                continue;
            bool known = false;
            for (const Code& f : found)
                known = known || (f.type == code.type && EqualsNoCase(f.name.View(), code.name.View()));
            if (!known)
            {
                found.push_back(code);
                added.push_back(code);
            }
        }
        return added;
    };
    const CWideString select(
        u"SELECT DISTINCT RDB$DEPENDENT_NAME, CAST(RDB$DEPENDENT_TYPE AS INTEGER) FROM RDB$DEPENDENCIES WHERE "
        u"RDB$DEPENDENT_TYPE IN (2,5) AND RDB$DEPENDED_ON_NAME='");
    std::vector<Code> work = collect(select + Upper(table) + u"' AND RDB$DEPENDED_ON_TYPE=0 AND RDB$FIELD_NAME='" +
                                     Upper(column) + u"'");
    while (!work.empty())
    {
        const Code code = work.back();
        work.pop_back();
        if (code.type != kProcedure)
            continue;
        for (const Code& more : collect(select + code.name + u"' AND RDB$DEPENDED_ON_TYPE=5"))
            work.push_back(more);
    }
    for (const Code& code : found)
        if (code.type == kTrigger)
            ExecuteDesignStatement(statement, u"DROP TRIGGER " + code.name, u"CollUpdate : ");
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->type == kProcedure)
            ExecuteDesignStatement(statement, u"DROP PROCEDURE " + it->name, u"CollUpdate : ");
}

}  // namespace

// ---------------------------------------------------------------------------

CColumn::CColumn(CTable* table, const char16_t* name, const char16_t* type, bool notNull, TInternColumnID id,
                 int collation, const char16_t* computedBy, const char16_t* defaultValue, int version)
    : CNamedObjectVersioned(name, version),
      m_table(table),
      m_type(type),
      m_notNull(notNull),
      m_id(id),
      m_collation(collation),
      m_computedBy(computedBy),
      m_default(defaultValue)
{
    // Nothing is stored before the first read.
    m_foundVersion = 0;
    if (m_table != nullptr)
        m_table->AddColumn(this);
}

void CColumn::SetFound(FBL::IStatement* statement) { CNamedObjectVersioned::SetFound(statement); }

void CColumn::ResetFound() { CNamedObjectVersioned::ResetFound(); }

void CColumn::GetDefinition(CWideString& out, bool withAdd, const CWideString& charset, bool withNotNull) const
{
    if (withAdd)
        out += u"ADD ";
    out += m_name;
    out += u" ";
    out += m_type;
    if (std::u16string_view(m_type).size() >= 7 && EqualsNoCase(std::u16string_view(m_type).substr(0, 7), u"VARCHAR"))
    {
        out += u" CHARACTER SET ";
        out += charset;
    }
    if (m_default != nullptr)
    {
        out += u" DEFAULT ";
        out += m_default;
    }
    if (m_notNull && withNotNull)
        out += u" NOT NULL";
    if (m_collation != 0)
    {
        out += u" ";
        out += m_collation == 1 ? u"COLLATE UTF8_FILESYS_QZ" : u"";
    }
    if (m_computedBy != nullptr)
    {
        out += u" COMPUTED BY (";
        out += m_computedBy;
        out += u")";
    }
}

void CColumn::UpdateCollation(FBL::IStatement*, CDBAccess*, const char16_t*) {}

void CColumn::FillDefault(FBL::IStatement* statement, const char16_t* tableName)
{
    if (!m_notNull || m_default == nullptr || m_computedBy != nullptr)
        return;
    CommitAndRestart(statement);
    CWideString text(u"UPDATE ");
    text += tableName;
    text += u" SET ";
    text += m_name;
    text += u"=";
    text += m_default;
    text += u";";
    ExecuteDesignStatement(statement, text, u"Fill defaults: ");
}

const char16_t* CColumn::GetJoin() const { return m_table != nullptr ? m_table->GetJoin() : nullptr; }

int CColumn::GetTextWidth() const
{
    std::u16string_view type(m_type);
    if (type.size() < 9 || !EqualsNoCase(type.substr(0, 8), u"VARCHAR("))
        return 0;
    int width = 0;
    for (size_t i = 8; i < type.size() && type[i] >= u'0' && type[i] <= u'9'; ++i)
        width = width * 10 + (type[i] - u'0');
    return width;
}

// A column's description lives in its relation's row: COMMENT ON COLUMN
// names both, so only this table's column is touched.
CWideString CColumn::CommentTarget(const char16_t*) const
{
    if (m_table == nullptr)
        return CWideString();
    return CWideString(u"COLUMN ") + m_table->GetName() + u"." + m_name;
}

// ---------------------------------------------------------------------------

CColumnWithCollationUpdate::CColumnWithCollationUpdate(CTable* table, const char16_t* name, const char16_t* type,
                                                       bool notNull, TInternColumnID id, int collation,
                                                       const char16_t* mergeBlock)
    : CColumn(table, name, type, notNull, id, collation, nullptr, nullptr, 2), m_mergeBlock(mergeBlock)
{
}

CWideString CColumnWithCollationUpdate::GetMergeBlock(FBL::IStatement* statement, const char16_t*) const
{
    if (m_mergeBlock == nullptr)
        return CWideString();
    const MergeGrouping* grouping = nullptr;
    for (const MergeGrouping& g : kMergeGroupings)
        if (g.block == m_mergeBlock)
            grouping = &g;
    int width = 0;
    if (grouping != nullptr && statement != nullptr)
        width = DatabaseTextWidth(statement, grouping->table, grouping->column);
    if (width <= 0)
        width = std::max(GetTextWidth(), 256);
    CWideString block(m_mergeBlock);
    block.Replace(u"%WIDTH%", Decimal(width).GetString());
    return block;
}

void CColumnWithCollationUpdate::MergeDoubles(FBL::IStatement* statement, const char16_t* tableName)
{
    if (m_mergeBlock == nullptr)
        return;
    ExecuteDesignStatement(statement, GetMergeBlock(statement, tableName), u"CollUpdate : ");
    CommitAndRestart(statement);
}

void CColumnWithCollationUpdate::DropDependents(FBL::IStatement* statement, CDBAccess* connection,
                                                const char16_t* tableName)
{
    CDBDesign* design = connection != nullptr ? connection->GetDesign() : nullptr;
    if (design == nullptr)
        return;
    std::vector<CIndex*> indexes;
    design->m_indexes.FindByColumn(tableName, m_name, indexes);
    std::vector<CConstraint*> constraints;
    design->m_constraints.FindByColumn(tableName, m_name, constraints);
    for (CIndex* index : indexes)
        index->Drop(statement);
    // Foreign keys that reference a dropped key go first.
    for (auto it = constraints.rbegin(); it != constraints.rend(); ++it)
        (*it)->Drop(statement);
}

void CColumnWithCollationUpdate::RewriteValues(FBL::IStatement* statement, const char16_t* tableName)
{
    CommitAndRestart(statement);
    CWideString text(u"update ");
    text += tableName;
    text += u" SET ";
    text += m_name;
    text += u"=";
    text += m_name;
    text += u";";
    ExecuteDesignStatement(statement, text, u"CollUpdate : ");
}

void CColumnWithCollationUpdate::RebuildWithCollation(FBL::IStatement* statement, CDBAccess* connection,
                                                      const char16_t* tableName)
{
    const CWideString table(tableName);
    const CWideString temporary = CWideString(m_name) + u"_QZ";
    const CWideString charset = connection != nullptr ? connection->GetCharset() : CWideString(u"UTF8");

    // The position the column has now, to give it back after the rebuild.
    CWideString sql(u"SELECT RDB$FIELD_POSITION FROM RDB$RELATION_FIELDS WHERE ");
    sql += FieldRowCondition(u"", tableName, m_name);
    statement->Prepare(sql);
    statement->Execute();
    int position = -1;
    if (statement->Fetch())
    {
        statement->Get(1, position);
        while (statement->Fetch())
        {
        }
    }

    CWideString add(u"ALTER TABLE ");
    add += table;
    add += u" ADD ";
    add += temporary;
    add += u" ";
    add += m_type;
    add += u" CHARACTER SET ";
    add += charset;
    add += u" COLLATE UTF8_FILESYS_QZ";
    ExecuteDesignStatement(statement, add, u"CollUpdate : ");
    CommitAndRestart(statement);
    ExecuteDesignStatement(statement, u"UPDATE " + table + u" SET " + temporary + u"=" + m_name, u"CollUpdate : ");
    CommitAndRestart(statement);
    DropDependentCode(statement, connection != nullptr ? connection->GetDesign() : nullptr, tableName, m_name);
    CommitAndRestart(statement);
    ExecuteDesignStatement(statement, u"ALTER TABLE " + table + u" DROP " + m_name, u"CollUpdate : ");
    CommitAndRestart(statement);
    ExecuteDesignStatement(statement, u"ALTER TABLE " + table + u" ALTER " + temporary + u" TO " + m_name,
                           u"CollUpdate : ");
    if (position >= 0)
        ExecuteDesignStatement(statement,
                               u"ALTER TABLE " + table + u" ALTER " + m_name + u" POSITION " + Decimal(position + 1),
                               u"CollUpdate : ");
    CommitAndRestart(statement);
    if (m_notNull && !ColumnHasNulls(statement, tableName, m_name))
    {
        ExecuteDesignStatement(statement, u"ALTER TABLE " + table + u" ALTER " + m_name + u" SET NOT NULL",
                               u"CollUpdate : ");
        CommitAndRestart(statement);
    }
}

void CColumnWithCollationUpdate::UpdateCollation(FBL::IStatement* statement, CDBAccess* connection,
                                                 const char16_t* tableName)
{
    if (statement == nullptr || tableName == nullptr)
        return;
    if (m_foundVersion >= 2)
        return;
    if (m_foundVersion == 1)
    {
        DropDependents(statement, connection, tableName);
        RewriteValues(statement, tableName);
        UpdateVersion(statement, u"RDB$RELATION_FIELDS", u"RDB$FIELD_NAME");
        return;
    }
    if (m_collation != 0)
    {
        if (m_mergeBlock != nullptr)
        {
            // Tables created earlier in this pass become usable by the block.
            CommitAndRestart(statement);
            ExecuteDesignStatement(statement, GetMergeBlock(statement, tableName), u"CollUpdate : ");
            CommitAndRestart(statement);
        }
        DropDependents(statement, connection, tableName);
        if (!EqualsNoCase(DatabaseCollation(statement, tableName, m_name).View(), u"UTF8_FILESYS_QZ"))
            RebuildWithCollation(statement, connection, tableName);
        RewriteValues(statement, tableName);
    }
    UpdateVersion(statement, u"RDB$RELATION_FIELDS", u"RDB$FIELD_NAME");
    CommitAndRestart(statement);
}

// ---------------------------------------------------------------------------

CTable::CTable(const char16_t* name, const char16_t* join) : CNamedObject(name), CNamedObjects(u""), m_join(join) {}

void CTable::AddColumn(CColumn* column)
{
    CNamedObjects::Add(column);
    if (column->GetID() != qzdbcolNone)
    {
        if (column->GetID() < 0 || column->GetID() >= kColumnIDCount)
            throw std::out_of_range("invalid bitset<N> position");
        m_ids.set(static_cast<size_t>(column->GetID()));
    }
}

CColumn* CTable::FindColumn(std::u16string_view name) const { return static_cast<CColumn*>(Find(name)); }

std::vector<CColumn*> CTable::Columns() const
{
    std::vector<CColumn*> columns;
    for (CNamedObject* member : m_list)
        columns.push_back(static_cast<CColumn*>(member));
    return columns;
}

void CTable::SetFound(FBL::IStatement* statement)
{
    m_found = 1;
    CWideString field;
    if (statement->Get(3, field))
        return;
    field.TrimRight();
    if (CColumn* column = FindColumn(field.View()))
        column->SetFound(statement);
}

void CTable::ResetFound()
{
    CNamedObject::ResetFound();
    CNamedObjects::ResetFound();
}

void CTable::CreateNewTable(FBL::IStatement* statement, const CWideString& charset)
{
    CWideString text(u"CREATE TABLE ");
    text += m_name;
    text += u"(";
    bool first = true;
    for (CColumn* column : Columns())
    {
        if (!first)
            text += u",";
        first = false;
        column->GetDefinition(text, false, charset);
    }
    text += u" );";
    CDBAccess::Log(3, u"CTable::CreateNewTable:\n" + text + u"\n");
    ExecuteDesignStatement(statement, text, nullptr);
    for (CColumn* column : Columns())
        column->UpdateVersion(statement, u"RDB$RELATION_FIELDS", u"RDB$FIELD_NAME");
}

void CTable::Create(FBL::IStatement* statement, CDBAccess* connection)
{
    const CWideString charset = connection != nullptr ? connection->GetCharset() : CWideString(u"UTF8");
    if (!m_found)
    {
        CreateNewTable(statement, charset);
        return;
    }

    std::vector<CColumn*> missing;
    for (CColumn* column : Columns())
        if (!column->IsFound())
            missing.push_back(column);

    if (!missing.empty())
    {
        // Firebird refuses NOT NULL for a new column without a default while
        // the table has rows: such a column comes nullable and is made NOT
        // NULL once it holds no NULL.
        bool populated = false;
        bool checked = false;
        std::vector<CColumn*> laterNotNull;
        CWideString text(u"ALTER TABLE ");
        text += m_name;
        text += u" ";
        bool first = true;
        for (CColumn* column : missing)
        {
            bool withNotNull = true;
            if (column->IsNotNull() && column->GetDefault() == nullptr && column->GetComputedBy() == nullptr)
            {
                if (!checked)
                {
                    populated = TableHasRows(statement, m_name);
                    checked = true;
                }
                if (populated)
                {
                    withNotNull = false;
                    laterNotNull.push_back(column);
                }
            }
            if (!first)
                text += u" ,";
            first = false;
            column->GetDefinition(text, true, charset, withNotNull);
        }
        text += u" ;";
        ExecuteDesignStatement(statement, text, u"CTable::Create executes: ");
        for (CColumn* column : missing)
        {
            column->FillDefault(statement, m_name);
            column->UpdateVersion(statement, u"RDB$RELATION_FIELDS", u"RDB$FIELD_NAME");
        }
        if (!laterNotNull.empty())
        {
            CommitAndRestart(statement);
            for (CColumn* column : laterNotNull)
            {
                if (ColumnHasNulls(statement, m_name, column->GetName()))
                {
                    CDBAccess::Log(2, CWideString(u"CTable::Create: ") + m_name + u"." + column->GetName() +
                                          u" stays nullable until its rows are filled\n");
                    continue;
                }
                ExecuteDesignStatement(statement,
                                       CWideString(u"ALTER TABLE ") + m_name + u" ALTER " + column->GetName() +
                                           u" SET NOT NULL",
                                       u"CTable::Create executes: ");
            }
        }
    }

    // A column added just now was born with its collation.
    for (CColumn* column : Columns())
        if (column->IsFound() && column->GetFoundVersion() < column->GetWantedVersion())
            column->UpdateCollation(statement, connection, m_name);
}

// ---------------------------------------------------------------------------

CColumnsAndTables::CColumnsAndTables()
    : CNamedObjects(
          u"SELECT RDB$RELATION_FIELDS.RDB$RELATION_NAME,RDB$RELATION_FIELDS.RDB$DESCRIPTION,RDB$RELATION_FIELDS.RDB$"
          u"FIELD_NAME,RDB$LOWER_BOUND,RDB$UPPER_BOUND,RDB$COLLATION_NAME FROM RDB$RELATION_FIELDS LEFT JOIN "
          u"rdb$field_dimensions ON RDB$RELATION_FIELDS.rdb$field_source=rdb$field_dimensions.rdb$field_name LEFT "
          u"JOIN RDB$COLLATIONS ON RDB$COLLATIONS.RDB$COLLATION_ID=RDB$RELATION_FIELDS.RDB$COLLATION_ID")
{
    m_readQuery =
        u"SELECT RDB$RELATION_FIELDS.RDB$RELATION_NAME,CAST(SUBSTRING(RDB$RELATION_FIELDS.RDB$DESCRIPTION FROM 1 "
        u"FOR 80) AS VARCHAR(320) CHARACTER SET OCTETS),RDB$RELATION_FIELDS.RDB$FIELD_NAME,RDB$LOWER_BOUND,"
        u"RDB$UPPER_BOUND,RDB$COLLATION_NAME FROM RDB$RELATION_FIELDS LEFT JOIN rdb$field_dimensions ON "
        u"RDB$RELATION_FIELDS.rdb$field_source=rdb$field_dimensions.rdb$field_name LEFT JOIN RDB$COLLATIONS ON "
        u"RDB$COLLATIONS.RDB$COLLATION_ID=RDB$RELATION_FIELDS.RDB$COLLATION_ID";
    for (const TableDef& def : kTables)
        m_tables.push_back(new CTable(def.name, def.join));
    for (const ColumnDef& def : kColumns)
    {
        CTable* table = nullptr;
        for (CTable* t : m_tables)
            if (std::u16string_view(t->GetName()) == def.table)
                table = t;
        CColumn* column;
        if (def.mergeBlock != nullptr)
            column = new CColumnWithCollationUpdate(table, def.name, def.type, def.notNull, def.id,
                                                    def.collation, def.mergeBlock);
        else
            column = new CColumn(table, def.name, def.type, def.notNull, def.id, def.collation,
                                 def.computedBy, def.defaultValue);
        m_columns.push_back(column);
    }
    for (CTable* table : m_tables)
        Add(table);
}

CColumnsAndTables::~CColumnsAndTables()
{
    for (CColumn* column : m_columns)
        delete column;
    for (CTable* table : m_tables)
        delete table;
}

void CColumnsAndTables::Add(CNamedObject* member)
{
    CNamedObjects::Add(member);
    if (auto* table = dynamic_cast<CTable*>(member))
        for (CColumn* column : table->Columns())
            if (column->GetID() != qzdbcolNone)
                m_columnMap.emplace(static_cast<int>(column->GetID()), column);
}

void CColumnsAndTables::ReadExisting(FBL::IStatement* statement)
{
    // One row per column; column 1 names its relation.
    CNamedObjects::ReadExisting(statement);
}

void CColumnsAndTables::CreateAll(FBL::IStatement* statement, CDBAccess* connection, bool)
{
    for (CNamedObject* member : m_list)
    {
        auto* table = dynamic_cast<CTable*>(member);
        if (table == nullptr)
            throw CFBLExtensionException(CWideString(u"CColumnsAndTables::VerifyObjects"),
                                         CWideString(u"Could not cast to CTable object!"), QZDB_E_FAIL);
        table->Create(statement, connection);
    }
    CompleteNotNull(statement);
}

// A NOT NULL column that came to a table with rows came nullable; once its
// rows are filled it gets its NOT NULL.
void CColumnsAndTables::CompleteNotNull(FBL::IStatement* statement)
{
    statement->Prepare(CWideString(
        u"SELECT RF.RDB$RELATION_NAME, RF.RDB$FIELD_NAME FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
        u"F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE WHERE COALESCE(RF.RDB$SYSTEM_FLAG,0)=0 AND "
        u"COALESCE(RF.RDB$NULL_FLAG,0)=0 AND COALESCE(F.RDB$NULL_FLAG,0)=0 AND F.RDB$COMPUTED_BLR IS NULL"));
    statement->Execute();
    std::vector<CColumn*> nullable;
    CWideString tableName;
    CWideString columnName;
    while (statement->Fetch())
    {
        statement->Get(1, tableName);
        statement->Get(2, columnName);
        tableName.TrimRight();
        columnName.TrimRight();
        CTable* table = FindTable(tableName.View());
        CColumn* column = table != nullptr ? table->FindColumn(columnName.View()) : nullptr;
        if (column != nullptr && column->IsNotNull() && column->GetComputedBy() == nullptr)
            nullable.push_back(column);
    }
    for (CColumn* column : nullable)
    {
        const char16_t* table = column->GetTable()->GetName();
        if (ColumnHasNulls(statement, table, column->GetName()))
            continue;
        ExecuteDesignStatement(statement,
                               CWideString(u"ALTER TABLE ") + table + u" ALTER " + column->GetName() + u" SET NOT NULL",
                               u"CTable::Create executes: ");
    }
}

CColumn* CColumnsAndTables::GetColumn(TInternColumnID id) const
{
    auto it = m_columnMap.find(static_cast<int>(id));
    return it == m_columnMap.end() ? nullptr : it->second;
}

int CColumnsAndTables::HasColumns(const TColumnSet& set) const
{
    for (int id = 0; id < kPublicColumnIDCount; ++id)
        if (set.Contains(static_cast<TInternColumnID>(id)) && GetColumn(static_cast<TInternColumnID>(id)) == nullptr)
            return 0;
    return 1;
}

CTable* CColumnsAndTables::FindTable(std::u16string_view name) const
{
    return dynamic_cast<CTable*>(Find(name));
}

int CColumnsAndTables::MergeDoublesOnViolation(CDBAccess* connection, const CWideString& message,
                                               CErrorStatus& status)
{
    CDBDesign* design = connection != nullptr ? connection->GetDesign() : nullptr;
    if (design == nullptr)
        return 0;
    for (const auto& [id, column] : m_columnMap)
    {
        auto* collationColumn = dynamic_cast<CColumnWithCollationUpdate*>(column);
        if (collationColumn == nullptr || collationColumn->GetTable() == nullptr)
            continue;
        std::vector<CConstraint*> constraints;
        design->m_constraints.FindByColumn(collationColumn->GetTable()->GetName(), collationColumn->GetName(),
                                           constraints);
        for (CConstraint* constraint : constraints)
        {
            if (dynamic_cast<CUnqConstraint*>(constraint) == nullptr)
                continue;
            // The engine names constraints in upper case.
            if (!ContainsNoCase(message.View(), constraint->GetName()))
                continue;
            for (;;)
            {
                try
                {
                    FBL::Transaction transaction = FBL::TransactionFactory(
                        connection->GetDatabase(), FBL::amWrite, FBL::ilConcurrency, FBL::lrNoWait, 0);
                    transaction->Start();
                    FBL::Statement statement = FBL::StatementFactory(connection->GetDatabase(), transaction.intf());
                    collationColumn->MergeDoubles(statement.intf(), collationColumn->GetTable()->GetName());
                    transaction->Commit();
                    return 1;
                }
                catch (const FBL::Exception& e)
                {
                    if (!connection->HandleException(e, status))
                    {
                        CDBAccess::Log(1, CWideString(u"CDBAccess::RemoveDoublesFromTCatAssign :\n") + e.Origin() +
                                              u" :\n" + e.ErrorMessage() + u"\n");
                        return 0;
                    }
                    if (!status.CanRetry())
                        return 0;
                }
            }
        }
    }
    return 0;
}

}  // namespace qzdba
