// The writer's setters and the statement texts it builds from them; no
// database is reached.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/query/WriteStatement.h"

namespace {

using qzdba::CWrite;

std::string Utf8(const CWideString& text)
{
    return text.ToUtf8();
}

// A writer without a connection: enough for setters and statement texts.
struct Writer
{
    Writer() : w(new CWrite(nullptr)) { w->AddRef(); }
    ~Writer() { w->Release(); }
    CWrite* operator->() const { return w; }
    CWrite* w;
};

int32_t MarkerFailure(const std::function<void(CWrite&)>& set)
{
    Writer w;
    set(*w.w);
    try
    {
        w->ValidateStreamValues();
    }
    catch (const qzdba::CFBLExtensionException& e)
    {
        return e.GetStatus();
    }
    return 0;
}

std::string MarkerMessage(const std::function<void(CWrite&)>& set)
{
    Writer w;
    set(*w.w);
    try
    {
        w->ValidateStreamValues();
    }
    catch (const qzdba::CFBLExtensionException& e)
    {
        return CWideString(e.ErrorMessage()).ToUtf8();
    }
    return "";
}

TEST(WriteBuilder, TextsAreCutAtTheirLimitsWithoutSplittingACharacter)
{
    struct Case
    {
        const char* what;
        std::u16string text;
        int expectedLength;
    };
    const std::u16string ascii251(251, u'a');
    // 249 letters, then a pair that straddles the limit of 250.
    const std::u16string pairAtLimit = std::u16string(249, u'b') + u"\U0001F3B5" + u"x";
    const Case cases[] = {
        {"251 letters", ascii251, 250},
        {"250 letters", std::u16string(250, u'c'), 250},
        {"pair across the limit", pairAtLimit, 249},
    };
    for (const Case& c : cases)
    {
        Writer w;
        ASSERT_EQ(w->SetTitle(c.text.c_str()), 0) << c.what;
        EXPECT_EQ(w->Title().m_value.GetLength(), c.expectedLength) << c.what;
        const char16_t last = w->Title().m_value.GetAt(w->Title().m_value.GetLength() - 1);
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << c.what;
    }

    Writer w;
    EXPECT_EQ(w->SetComment(std::u16string(1024, u'k').c_str()), 0);
    EXPECT_EQ(w->Comment().m_value.GetLength(), 1023);
    EXPECT_EQ(w->SetComment(std::u16string(1023, u'k').c_str()), 0);
    EXPECT_EQ(w->Comment().m_value.GetLength(), 1023);
    EXPECT_EQ(w->FacSetMask(), qzdba::facComment);
    // A null comment takes its FAC bit back.
    EXPECT_EQ(w->SetComment(nullptr), qzdba::QZDB_E_FAIL);
    EXPECT_TRUE(w->Comment().IsNull());
    EXPECT_EQ(w->FacSetMask(), 0);
}

TEST(WriteBuilder, SettersRefuseWhatCannotBeStored)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    platform::SYSTEMTIME month13{2020, 13, 1, 1, 0, 0, 0, 0};
    platform::SYSTEMTIME weekday7{2020, 1, 7, 1, 0, 0, 0, 0};
    platform::SYSTEMTIME feb31{2020, 2, 3, 31, 23, 59, 59, 999};
    struct Case
    {
        const char* what;
        std::function<int32_t(CWrite&)> call;
        int32_t status;
        std::function<bool(CWrite&)> unchanged;
    };
    const Case cases[] = {
        {"tempo NaN", [&](CWrite& w) { return w.SetTempo(&nan); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return w.Tempo().IsNull() && !w.StreamPending() && w.FacSetMask() == 0; }},
        {"bitrate infinite", [&](CWrite& w) { return w.SetBitrate(inf); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return !w.StreamPending() && w.FacSetMask() == 0; }},
        {"loudness NaN", [&](CWrite& w) { return w.SetAutoLoudness(nan); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return !w.StreamPending(); }},
        {"aspect ratio -inf", [&](CWrite& w) { return w.SetAspectRatio(-inf); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return !w.VisualPending(); }},
        {"month 13", [&](CWrite& w) { return w.SetMediaCreationTime(&month13); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return w.MediaCreationTime().IsNull() && w.FacSetMask() == 0; }},
        {"day of week 7", [&](CWrite& w) { return w.SetMediaCreationTime(&weekday7); }, qzdba::QZDB_E_INVALIDARG,
         [](CWrite& w) { return w.MediaCreationTime().IsNull(); }},
        {"31 February passes", [&](CWrite& w) { return w.SetMediaCreationTime(&feb31); }, 0,
         [](CWrite& w) { return w.MediaCreationTime().m_value == 202002312359599993LL; }},
        {"null artist", [](CWrite& w) { return w.SetArtist(nullptr); }, qzdba::QZDB_E_FAIL,
         [](CWrite& w) { return w.FacSetMask() == 0; }},
        {"null instrument", [](CWrite& w) { return w.SetSPInstr(nullptr, u"group"); }, qzdba::QZDB_E_FAIL,
         [](CWrite& w) { return w.FacSetMask() == 0; }},
        {"null backed-up path", [](CWrite& w) { return w.SetBackupOf(nullptr, 0, nullptr, nullptr); },
         qzdba::QZDB_E_FAIL, [](CWrite& w) { return w.BackupOfTime() == 0; }},
    };
    for (const Case& c : cases)
    {
        Writer w;
        EXPECT_EQ(c.call(*w.w), c.status) << c.what;
        EXPECT_TRUE(c.unchanged(*w.w)) << c.what;
    }
}

TEST(WriteBuilder, LocationOutsideOneToFourIsRecordedAsZero)
{
    for (int32_t location : {0, 5, -1})
    {
        Writer w;
        EXPECT_EQ(w->SetLocation(location), qzdba::QZDB_E_INVALIDARG) << location;
        ASSERT_FALSE(w->Location().IsNull());
        EXPECT_EQ(w->Location().m_value, 0);
    }
    Writer w;
    EXPECT_EQ(w->SetLocation(4), 0);
    EXPECT_EQ(w->Location().m_value, 4);
}

TEST(WriteBuilder, MasksAccumulateButDirectoryFlagsTakeTheLastCall)
{
    Writer w;
    w->SetFileFlags(0x1);
    w->SetFileFlags(0x4);
    w->SetDirFlags(0x1);
    w->SetDirFlags(0x4);
    w->SetFACFlags(0x100);
    w->SetFACFlags(0x1);
    EXPECT_EQ(w->FileFlagsToSet().m_value, 0x5);
    EXPECT_EQ(w->DirFlagsToSet().m_value, 0x4);
    EXPECT_EQ(w->FacSetMask(), 0x101);
}

TEST(WriteBuilder, MediaTimePacksIntoDecimalDigits)
{
    struct Case
    {
        platform::SYSTEMTIME time;
        int64_t packed;
    };
    const Case cases[] = {
        {{2009, 11, 2, 24, 13, 5, 9, 123}, 200911241305091232LL},
        {{0, 1, 0, 1, 0, 0, 0, 0}, 1010000000000LL},
        {{9999, 12, 6, 31, 23, 59, 59, 999}, 999912312359599996LL},
    };
    for (const Case& c : cases)
    {
        int64_t packed = 0;
        ASSERT_TRUE(qzdba::PackMediaTime(c.time, packed));
        EXPECT_EQ(packed, c.packed);
    }
}

TEST(WriteBuilder, UserNullMeansNoUserAndANameClearsTheId)
{
    Writer w;
    w->SetUserID(7);
    w->SetUser(u"anna");
    EXPECT_TRUE(w->UserID().IsNull());
    EXPECT_EQ(Utf8(w->UserName().m_value), "anna");
    w->SetUser(nullptr);
    EXPECT_TRUE(w->UserName().IsNull());
    EXPECT_EQ(w->UserID().m_value, 0);
    w->SetFileID(3);
    EXPECT_EQ(Utf8(w->BuildFileColumnsSQL()), "UPDATE T_Files SET C_RefUserID=null WHERE C_FileID=3");
}

TEST(WriteBuilder, BackupOfWithTheBackupFlagRecordsTimeZero)
{
    Writer w;
    const int32_t dir = 12;
    const platform::FILETIME t = platform::ToFileTime(130000000000000000ULL);
    EXPECT_EQ(w->SetBackupOf(u"C:\\music\\a.mp3", 1, &t, &dir), 0);
    EXPECT_EQ(w->BackupOfTime(), 0);
    EXPECT_EQ(w->SetBackupOf(u"C:\\music\\a.mp3", 0, &t, &dir), 0);
    EXPECT_EQ(w->BackupOfTime(), 130000000000000000LL);
}

TEST(WriteBuilder, FileColumnsStatementTexts)
{
    struct Case
    {
        const char* what;
        std::function<void(CWrite&)> set;
        bool facReplace;
        const char* sql;
    };
    const Case cases[] = {
        {"a new row with a path only", [](CWrite&) {}, true, "UPDATE T_Files SET C_FACFlags='0' WHERE C_FileID=5"},
        {"title of an unchanged row", [](CWrite& w) { w.SetTitle(u"It's"); }, false,
         "UPDATE T_Files SET C_Title='It''s',C_FACFlags=bin_or(C_FACFlags,1),C_MetaDataSource=0 WHERE C_FileID=5"},
        {"replace drops the cleared bits", [](CWrite& w) {
             w.SetFACFlags(0x7);
             w.ClearFACFlags(0x2);
         },
         true, "UPDATE T_Files SET C_FACFlags='5' WHERE C_FileID=5"},
        {"merge with both masks", [](CWrite& w) {
             w.SetFACFlags(0x1);
             w.ClearFACFlags(0x2);
         },
         false, "UPDATE T_Files SET C_FACFlags=bin_and( bin_or(C_FACFlags,1), -3) WHERE C_FileID=5"},
        {"file flags set and cleared", [](CWrite& w) {
             w.SetFileFlags(0x10);
             w.ClearFileFlags(0x8);
         },
         false, "UPDATE T_Files SET C_FileFlags=bin_and(bin_or(C_FileFlags,16),-9) WHERE C_FileID=5"},
        {"file flags cleared only", [](CWrite& w) { w.ClearFileFlags(0x8); }, false,
         "UPDATE T_Files SET C_FileFlags=bin_and(C_FileFlags,-9) WHERE C_FileID=5"},
        {"rating touched without value, usage, size", [](CWrite& w) {
             w.AddUsageCount(2);
             w.SetUserRating(nullptr);
             w.SetFilesize(1234567890123LL);
         },
         false,
         "UPDATE T_Files SET C_UsageCounter=C_UsageCounter+2,C_UserRating=null,C_Filesize=1234567890123,"
         "C_FACFlags=bin_or(C_FACFlags,32768) WHERE C_FileID=5"},
        {"lookups and groups", [](CWrite& w) {
             w.SetGenre(u"Rock");
             w.SetArtist(u"O'Hara");
             w.SetSPInstr(u"Piano", nullptr);
             w.SetSPStyle(u"Jazz", u"Mod'ern");
         },
         false,
         "UPDATE T_Files SET C_RefGenreID=(SELECT RESULT FROM SP_GET_GENREID('Rock')),"
         "C_RefArtistID=(SELECT RESULT FROM SP_GET_ARTISTID('O''Hara')),"
         "C_RefSPInstrID=(SELECT LocInstrID FROM SP_GET_SPINSTRID('Piano',null)),"
         "C_RefSPStyleID=(SELECT LocStyleID FROM SP_GET_SPSTYLEID('Jazz','Mod''ern')),"
         "C_FACFlags=bin_or(C_FACFlags,12582918),C_MetaDataSource=0 WHERE C_FileID=5"},
        {"media time cleared, source, audio id cleared", [](CWrite& w) {
             w.SetMediaCreationTime(nullptr);
             w.SetSource(101, u"it's");
             w.SetLocAudioID(nullptr);
         },
         false,
         "UPDATE T_Files SET C_MediaCreationTm=null,C_FACFlags=bin_and(C_FACFlags,-16777217),"
         "C_MetaDataSource=0,C_LocAudioID=NULL,C_RefSourceID=(SELECT result FROM SP_GET_SOURCEID(101,'it''s')) "
         "WHERE C_FileID=5"},
        {"track, explicit source, user name", [](CWrite& w) {
             w.SetTrackNr(65535);
             w.SetMetaDataSource(3);
             w.SetUser(u"bo'b");
             w.SetSource(0, nullptr);
         },
         false,
         "UPDATE T_Files SET C_FACFlags=bin_or(C_FACFlags,131072),C_TrackNr=65535,C_MetaDataSource=3,"
         "C_RefUserID=(SELECT result FROM SP_GET_USERID('bo''b')),C_RefSourceID=null WHERE C_FileID=5"},
    };
    for (const Case& c : cases)
    {
        Writer w;
        c.set(*w.w);
        w->SetFileID(5);
        w->SetRowState(false, false, c.facReplace);
        EXPECT_EQ(Utf8(w->BuildFileColumnsSQL()), c.sql) << c.what;
    }
}

TEST(WriteBuilder, StreamAndVisualTextsForNewAndExistingRows)
{
    struct Case
    {
        const char* what;
        std::function<void(CWrite&)> set;
        bool exists;
        const char* stream;
    };
    const float tempo = 123.4567f;
    const int64_t global = 9000000000LL;
    const int64_t loc2 = 77;
    const Case cases[] = {
        {"insert keeps flags and the global id", [&](CWrite& w) {
             w.SetBitrate(1411234.0f);
             w.SetTempo(&tempo);
             w.SetStreamFlags(0x6);
             w.SetGlobalAudioID(&global);
         },
         false,
         "INSERT INTO T_StreamInfo(C_RefFileID,C_Bitrate,C_Tempo,C_StreamFlags,C_GlobalAudioID) VALUES "
         "(9,1411234,123.4567,6,9000000000);"},
        {"insert with nothing to set", [](CWrite& w) { w.SetGlobalAudioID(nullptr); }, false,
         "INSERT INTO T_StreamInfo (C_RefFileID) VALUES (9)"},
        {"update in column order", [&](CWrite& w) {
             w.SetOutMarker(50);
             w.SetStreamlen(100);
             w.SetTempo(nullptr);
             w.ClearStreamFlags(0x1);
             w.SetLocAudioID2(&loc2, 30, 2);
             w.SetGlobalAudioID(nullptr);
         },
         true,
         "UPDATE T_StreamInfo SET C_Streamlen=100,C_Tempo=NULL,C_OutMarker=50,"
         "C_StreamFlags=bin_and(C_StreamFlags,-2),C_LocAudioID2=77,C_AudioID2ScanLen=30,C_AudioID2Version=2,"
         "C_GlobalAudioID=NULL WHERE C_RefFileID=9"},
        {"clearing the second audio id", [](CWrite& w) { w.SetLocAudioID2(nullptr, 0, 0); }, true,
         "UPDATE T_StreamInfo SET C_LocAudioID2=NULL, C_AudioID2ScanLen=NULL, C_AudioID2Version=NULL "
         "WHERE C_RefFileID=9"},
    };
    for (const Case& c : cases)
    {
        Writer w;
        c.set(*w.w);
        w->SetFileID(9);
        w->SetRowState(false, c.exists, false);
        EXPECT_EQ(Utf8(w->BuildStreamSQL()), c.stream) << c.what;
    }

    Writer w;
    w->SetResolution(640, 480);
    w->SetAspectRatio(1.5f);
    w->SetFileID(9);
    w->SetRowState(false, false, false);
    EXPECT_EQ(Utf8(w->BuildVisualSQL()),
              "INSERT INTO T_VisualInfo(C_RefFileID,C_HRes,C_VRes,C_AspectRatio) VALUES (9,640,480,1.5);");
    w->SetRowState(true, false, false);
    EXPECT_EQ(Utf8(w->BuildVisualSQL()),
              "UPDATE T_VisualInfo SET C_HRes=640,C_VRes=480,C_AspectRatio=1.5 WHERE C_RefFileID=9");
}

TEST(WriteBuilder, StreamMarkersOutOfOrderAreRefused)
{
    struct Case
    {
        const char* what;
        std::function<void(CWrite&)> set;
        const char* message;
    };
    const int64_t loc2 = 5;
    const Case cases[] = {
        {"start 10, in 5", [](CWrite& w) {
             w.SetStreamStart(10);
             w.SetInMarker(5);
         },
         "invalid in marker"},
        {"negative start", [](CWrite& w) { w.SetStreamStart(-1); }, "invalid streamstart"},
        {"out marker 0", [](CWrite& w) { w.SetOutMarker(0); }, "out marker is 0"},
        {"out before in", [](CWrite& w) {
             w.SetInMarker(20);
             w.SetOutMarker(10);
         },
         "invalid out marker"},
        {"end beyond length", [](CWrite& w) {
             w.SetStreamEnd(100);
             w.SetStreamlen(50);
         },
         "invalid streamend marker"},
        {"end before out", [](CWrite& w) {
             w.SetOutMarker(40);
             w.SetStreamEnd(30);
         },
         "invalid streamend marker"},
        {"second audio id with scan length and version", [&](CWrite& w) { w.SetLocAudioID2(&loc2, 1, 1); }, ""},
        {"second audio id without a version", [&](CWrite& w) {
             w.SetLocAudioID2(&loc2, 1, 1);
             w.DropAudioId2VersionForTest();
         },
         "LocAudioID2 without scanlen or version ID"},
        {"end equal to length", [](CWrite& w) {
             w.SetStreamStart(0);
             w.SetInMarker(0);
             w.SetOutMarker(50);
             w.SetStreamEnd(50);
             w.SetStreamlen(50);
         },
         ""},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(MarkerMessage(c.set), c.message) << c.what;
        EXPECT_EQ(MarkerFailure(c.set), *c.message ? qzdba::QZDB_E_INVALID_STREAM_MARKERS : 0) << c.what;
    }
}

TEST(WriteBuilder, UpdateOfAllMatchingFilesRefusesPerFileColumnsAndEmptyLists)
{
    struct Case
    {
        const char* what;
        std::function<void(CWrite&)> set;
        const char* result;
    };
    const Case cases[] = {
        {"only FAC masks", [](CWrite& w) { w.SetFACFlags(1); }, "nothing to set!"},
        {"a title", [](CWrite& w) { w.SetTitle(u"t"); }, "file individual column!"},
        {"a track number", [](CWrite& w) { w.SetTrackNr(1); }, "file individual column!"},
        {"genre and flags", [](CWrite& w) {
             w.SetGenre(u"Pop");
             w.SetFileFlags(0x2);
             w.SetMetaDataSource(4);
         },
         "UPDATE T_Files SET C_FileFlags=bin_or(C_FileFlags,2),C_RefGenreID=(SELECT RESULT FROM "
         "SP_GET_GENREID('Pop')),C_FACFlags=bin_or(C_FACFlags,2) WHERE (C_FileID<10)"},
    };
    for (const Case& c : cases)
    {
        Writer w;
        c.set(*w.w);
        std::string result;
        try
        {
            result = Utf8(w->BuildMatchingFilesSQL(CWideString(u"(C_FileID<10)")));
        }
        catch (const qzdba::CFBLExtensionException& e)
        {
            EXPECT_EQ(e.GetStatus(), qzdba::QZDB_E_INVALIDARG) << c.what;
            result = CWideString(e.ErrorMessage()).ToUtf8();
        }
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST(WriteBuilder, FloatsAreWrittenInShortestRoundTripForm)
{
    struct Case
    {
        float value;
        const char* text;
    };
    const Case cases[] = {{1411234.0f, "1411234"}, {0.1f, "0.1"}, {123.4567f, "123.4567"}, {-2.5f, "-2.5"}};
    for (const Case& c : cases)
    {
        CWideString sql;
        qzdba::WriteSQLFloat(sql, c.value);
        EXPECT_EQ(Utf8(sql), c.text);
        float back = 0;
        EXPECT_EQ(std::sscanf(c.text, "%f", &back), 1);
        EXPECT_EQ(back, c.value);
    }
}

TEST(WriteBuilder, ResetForgetsTheLastFileId)
{
    Writer w;
    int32_t id = 0;
    EXPECT_EQ(w->GetFileID(&id), qzdba::QZDB_E_FAIL);
    w->SetFileID(4);
    w->SetTitle(u"x");
    EXPECT_EQ(w->Reset(), 0);
    EXPECT_EQ(w->GetFileID(&id), qzdba::QZDB_E_FAIL);
    EXPECT_TRUE(w->Title().IsNull());
    EXPECT_EQ(w->FacSetMask(), 0);
}

}  // namespace
