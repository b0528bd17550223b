// The legacy catalogue of stored procedures.
//
// Several procedures call procedures that come later in the catalogue (and
// two call themselves), which the engine refuses to compile while the callee
// does not exist. Missing procedures are therefore first created with their
// parameters and an empty block, then altered to their bodies.
#include <string>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/schema/DBDesign.h"

namespace drusk::qzdba15 {

namespace {

// "var = GEN_ID(gen, 1)", drawn again while the id is in use.
std::string Draw(const std::string& var, const std::string& generator, const std::string& table,
                 const std::string& idColumn, const std::string& extra = {})
{
    return "    " + var + " = GEN_ID(" + generator + ", 1);\n    WHILE (EXISTS (SELECT 1 FROM " + table + " WHERE " +
           idColumn + " = :" + var + extra + ")) DO\n      " + var + " = GEN_ID(" + generator + ", 1);\n";
}

// Lookup or insert by one key column: `param` is the key, `result` the id.
std::string LookupOrInsert(const std::string& table, const std::string& idColumn, const std::string& keyColumn,
                           const std::string& generator, const std::string& param, const std::string& result,
                           bool nullGivesNull, bool selectable)
{
    const std::string done = selectable ? "SUSPEND;\n    EXIT;" : "EXIT;";
    std::string block = "BEGIN\n  " + result + " = NULL;\n";
    if (nullGivesNull)
        block += "  IF (" + param + " IS NULL) THEN\n  BEGIN\n    " + done + "\n  END\n";
    block += "  SELECT FIRST 1 " + idColumn + " FROM " + table + " WHERE " + keyColumn + " = :" + param + " INTO :" +
             result + ";\n";
    block += "  IF (" + result + " IS NULL) THEN\n  BEGIN\n" + Draw(result, generator, table, idColumn) +
             "    INSERT INTO " + table + " (" + idColumn + ", " + keyColumn + ") VALUES (:" + result + ", :" + param +
             ");\n  END\n";
    if (selectable)
        block += "  SUSPEND;\n";
    return block + "END";
}

// Instrument or style with its optional group.
std::string WithGroup(const std::string& kind, const std::string& param, const std::string& groupParam,
                      const std::string& result)
{
    const std::string table = "T_SP" + kind;
    const std::string groupTable = "T_SP" + kind + "Group";
    const std::string id = "C_SP" + kind + "ID";
    const std::string groupId = "C_SP" + kind + "GroupID";
    const std::string refGroup = "C_RefSP" + kind + "GroupID";
    return "DECLARE VARIABLE grp INTEGER;\nDECLARE VARIABLE curgrp INTEGER;\nBEGIN\n  " + result + " = NULL;\n  IF (" +
           param + " IS NULL) THEN\n  BEGIN\n    SUSPEND;\n    EXIT;\n  END\n  SELECT FIRST 1 " + id + ", " +
           refGroup + " FROM " + table + " WHERE C_SP" + kind + " = :" + param + " INTO :" + result +
           ", :curgrp;\n  IF (" + result + " IS NOT NULL AND (curgrp IS NOT NULL OR " + groupParam +
           " IS NULL)) THEN\n  BEGIN\n    SUSPEND;\n    EXIT;\n  END\n  grp = NULL;\n  IF (" + groupParam +
           " IS NOT NULL) THEN\n  BEGIN\n    SELECT FIRST 1 " + groupId + " FROM " + groupTable + " WHERE C_SP" + kind +
           "Group = :" + groupParam + " INTO :grp;\n    IF (grp IS NULL) THEN\n    BEGIN\n" +
           Draw("grp", "G_SP" + kind + "GroupID", groupTable, groupId) + "    INSERT INTO " + groupTable + " (" +
           groupId + ", C_SP" + kind + "Group) VALUES (:grp, :" + groupParam + ");\n    END\n  END\n  IF (" + result +
           " IS NOT NULL) THEN\n    UPDATE " + table + " SET " + refGroup + " = :grp WHERE " + id + " = :" + result +
           ";\n  ELSE\n  BEGIN\n" + Draw(result, "G_SP" + kind + "ID", table, id) + "    INSERT INTO " + table + " (" +
           id + ", C_SP" + kind + ", " + refGroup + ") VALUES (:" + result + ", :" + param + ", :grp);\n  END\n  SUSPEND;\nEND";
}

std::string FaceDesc(bool withFlags)
{
    std::string block = "BEGIN\n" + Draw("result", "G_FilenameID", "T_CatAssignDesc", "C_CatAssignDescID") +
                        "  INSERT INTO T_CatAssignDesc (C_CatAssignDescID, C_FID_Desc_X1, C_FID_Desc_Y1, "
                        "C_FID_Desc_X2, C_FID_Desc_Y2, C_FID_Desc_Angle" +
                        std::string(withFlags ? ", C_FID_AssignFlags" : "") +
                        ")\n    VALUES (:result, :InX1, :InY1, :InX2, :InY2, :InAngle" +
                        std::string(withFlags ? ", :InFlags" : "") + ");\n  SUSPEND;\nEND";
    return block;
}

const char* const kUniqueVolumeValue = R"(    IF (loc = 1) THEN uv = 'FIX:' || CAST(serial AS VARCHAR(16));
    ELSE IF (loc = 2) THEN uv = 'REM:' || CAST(serial AS VARCHAR(16));
    ELSE IF (loc = 3) THEN uv = 'CDR:' || CAST(serial AS VARCHAR(16));
    ELSE IF (loc = 4) THEN uv = 'UNC:' || drive;
    ELSE EXCEPTION E_UNKNOWN_VOL_LOCATION;
)";

// A procedure of the catalogue: its parameters (and results) apart from its
// block, for the empty first version.
class CCatalogueProcedure : public CStoredProcedure
{
public:
    CCatalogueProcedure(int32_t version, const std::string& name, const std::string& comment, const std::string& header,
                        const std::string& block, bool selectable)
        : CStoredProcedure(version, name, comment, " " + header + "\nAS\n" + block),
          m_stub(" " + header + "\nAS\nBEGIN\n  " + (selectable ? "SUSPEND" : "EXIT") + ";\nEND")
    {
    }

    // Creates the empty first version of a missing procedure; the catalogue
    // then alters it to its body.
    void CreateStub(FBL::IStatement* statement)
    {
        if (m_found)
            return;
        const std::string sql = "CREATE PROCEDURE " + m_name + m_stub;
        CDBAccess::Log(3, "CStoredProcedure::Create: " + sql);
        statement->Execute(sql);
        m_found = 1;
        m_outdated = 1;
    }

private:
    std::string m_stub;
};

}  // namespace

CStoredProcedures::CStoredProcedures() : CNamedObjects("SELECT RDB$PROCEDURE_NAME,RDB$DESCRIPTION FROM RDB$PROCEDURES")
{
    auto p = [&](const char* name, int version, const char* comment, const std::string& header,
                 const std::string& block, bool selectable = false) {
        m_own.push_back(std::make_unique<CCatalogueProcedure>(version, name, comment, header, block, selectable));
    };
    p("SP_GET_LOC_VOLUME_ID", 2, "Insert or lookup VolumeID from T_Volume",
      "(InName VARCHAR(252), InSerial INT, InFileSys VARCHAR(252), InLocation INT, InDrive VARCHAR(252))\n"
      "RETURNS (result INTEGER)",
      "BEGIN\n  result = NULL;\n  IF (InLocation = 4) THEN\n    SELECT FIRST 1 C_VolumeID FROM T_Volume WHERE C_Drive = "
      ":InDrive AND C_Location = :InLocation INTO :result;\n  ELSE\n    SELECT FIRST 1 C_VolumeID FROM T_Volume WHERE "
      "C_VolumeSerial = :InSerial AND C_Location = :InLocation INTO :result;\n  IF (result IS NULL) THEN\n  BEGIN\n" +
          Draw("result", "G_VolumeID", "T_Volume", "C_VolumeID") +
          "    INSERT INTO T_Volume (C_VolumeID, C_VolumeName, C_VolumeSerial, C_Location, C_FilesystemName, C_Drive)\n"
          "      VALUES (:result, :InName, :InSerial, :InLocation, :InFileSys, :InDrive);\n  END\nEND");
    p("SP_GET_DIRID", 1, "Insert or lookup DirID from T_Directory",
      "(INDIR VARCHAR(252), INDIRTYPE INT, INVNAME VARCHAR(252), INSERIAL INT, INFILESYS VARCHAR(252), INLOCATION INT, "
      "INDRIVE VARCHAR(252), INPARENTID INT)\nRETURNS (result INTEGER)",
      "DECLARE VARIABLE vol INTEGER;\nDECLARE VARIABLE flags INTEGER;\nBEGIN\n  EXECUTE PROCEDURE "
      "SP_GET_LOC_VOLUME_ID(:INVNAME, :INSERIAL, :INFILESYS, :INLOCATION, :INDRIVE) RETURNING_VALUES :vol;\n  result "
      "= NULL;\n  SELECT FIRST 1 C_DirectoryID FROM T_Directory WHERE C_Directory = :INDIR AND C_RefVolumeID = :vol "
      "INTO :result;\n  IF (result IS NULL) THEN\n  BEGIN\n" +
          Draw("result", "G_DirectoryID", "T_Directory", "C_DirectoryID") +
          "    flags = 0;\n    IF (INPARENTID IS NOT NULL) THEN\n    BEGIN\n      SELECT bin_and(C_DirectoryFlags, 15) "
          "FROM T_Directory WHERE C_DirectoryID = :INPARENTID INTO :flags;\n      IF (INLOCATION = 2 OR INLOCATION = 3) "
          "THEN flags = bin_or(flags, 1);\n    END\n    INSERT INTO T_Directory (C_Directory, C_RefVolumeID, "
          "C_DirectoryType, C_DirectoryID, C_DirectoryFlags, C_RefParentDirID)\n      VALUES (:INDIR, :vol, "
          ":INDIRTYPE, :result, :flags, :INPARENTID);\n  END\nEND");
    p("SP_GET_FILENAMEID", 1, "Insert or lookup FilenameID from T_Filename", "(A VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Filename", "C_FilenameID", "C_Filename", "G_FilenameID", "A", "result", false, false));
    p("SP_GET_FILENAMEID2", 1, "Insert or lookup FilenameID from T_Filename",
      "(A VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Filename", "C_FilenameID", "C_Filename", "G_FilenameID", "A", "result", false, true), true);
    p("SP_GET_ARTISTID", 1, "Insert or lookup ArtistID from T_Artist", "(A VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Artist", "C_ArtistID", "C_Artist", "G_ArtistID", "A", "result", true, true), true);
    p("SP_GET_ALBUMID", 1, "Insert or lookup AlbumID from T_Album", "(A VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Album", "C_AlbumID", "C_Album", "G_AlbumID", "A", "result", true, true), true);
    p("SP_GET_GENREID", 1, "Insert or lookup GenreID from T_Genre", "(A VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Genre", "C_GenreID", "C_Genre", "G_GenreID", "A", "result", true, true), true);
    p("SP_EXTRACT_EXTENSION", 1, "extract a extension like splipath does",
      "(FILENAME VARCHAR(252))\nRETURNS (FILEEXT VARCHAR(32))",
      "DECLARE VARIABLE len INTEGER;\nDECLARE VARIABLE pos INTEGER;\nBEGIN\n  FILEEXT = '';\n  len = "
      "strlen(FILENAME);\n  pos = len - 1;\n  WHILE (pos > 0 AND substr(FILENAME, pos, pos) <> '.') DO\n    pos = pos - "
      "1;\n  IF (pos > 0 AND len - pos <= 32) THEN\n    FILEEXT = substr(FILENAME, pos + 1, len);\nEND");
    p("SP_GET_EXTENSIONID", 1, "Insert or lookup ExtensionID from T_Extension",
      "(INEXTENSION VARCHAR(252))\nRETURNS (result INTEGER)",
      LookupOrInsert("T_Extension", "C_ExtensionID", "C_Extension", "G_ExtensionID", "INEXTENSION", "result", false,
                     false));
    p("SP_GET_EXTENSIONID2", 1, "Insert or lookup ExtensionID from T_Extension",
      "(INFNAMEID INTEGER)\nRETURNS (result INTEGER)",
      "DECLARE VARIABLE fname VARCHAR(252);\nDECLARE VARIABLE ext VARCHAR(32);\nBEGIN\n  SELECT C_Filename FROM "
      "T_Filename WHERE C_FilenameID = :INFNAMEID INTO :fname;\n  EXECUTE PROCEDURE SP_EXTRACT_EXTENSION(:fname) "
      "RETURNING_VALUES :ext;\n  EXECUTE PROCEDURE SP_GET_EXTENSIONID(:ext) RETURNING_VALUES :result;\nEND");
    p("SP_COPY_VISUAL", 1, "reaction on entry copy", "(InSrcFileID INT, INDSTFILEID INT)",
      "BEGIN\n  DELETE FROM T_VisualInfo WHERE C_RefFileID = :INDSTFILEID;\n  INSERT INTO T_VisualInfo (C_RefFileID, "
      "C_HRes, C_VRes, C_AspectRatio)\n    SELECT :INDSTFILEID, C_HRes, C_VRes, C_AspectRatio FROM T_VisualInfo WHERE "
      "C_RefFileID = :InSrcFileID;\nEND");
    p("SP_COPY_STREAM", 2, "reaction on entry copy", "(InSrcFileID INT, INDSTFILEID INT)",
      "BEGIN\n  DELETE FROM T_StreamInfo WHERE C_RefFileID = :INDSTFILEID;\n  INSERT INTO T_StreamInfo (C_RefFileID, "
      "C_Streamlen, C_Bitrate, C_BitrateType, C_StreamStart, C_StreamEnd, C_Tempo, C_InMarker, C_OutMarker, "
      "C_AutoLoudness)\n    SELECT :INDSTFILEID, C_Streamlen, C_Bitrate, C_BitrateType, C_StreamStart, C_StreamEnd, "
      "C_Tempo, C_InMarker, C_OutMarker, C_AutoLoudness FROM T_StreamInfo WHERE C_RefFileID = :InSrcFileID;\nEND");
    p("SP_COPY_ENTRY", 10, "reaction on entry copy",
      "(InSrcFileID INT, InDstDirID INT, InDstFNameID INT)\nRETURNS (OutDstFileID INTEGER)",
      R"(DECLARE VARIABLE ext SMALLINT;
DECLARE VARIABLE lwt BIGINT;
DECLARE VARIABLE fsize BIGINT;
DECLARE VARIABLE fac INTEGER;
DECLARE VARIABLE fflags INTEGER;
DECLARE VARIABLE title VARCHAR(250);
DECLARE VARIABLE genre INTEGER;
DECLARE VARIABLE artist INTEGER;
DECLARE VARIABLE album INTEGER;
DECLARE VARIABLE cmt VARCHAR(1024);
DECLARE VARIABLE usort SMALLINT;
DECLARE VARIABLE usr SMALLINT;
DECLARE VARIABLE mct BIGINT;
DECLARE VARIABLE track SMALLINT;
DECLARE VARIABLE rating SMALLINT;
DECLARE VARIABLE mds SMALLINT;
DECLARE VARIABLE instr INTEGER;
DECLARE VARIABLE style INTEGER;
DECLARE VARIABLE found INTEGER;
DECLARE VARIABLE cat INTEGER;
DECLARE VARIABLE descid INTEGER;
DECLARE VARIABLE srcdir VARCHAR(252);
DECLARE VARIABLE srcname VARCHAR(252);
DECLARE VARIABLE hfile INTEGER;
DECLARE VARIABLE hdir INTEGER;
DECLARE VARIABLE hname INTEGER;
DECLARE VARIABLE newdir INTEGER;
DECLARE VARIABLE newfile INTEGER;
BEGIN
  OutDstFileID = NULL;
  found = 0;
  FOR SELECT C_RefExtensionID, C_LastWriteTime, C_Filesize, C_FACFlags, C_FileFlags, C_Title, C_RefGenreID,
      C_RefArtistID, C_RefAlbumID, C_Comment, C_UserSort, C_RefUserID, C_MediaCreationTm, C_TrackNr, C_UserRating,
      C_MetaDataSource, C_RefSPInstrID, C_RefSPStyleID
      FROM T_Files WHERE C_FileID = :InSrcFileID
      INTO :ext, :lwt, :fsize, :fac, :fflags, :title, :genre, :artist, :album, :cmt, :usort, :usr, :mct, :track,
           :rating, :mds, :instr, :style DO
    found = 1;
  IF (found = 0) THEN
    EXIT;
  fac = bin_and(fac, -16777217);
  FOR SELECT C_FileID FROM T_Files WHERE C_RefFilenameID = :InDstFNameID AND C_RefDirectoryID = :InDstDirID
      INTO :OutDstFileID DO
    DELETE FROM T_Files WHERE C_FileID = :OutDstFileID;
  IF (OutDstFileID IS NULL) THEN
  BEGIN
)" + Draw("OutDstFileID", "G_PrimFileID", "T_Files", "C_FileID") +
          R"(  END
  fflags = bin_and(fflags, -2);
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_RefExtensionID, C_LastWriteTime, C_Filesize,
      C_FACFlags, C_FileFlags, C_Title, C_RefGenreID, C_RefArtistID, C_RefAlbumID, C_Comment, C_UserSort, C_RefUserID,
      C_MediaCreationTm, C_TrackNr, C_UserRating, C_MetaDataSource, C_RefSPInstrID, C_RefSPStyleID)
    VALUES (:OutDstFileID, :InDstFNameID, :InDstDirID, :ext, :lwt, :fsize, :fac, :fflags, :title, :genre, :artist,
      :album, :cmt, :usort, :usr, :mct, :track, :rating, :mds, :instr, :style);
  FOR SELECT C_RefCategoryID, C_RefCatAssignDescID FROM T_CatAssign WHERE C_RefFileID = :InSrcFileID
      INTO :cat, :descid DO
    INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID, C_RefCatAssignDescID) VALUES (:cat, :OutDstFileID, :descid);
  EXECUTE PROCEDURE SP_COPY_VISUAL(:InSrcFileID, :OutDstFileID);
  EXECUTE PROCEDURE SP_COPY_STREAM(:InSrcFileID, :OutDstFileID);
  SELECT D.C_Directory, N.C_Filename FROM T_Files F
      JOIN T_Directory D ON D.C_DirectoryID = F.C_RefDirectoryID
      JOIN T_Filename N ON N.C_FilenameID = F.C_RefFilenameID
      WHERE F.C_FileID = :InSrcFileID INTO :srcdir, :srcname;
  FOR SELECT H.C_RefFileID, F.C_RefDirectoryID, F.C_RefFilenameID FROM T_HardReference H
      JOIN T_Files F ON F.C_FileID = H.C_RefFileID
      WHERE H.C_RefedFileID = :InSrcFileID INTO :hfile, :hdir, :hname DO
  BEGIN
    EXECUTE PROCEDURE SP_COPY_SUBDIR(:hdir, :srcdir, :srcname, :InDstDirID, :InDstFNameID) RETURNING_VALUES :newdir;
    EXECUTE PROCEDURE SP_COPY_ENTRY(:hfile, :newdir, :hname) RETURNING_VALUES :newfile;
    INSERT INTO T_HardReference (C_RefFileID, C_RefedFileID) VALUES (:newfile, :OutDstFileID);
  END
END)");
    p("SP_COPY_DIRECTORY", 2, "reaction on directory copy",
      "(InSrcDir VARCHAR(252), InSrcSerial INT, InSrcLocation INT, InDstDirID INT)",
      R"(DECLARE VARIABLE f INTEGER;
DECLARE VARIABLE n INTEGER;
DECLARE VARIABLE o INTEGER;
BEGIN
  FOR SELECT F.C_FileID, F.C_RefFilenameID FROM T_Files F
      JOIN T_Directory D ON D.C_DirectoryID = F.C_RefDirectoryID
      JOIN T_Volume V ON V.C_VolumeID = D.C_RefVolumeID
      WHERE D.C_Directory = :InSrcDir AND V.C_VolumeSerial = :InSrcSerial AND V.C_Location = :InSrcLocation
      INTO :f, :n DO
    EXECUTE PROCEDURE SP_COPY_ENTRY(:f, :InDstDirID, :n) RETURNING_VALUES :o;
END)");
    p("SP_COPY_DIRECTORY2", 1, "reaction on directory copy", "(InSrcDirID INT, InDstDirID INT)",
      R"(DECLARE VARIABLE f INTEGER;
DECLARE VARIABLE n INTEGER;
DECLARE VARIABLE o INTEGER;
BEGIN
  FOR SELECT C_FileID, C_RefFilenameID FROM T_Files WHERE C_RefDirectoryID = :InSrcDirID INTO :f, :n DO
    EXECUTE PROCEDURE SP_COPY_ENTRY(:f, :InDstDirID, :n) RETURNING_VALUES :o;
END)");
    p("SP_GET_CAT_MEMBERS", 1, "gets all assigned files recursively", "(INCATID INT)\nRETURNS (C_CatAFileID INTEGER)",
      R"(DECLARE VARIABLE child INTEGER;
BEGIN
  FOR SELECT C_RefFileID FROM T_CatAssign WHERE C_RefCategoryID = :INCATID INTO :C_CatAFileID DO
    SUSPEND;
  FOR SELECT C_CategoryID FROM T_Category WHERE C_ParentID = :INCATID INTO :child DO
    FOR SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS(:child) INTO :C_CatAFileID DO
      SUSPEND;
END)",
      true);
    p("SP_GET_CAT_AND_CHILDREN", 1, "gets all categoryIDs recursively",
      "(INCATID INT)\nRETURNS (C_CatARefID INTEGER)",
      R"(BEGIN
  C_CatARefID = INCATID;
  SUSPEND;
  FOR SELECT C_CategoryID FROM T_Category WHERE C_ParentID = :INCATID INTO :C_CatARefID DO
    SUSPEND;
END)",
      true);
    // A source file that is not in the catalogue gets a row of its own, and
    // the backup record links to that row's id.
    p("SP_SET_BACKUP_OF", 2, "Mark a file as backup of another",
      "(INFILEID INT, INFNAME VARCHAR(252), INDIRID INT, INLWTIME BIGINT, INBACKUPTIME BIGINT)\nRETURNS (ORIGINALID "
      "INTEGER)",
      R"(DECLARE VARIABLE fnameid INTEGER;
DECLARE VARIABLE bdir INTEGER;
DECLARE VARIABLE bname INTEGER;
DECLARE VARIABLE dflags INTEGER;
BEGIN
  ORIGINALID = NULL;
  EXECUTE PROCEDURE SP_GET_FILENAMEID(:INFNAME) RETURNING_VALUES :fnameid;
  SELECT C_RefDirectoryID, C_RefFilenameID FROM T_Files WHERE C_FileID = :INFILEID INTO :bdir, :bname;
  DELETE FROM T_BackupInfo WHERE C_BackupFile IS NULL AND C_RefFileID = :INFILEID;
  SELECT FIRST 1 C_FileID FROM T_Files WHERE C_RefFilenameID = :fnameid AND C_RefDirectoryID = :INDIRID
    INTO :ORIGINALID;
  IF (ORIGINALID IS NOT NULL) THEN
    EXECUTE PROCEDURE SP_COPY_ENTRY(:ORIGINALID, :bdir, :bname) RETURNING_VALUES :INFILEID;
  ELSE
  BEGIN
)" + Draw("ORIGINALID", "G_PrimFileID", "T_Files", "C_FileID") +
          R"(    SELECT C_DirectoryFlags FROM T_Directory WHERE C_DirectoryID = :INDIRID INTO :dflags;
    INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_FACFlags, C_FileFlags)
      VALUES (:ORIGINALID, :fnameid, :INDIRID, :INLWTIME, 0, bin_and(15, :dflags));
  END
  UPDATE T_BackupInfo SET C_RefFileID = :INFILEID WHERE C_RefFileID = :ORIGINALID;
  INSERT INTO T_BackupInfo (C_RefFileID, C_BackupTime, C_FilenameID, C_DirectoryID, C_BackupFile)
    VALUES (:ORIGINALID, :INBACKUPTIME, :fnameid, :INDIRID, :INFILEID);
END)");
    p("SP_POST_FILE_CHANGED", 1, "Post an file changed event after Trigger enable", "",
      "BEGIN post_event 'EVT_NAKED_NEW_FILE'; END");
    p("SP_LINK_HARD", 1, "check or create hard link",
      "(INBASEDIR VARCHAR(252), INBASEFILENAME VARCHAR(252), INLINKEDFILEID INTEGER)",
      R"(DECLARE VARIABLE vol INTEGER;
DECLARE VARIABLE base INTEGER;
BEGIN
  SELECT D.C_RefVolumeID FROM T_Files F JOIN T_Directory D ON D.C_DirectoryID = F.C_RefDirectoryID
    WHERE F.C_FileID = :INLINKEDFILEID INTO :vol;
  FOR SELECT F.C_FileID FROM T_Files F
      JOIN T_Directory D ON D.C_DirectoryID = F.C_RefDirectoryID
      JOIN T_Filename N ON N.C_FilenameID = F.C_RefFilenameID
      WHERE D.C_Directory = :INBASEDIR AND D.C_RefVolumeID = :vol AND N.C_Filename = :INBASEFILENAME
      INTO :base DO
  BEGIN
    IF (NOT EXISTS (SELECT 1 FROM T_HardReference WHERE C_RefFileID = :INLINKEDFILEID AND C_RefedFileID = :base)) THEN
      INSERT INTO T_HardReference (C_RefFileID, C_RefedFileID) VALUES (:INLINKEDFILEID, :base);
    EXIT;
  END
  EXCEPTION E_NO_HARD_LINK_BASE;
END)");
    p("SP_MOVE_SUBDIR", 1, "move subdirectory",
      "(InSubDirID INT, InSrcDirID INT, InSrcFNameID INT, InDstDirID INT, InDstFNameID INT)",
      R"(DECLARE VARIABLE src VARCHAR(504);
DECLARE VARIABLE dst VARCHAR(504);
DECLARE VARIABLE old VARCHAR(252);
DECLARE VARIABLE newpath VARCHAR(756);
DECLARE VARIABLE vol INTEGER;
DECLARE VARIABLE existing INTEGER;
BEGIN
  SELECT D.C_Directory || N.C_Filename FROM T_Directory D, T_Filename N
    WHERE D.C_DirectoryID = :InSrcDirID AND N.C_FilenameID = :InSrcFNameID INTO :src;
  SELECT D.C_Directory || N.C_Filename, D.C_RefVolumeID FROM T_Directory D, T_Filename N
    WHERE D.C_DirectoryID = :InDstDirID AND N.C_FilenameID = :InDstFNameID INTO :dst, :vol;
  SELECT C_Directory FROM T_Directory WHERE C_DirectoryID = :InSubDirID INTO :old;
  newpath = dst || SUBSTRING(old FROM CHAR_LENGTH(src) + 1);
  FOR SELECT C_DirectoryID FROM T_Directory
      WHERE C_Directory = :newpath AND C_RefVolumeID = :vol AND C_DirectoryID <> :InSubDirID INTO :existing DO
  BEGIN
    DELETE FROM T_Files WHERE C_RefDirectoryID = :existing;
    DELETE FROM T_Directory WHERE C_DirectoryID = :existing;
  END
  UPDATE T_Directory SET C_Directory = :newpath, C_RefVolumeID = :vol WHERE C_DirectoryID = :InSubDirID;
END)");
    p("SP_COPY_SUBDIR", 2, "move subdirectory",
      "(InSubDirID INT, InSrcDir VARCHAR(252), InSrcFName VARCHAR(252), InDstDirID INT, InDstFNameID INT)\nRETURNS "
      "(OutDstDirID INTEGER)",
      R"(DECLARE VARIABLE src VARCHAR(504);
DECLARE VARIABLE dst VARCHAR(504);
DECLARE VARIABLE old VARCHAR(252);
DECLARE VARIABLE newpath VARCHAR(756);
DECLARE VARIABLE vol INTEGER;
DECLARE VARIABLE dtype INTEGER;
DECLARE VARIABLE dflags INTEGER;
DECLARE VARIABLE dct BIGINT;
BEGIN
  src = InSrcDir || InSrcFName;
  SELECT D.C_Directory || N.C_Filename, D.C_RefVolumeID FROM T_Directory D, T_Filename N
    WHERE D.C_DirectoryID = :InDstDirID AND N.C_FilenameID = :InDstFNameID INTO :dst, :vol;
  SELECT C_Directory, C_DirectoryType, C_DirectoryFlags, C_FolderCreationTm FROM T_Directory
    WHERE C_DirectoryID = :InSubDirID INTO :old, :dtype, :dflags, :dct;
  newpath = dst || SUBSTRING(old FROM CHAR_LENGTH(src) + 1);
  OutDstDirID = NULL;
  SELECT FIRST 1 C_DirectoryID FROM T_Directory WHERE C_Directory = :newpath AND C_RefVolumeID = :vol
    INTO :OutDstDirID;
  IF (OutDstDirID IS NULL) THEN
  BEGIN
)" + Draw("OutDstDirID", "G_DirectoryID", "T_Directory", "C_DirectoryID") +
          R"(    INSERT INTO T_Directory (C_DirectoryID, C_Directory, C_RefVolumeID, C_DirectoryType, C_DirectoryFlags,
        C_FolderCreationTm, C_RefParentDirID)
      VALUES (:OutDstDirID, :newpath, :vol, :dtype, :dflags, :dct, :InDstDirID);
  END
END)");
    // Duplicate volumes are merged by directory id (files already present in
    // the kept directory go), and a location outside 1 to 4 is refused
    // rather than given another volume's value.
    p("SP_FILL_UNIQUE_VOLUME_COLUMN", 4, "fill C_UNIQUEVOLUME on introduction", "",
      std::string(R"(DECLARE VARIABLE v INTEGER;
DECLARE VARIABLE loc INTEGER;
DECLARE VARIABLE serial INTEGER;
DECLARE VARIABLE drive VARCHAR(250);
DECLARE VARIABLE d INTEGER;
DECLARE VARIABLE vd INTEGER;
DECLARE VARIABLE vdir VARCHAR(252);
DECLARE VARIABLE dd INTEGER;
DECLARE VARIABLE uv VARCHAR(250);
BEGIN
  FOR SELECT C_VolumeID, C_Location, C_VolumeSerial, C_Drive FROM T_Volume WHERE C_UniqueVolume IS NULL
      ORDER BY C_VolumeID
      INTO :v, :loc, :serial, :drive DO
  -- Each duplicate goes into the volume of the lowest id; one merged
  -- earlier in this run is gone.
  IF (EXISTS (SELECT 1 FROM T_Volume WHERE C_VolumeID = :v)) THEN
  BEGIN
    FOR SELECT C_VolumeID FROM T_Volume WHERE C_VolumeID > :v AND C_Location = :loc AND C_VolumeSerial = :serial
        INTO :d DO
    BEGIN
      FOR SELECT C_DirectoryID, C_Directory FROM T_Directory WHERE C_RefVolumeID = :v INTO :vd, :vdir DO
        FOR SELECT C_DirectoryID FROM T_Directory WHERE C_RefVolumeID = :d AND C_Directory = :vdir INTO :dd DO
        BEGIN
          DELETE FROM T_Files F WHERE F.C_RefDirectoryID = :dd AND EXISTS (SELECT 1 FROM T_Files G
            WHERE G.C_RefDirectoryID = :vd AND G.C_RefFilenameID = F.C_RefFilenameID);
          UPDATE T_Files SET C_RefDirectoryID = :vd WHERE C_RefDirectoryID = :dd;
          DELETE FROM T_Directory WHERE C_DirectoryID = :dd;
        END
      UPDATE T_Directory SET C_RefVolumeID = :v WHERE C_RefVolumeID = :d;
      DELETE FROM T_Volume WHERE C_VolumeID = :d;
    END
)") + kUniqueVolumeValue +
          R"(    UPDATE T_Volume SET C_UniqueVolume = :uv WHERE C_VolumeID = :v;
  END
END)");
    p("SP_DELETE_ALL_ENTRIES", 2, "removes ALL entries from DB", "",
      R"(BEGIN
  DELETE FROM T_CatAssign;
  DELETE FROM T_Category;
  DELETE FROM T_VisualInfo;
  DELETE FROM T_StreamInfo;
  DELETE FROM T_BackupInfo;
  DELETE FROM T_SoftReference;
  DELETE FROM T_HardReference;
  DELETE FROM T_Files;
  DELETE FROM T_Files;
  DELETE FROM T_Filename;
  DELETE FROM T_Directory;
  DELETE FROM T_Volume;
  DELETE FROM T_Extension;
  DELETE FROM T_Album;
  DELETE FROM T_Genre;
  DELETE FROM T_Artist;
  DELETE FROM T_User;
  DELETE FROM T_SPStyle;
  DELETE FROM T_SPStyleGroup;
  DELETE FROM T_SPInstr;
  DELETE FROM T_SPInstrGroup;
END)");
    p("SP_GET_SPINSTRID", 1, "Insert or lookup SPInstrID from T_SPInstr",
      "(InInstr VARCHAR(128), InInstrGroup VARCHAR(128))\nRETURNS (LocInstrID INTEGER)",
      WithGroup("Instr", "InInstr", "InInstrGroup", "LocInstrID"), true);
    p("SP_GET_SPSTYLEID", 1, "Insert or lookup SPStyleID from T_SPStyle",
      "(InStyle VARCHAR(128), InStyleGroup VARCHAR(128))\nRETURNS (LocStyleID INTEGER)",
      WithGroup("Style", "InStyle", "InStyleGroup", "LocStyleID"), true);
    p("SP_INS_FACE_DESC", 1, "Insert face description to T_CatAssignDesc",
      "(InX1 FLOAT, InY1 FLOAT, InX2 FLOAT, InY2 FLOAT, InAngle FLOAT)\nRETURNS (result INTEGER)", FaceDesc(false),
      true);
    p("SP_INS_FACE_DESC2", 1, "Insert face description to T_CatAssignDesc",
      "(InX1 FLOAT, InY1 FLOAT, InX2 FLOAT, InY2 FLOAT, InAngle FLOAT, InFlags INT)\nRETURNS (result INTEGER)",
      FaceDesc(true), true);
    p("SP_RECURSIVE_ASSIGN_TO_USER", 1, "recusivly assigns or removes assignment dirs and files",
      "(In_DirectoryID INTEGER, In_UserID INTEGER)",
      R"(DECLARE VARIABLE child INTEGER;
BEGIN
  UPDATE T_Files SET C_RefUserID = :In_UserID WHERE C_RefDirectoryID = :In_DirectoryID;
  FOR SELECT C_DirectoryID FROM T_Directory WHERE C_RefParentDirID = :In_DirectoryID INTO :child DO
  BEGIN
    UPDATE T_Directory SET C_RefDirUserID = :In_UserID WHERE C_DirectoryID = :child;
    EXECUTE PROCEDURE SP_RECURSIVE_ASSIGN_TO_USER(:child, :In_UserID);
  END
END)");
    for (auto& member : m_own)
        Add(member.get());
}

void CStoredProcedures::CreateAll(FBL::IStatement* statement)
{
    for (CNamedObject* member : m_members)
        static_cast<CCatalogueProcedure*>(member)->CreateStub(statement);
    CNamedObjects::CreateAll(statement);
}

}  // namespace drusk::qzdba15
