#pragma once
// The old database's content for the session tests, as the old programs
// wrote it: isql-fb scripts (WIN1252 bytes) that go through the schema's own
// procedures and triggers.
#include <string>

namespace legacytest {

// Volumes, directories (one with NULL flags), a user, three files (one with
// every column set and non-ASCII texts, one with the optional columns NULL,
// one a backup of the first), categories whose child has the smaller id, an
// icon, a region of interest and an extension with media flags.
inline std::string SeedScript()
{
    return R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE dA INT; DECLARE dB INT; DECLARE dC INT; DECLARE u INT; DECLARE f INT; DECLARE e INT;
DECLARE ar INT; DECLARE al INT; DECLARE g INT; DECLARE i INT; DECLARE s INT; DECLARE r INT;
DECLARE c1 INT; DECLARE c2 INT; DECLARE o INT;
BEGIN
  INSERT INTO T_User (C_User) VALUES ('Andr)" "\xE9" R"(') RETURNING C_UserID INTO :u;
  EXECUTE PROCEDURE SP_GET_DIRID(')" "\\Music\\Caf\xC9\\" R"(', 0, 'DATA', 1234, 'NTFS', 1, 'C:', NULL) RETURNING_VALUES :dA;
  UPDATE T_Directory SET C_FolderCreationTm = 132000000000000000, C_DirectoryFlags = 65536 WHERE C_DirectoryID = :dA;
  EXECUTE PROCEDURE SP_GET_DIRID('\Net\', 0, 'share', 0, 'NTFS', 4, '\\srv\share\', NULL) RETURNING_VALUES :dB;
  UPDATE T_Directory SET C_DirectoryFlags = NULL, C_RefDirUserID = :u WHERE C_DirectoryID = :dB;
  EXECUTE PROCEDURE SP_GET_DIRID('\Stick\', 2, 'STICK', 777, 'FAT32', 2, 'E:', NULL) RETURNING_VALUES :dC;

  EXECUTE PROCEDURE SP_GET_EXTENSIONID('mp3') RETURNING_VALUES :e;
  UPDATE T_Extension SET C_ExtensionFlags = 1, C_MediatypeFlags = 4 WHERE C_ExtensionID = :e;
  EXECUTE PROCEDURE SP_GET_FILENAMEID('Chanson )" "\xE9t\xE9" R"(.mp3') RETURNING_VALUES :f;
  SELECT result FROM SP_GET_ARTISTID('Bj)" "\xF6" R"(rk') INTO :ar;
  SELECT result FROM SP_GET_ALBUMID('Album )" "\xE4" R"(') INTO :al;
  SELECT result FROM SP_GET_GENREID('Genre )" "\xDF" R"(') INTO :g;
  SELECT LocInstrID FROM SP_GET_SPINSTRID('Piano )" "\xE9" R"(', 'Keys') INTO :i;
  SELECT LocStyleID FROM SP_GET_SPSTYLEID('Jazz', 'Swing') INTO :s;
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_CreationTime,
      C_UsageCounter, C_Filesize, C_RefExtensionID, C_FACFlags, C_FileFlags, C_Title, C_RefGenreID,
      C_RefArtistID, C_RefAlbumID, C_Comment, C_MediaCreationTm, C_TrackNr, C_UserSort, C_RefUserID,
      C_UserRating, C_MetaDataSource, C_RefSPInstrID, C_RefSPStyleID, C_LocAudioID)
    VALUES (101, :f, :dA, 132223334445556667, 131111111111111111, 7, 123456789012, :e, 16777221, 18,
      'Titre )" "\x80 \xC9" R"(', :g, :ar, :al, 'It''s "fine"', 200712312359590000, 12, 3, :u, 511, 2, :i, :s,
      9000000000001);
  INSERT INTO T_StreamInfo (C_RefFileID, C_Streamlen, C_Bitrate, C_BitrateType, C_StreamStart, C_StreamEnd,
      C_Tempo, C_InMarker, C_OutMarker, C_AutoLoudness, C_LocAudioID2, C_AudioID2ScanLen, C_AudioID2Version)
    VALUES (101, 240000, 320.5, 2, 100, 239000, 120.25, 1000, 230000, -6.5, 77777777777, 30, 5);
  INSERT INTO T_VisualInfo (C_RefFileID, C_HRes, C_VRes, C_AspectRatio, C_JpxLastWrite)
    VALUES (101, 1920, 1080, 1.75, 132000000000000001);

  EXECUTE PROCEDURE SP_GET_FILENAMEID('bare.mp3') RETURNING_VALUES :f;
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (102, :f, :dC, 5, :e, 0);

  EXECUTE PROCEDURE SP_GET_FILENAMEID('Chanson )" "\xE9t\xE9" R"(.mp3.bak') RETURNING_VALUES :f;
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (103, :f, :dA, 6, :e, 1);
  EXECUTE PROCEDURE SP_SET_BACKUP_OF(103, 'Chanson )" "\xE9t\xE9" R"(.mp3', :dA, 132223334445556667, 132300000000000000)
    RETURNING_VALUES :o;

  INSERT INTO T_Category (C_Category, C_ParentID, C_CategoryFlags) VALUES ('Strand', NULL, 2)
    RETURNING C_CategoryID INTO :c1;
  INSERT INTO T_Category (C_Category, C_ParentID, C_CategoryFlags, C_CategoryIcon)
    VALUES ('Urlaub )" "\xC4" R"(', NULL, 0, x'00FF10420D0A1A')
    RETURNING C_CategoryID INTO :c2;
  UPDATE T_Category SET C_ParentID = :c2 WHERE C_CategoryID = :c1;
  SELECT result FROM SP_INS_FACE_DESC2(0.125, 0.25, 0.5, 0.75, 30.0, 3) INTO :r;
  INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID, C_RefCatAssignDescID) VALUES (:c1, 101, :r);
END^
SET TERM ; ^
COMMIT;
)";
}

// `count` more files in one folder of their own, ids from 1000 on.
inline std::string BulkSeedScript(int count)
{
    return R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE d INT; DECLARE e INT; DECLARE f INT; DECLARE n INT = 0;
BEGIN
  EXECUTE PROCEDURE SP_GET_DIRID('\Bulk\', 0, 'BULK', 4321, 'NTFS', 1, 'D:', NULL) RETURNING_VALUES :d;
  EXECUTE PROCEDURE SP_GET_EXTENSIONID('ogg') RETURNING_VALUES :e;
  WHILE (n < )" +
           std::to_string(count) + R"() DO
  BEGIN
    EXECUTE PROCEDURE SP_GET_FILENAMEID('track' || n || '.ogg') RETURNING_VALUES :f;
    INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_Filesize, C_Title,
        C_RefExtensionID, C_FileFlags)
      VALUES (1000 + :n, :f, :d, 130000000000000000 + :n, :n * 1000, 'Title ' || :n, :e, 0);
    n = n + 1;
  END
END^
SET TERM ; ^
COMMIT;
)";
}

}  // namespace legacytest
