// The conversion library's file read: 10,000 rows of the old database read
// through the session of the dlopen'ed Drusk, every column of each row
// through its getter as the conversion does, against a plain SELECT of the
// same 63 columns through the legacy client layer, every column read.
// BM_SessionRead reports "vs_plain", its time over the plain read's (the
// floor, measured in the same run); the goal is at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/CodePage.h"
#include "legacy/fbl/FBL.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/legacy/SessionSupport.h"
#include "bench/support/BenchSize.h"

namespace {

namespace FBL = drusk::FBL;
using namespace legacytest;

const int Rows = static_cast<int>(BenchSize(10000, 100));
double g_plainSeconds = 0;

struct Environment
{
    IQZDB15Access* session = nullptr;
    std::string database;
};

const Environment& Setup()
{
    static Environment env = [] {
        Environment e;
        const LoadedDrusk& drusk = Drusk();
        if (drusk.login == nullptr)
            throw std::runtime_error("Drusk not loaded: " + drusk.error);
        const std::string folder = telu::test::MakeTempFolder("benchdb");
        RegisterOldDatabase(folder);
        if (drusk.login(0, u"", 0, &e.session) < 0)
            throw std::runtime_error("login failed");
        // The session ends before the library's own state does at exit: its
        // connection detaches while the client library still runs.
        static IQZDB15Access* session = e.session;
        std::atexit([] { session->Release(); });
        e.database = folder + "/brenvo.fdb";
        const auto seeded = RunSeed(e.database, BulkSeedScript(Rows));
        if (seeded.exitCode != 0)
            throw std::runtime_error("seed failed: " + seeded.output);
        return e;
    }();
    return env;
}

// The same 63 columns and joins as the session's read, written by hand.
const char* const PlainSelect =
    "SELECT C_FileID,C_Filename,C_Directory,C_Drive,C_VolumeName,C_VolumeSerial,C_FilesystemName,C_Extension,"
    "C_Filesize,C_Title,C_Genre,C_Artist,C_Album,C_MediaCreationTm,C_Comment,C_Tempo,C_InMarker,C_OutMarker,"
    "C_Bitrate,C_BitrateType,C_LastWriteTime,C_CreationTime,C_StreamStart,C_StreamEnd,C_AutoLoudness,C_Streamlen,"
    "C_TrackNr,C_UsageCounter,C_DirectoryType,C_HRes,C_VRes,C_AspectRatio,C_RefDirectoryID,C_RefVolumeID,C_Year,"
    "C_FileFlags,C_FACFlags,C_RefArtistID,C_RefGenreID,C_RefAlbumID,C_RefExtensionID,C_LastDBWriteTime,C_UserSort,"
    "C_DirectoryFlags,C_BackupTime,C_Location,C_JpxLastWrite,C_RefUserID,C_User,C_MediatypeFlags,C_CatAssignCount,"
    "C_UserRating,C_MetaDataSource,C_SPInstr,C_SPInstrGroup,C_SPStyle,C_SPStyleGroup,CAST(C_Tempo AS INT),"
    "C_FolderCreationTm,C_LocAudioID,C_LocAudioID2,C_AudioID2ScanLen,C_AudioID2Version FROM  T_Files "
    " LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID "
    " LEFT JOIN T_Directory ON T_Directory.C_DirectoryID=C_RefDirectoryID "
    " LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID "
    " LEFT JOIN T_Extension ON T_Extension.C_ExtensionID=C_RefExtensionID "
    " LEFT JOIN T_Genre ON T_Genre.C_GenreID=C_RefGenreID  LEFT JOIN T_Artist ON T_Artist.C_ArtistID=C_RefArtistID "
    " LEFT JOIN T_Album ON T_Album.C_AlbumID=C_RefAlbumID  LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID"
    " LEFT JOIN T_VisualInfo ON T_VisualInfo.C_RefFileID=C_FileID LEFT JOIN T_backupinfo ON "
    "C_FileID=t_backupinfo.C_RefFileID LEFT JOIN T_User ON T_User.C_UserID=C_RefUserID LEFT JOIN VT_CatAssignCount "
    "ON VT_CatAssignCount.C_RefFileID=C_FileID LEFT JOIN T_SPInstr ON T_SPInstr.C_SPInstrID=C_RefSPInstrID "
    " LEFT JOIN T_SPInstrGroup ON T_SPInstrGroup.C_SPInstrGroupID=C_RefSPInstrGroupID "
    " LEFT JOIN T_SPStyle ON T_SPStyle.C_SPStyleID=C_RefSPStyleID "
    " LEFT JOIN T_SPStyleGroup ON T_SPStyleGroup.C_SPStyleGroupID=C_RefSPStyleGroupID ;";

int ReadPlain(const Environment& env)
{
    const auto& fb = telu::test::Firebird();
    FBL::Database db(FBL::DatabaseFactory("localhost/" + std::to_string(fb.port), env.database, "SYSDBA",
                                          StoredSysdbaPassword(), "", "WIN1252", ""));
    db->Connect();
    FBL::Transaction t(FBL::TransactionFactory(db.intf(), 1, 0, 0, 0));
    t->Start();
    FBL::Statement s(FBL::StatementFactory(db.intf(), t.intf()));
    s->Prepare(PlainSelect);
    s->Execute();
    int rows = 0;
    std::string text;
    int64_t number = 0;
    while (s->Fetch())
    {
        for (int c = 1; c <= s->Columns(); ++c)
        {
            const FBL::ColumnDataType type = s->ColumnType(c);
            if (type == FBL::sdString)
                s->Get(c, text);
            else if (type == FBL::sdFloat)
            {
                float f = 0;
                s->Get(c, f);
            }
            else if (type == FBL::sdTimestamp)
            {
                FBL::Timestamp ts;
                s->Get(c, ts);
            }
            else
                s->Get(c, number);
        }
        ++rows;
    }
    t->Commit();
    return rows;
}

void ReadText(IQZDB15String* s)
{
    if (s != nullptr)
    {
        benchmark::DoNotOptimize(s->GetWide());
        s->Release();
    }
}

int ReadSession(const Environment& env)
{
    IQZDB15Read* read = nullptr;
    env.session->CreateRead(&read);
    read->Execute(-1);
    IQZDB15DataSet* row = nullptr;
    int rows = 0;
    while (read->Fetch(&row) >= 0)
    {
        int32_t i = 0;
        int64_t l = 0;
        int16_t h = 0;
        uint8_t b = 0;
        float f = 0;
        platform::FILETIME t{};
        platform::SYSTEMTIME st{};
        IQZDB15String* s = nullptr;
        row->GetFileID(&i);
        for (auto get : {&IQZDB15DataSet::GetFilename, &IQZDB15DataSet::GetDirectory, &IQZDB15DataSet::GetDrive,
                         &IQZDB15DataSet::GetExtension, &IQZDB15DataSet::GetFullPath, &IQZDB15DataSet::GetVolumeName,
                         &IQZDB15DataSet::GetFilesystemName, &IQZDB15DataSet::GetArtist, &IQZDB15DataSet::GetAlbum,
                         &IQZDB15DataSet::GetGenre, &IQZDB15DataSet::GetComment, &IQZDB15DataSet::GetTitle,
                         &IQZDB15DataSet::GetSPInstr, &IQZDB15DataSet::GetSPInstrGroup, &IQZDB15DataSet::GetSPStyle,
                         &IQZDB15DataSet::GetSPStyleGroup, &IQZDB15DataSet::GetUser})
        {
            s = nullptr;
            (row->*get)(&s);
            ReadText(s);
        }
        for (auto get : {&IQZDB15DataSet::GetVolumeSerial, &IQZDB15DataSet::GetLocation,
                         &IQZDB15DataSet::GetDirectoryID, &IQZDB15DataSet::GetVolumeID,
                         &IQZDB15DataSet::GetDirectoryType, &IQZDB15DataSet::GetDirectoryFlags,
                         &IQZDB15DataSet::GetUserSort, &IQZDB15DataSet::GetFileFlags, &IQZDB15DataSet::GetFACFlags,
                         &IQZDB15DataSet::GetMediatypeFlags, &IQZDB15DataSet::GetYear, &IQZDB15DataSet::GetArtistID,
                         &IQZDB15DataSet::GetAlbumID, &IQZDB15DataSet::GetGenreID,
                         &IQZDB15DataSet::GetUsageCounter, &IQZDB15DataSet::GetMetaDataSource,
                         &IQZDB15DataSet::GetBitrateType, &IQZDB15DataSet::IsOwnedByCurrentUser})
            (row->*get)(&i);
        for (auto get : {&IQZDB15DataSet::GetFilesize, &IQZDB15DataSet::GetStreamlen, &IQZDB15DataSet::GetInMarker,
                         &IQZDB15DataSet::GetOutMarker, &IQZDB15DataSet::GetStreamStart,
                         &IQZDB15DataSet::GetStreamEnd, &IQZDB15DataSet::GetLocAudioID})
            (row->*get)(&l);
        for (auto get : {&IQZDB15DataSet::GetLastWriteTime, &IQZDB15DataSet::GetJpxLastWrite,
                         &IQZDB15DataSet::GetCreationTime, &IQZDB15DataSet::GetFolderCreationTime,
                         &IQZDB15DataSet::GetBackupTime})
            (row->*get)(&t);
        for (auto get : {&IQZDB15DataSet::GetTempo, &IQZDB15DataSet::GetAutoLoudness, &IQZDB15DataSet::GetBitrate,
                         &IQZDB15DataSet::GetAspectRatio})
            (row->*get)(&f);
        row->GetLastDBWriteTime(&st);
        row->GetMediaCreationTime(&st);
        row->GetTrackNr(&h);
        row->GetCatAssignCount(&h);
        row->GetUserRating(&b);
        int32_t v = 0, scan = 0;
        row->GetResolution(&i, &v);
        row->GetLocAudioID2(&l, &scan, &l);
        row->Release();
        ++rows;
    }
    read->Release();
    return rows;
}

void BM_PlainSelect(benchmark::State& state)
{
    const Environment& env = Setup();
    double total = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (ReadPlain(env) != Rows)
            state.SkipWithError("plain read: wrong row count");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_plainSeconds = total / static_cast<double>(state.iterations());
    state.counters["us_per_row"] = g_plainSeconds * 1e6 / Rows;
}

void BM_SessionRead(benchmark::State& state)
{
    const Environment& env = Setup();
    double total = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (ReadSession(env) != Rows)
            state.SkipWithError("session read: wrong row count");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double seconds = total / static_cast<double>(state.iterations());
    state.counters["us_per_row"] = seconds * 1e6 / Rows;
    if (g_plainSeconds > 0)
        state.counters["vs_plain"] = seconds / g_plainSeconds;
}

BENCHMARK(BM_PlainSelect)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionRead)->Iterations(BenchSize(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
