// The conversion library through its export only: loaded with dlopen from
// the program's folder, logged in, and every old object read through the
// session from a database the old schema's own procedures filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <chrono>
#include <tuple>
#include <variant>

#include "foundation/CodePage.h"
#include "legacy/fbl/FBL.h"
#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/query/DataSet.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/library/Filesys.h"
#include "legacy/qzdba15/query/Write.h"
#include "legacy/qzdba15/query/Read.h"
#include "legacy/qzdba15/query/Statements.h"
#include "platform/MessageQueue.h"
#include "tests/legacy/LegacyReaderSupport.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/legacy/SessionSupport.h"

namespace legacytest {
namespace {

namespace FBL = drusk::FBL;

// A value as the test compares it: absent (NULL), a number, or UTF-16 text.
struct Value
{
    bool null = true;
    double number = 0;
    std::u16string text;
    bool operator==(const Value& o) const { return null == o.null && number == o.number && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Value& v)
{
    if (v.null)
        return out << "NULL";
    std::string narrow;
    QzOSAL::Utf16ToNarrow(QzOSAL::CodePageUtf8, v.text, narrow);
    return out << v.number << " '" << narrow << "'";
}

Value Number(double n)
{
    Value v;
    v.null = false;
    v.number = n;
    return v;
}

Value Text(const std::u16string& t)
{
    Value v;
    v.null = false;
    v.text = t;
    return v;
}

std::u16string From1252(const std::string& s)
{
    std::u16string out;
    QzOSAL::NarrowToUtf16(1252, s, out);
    return out;
}

double Days(const platform::SYSTEMTIME& t)
{
    return ((((t.wYear * 13.0 + t.wMonth) * 32 + t.wDay) * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond;
}

class LegacySession : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        failure.clear();
        loaded = std::make_unique<LoadedDrusk>();
        if (loaded->login == nullptr)
        {
            failure = "Drusk not loaded: " + loaded->error;
            return;
        }
        folder = telu::test::MakeTempFolder("olddb");
        RegisterOldDatabase(folder);
        trace = folder + "/drusk.log";
        std::u16string tracePath;
        QzOSAL::NarrowToUtf16(QzOSAL::CodePageUtf8, trace, tracePath);
        const int32_t login = loaded->login(4, tracePath.c_str(), 0, &session);
        if (login < 0 || session == nullptr)
        {
            failure = "login failed: " + std::to_string(login);
            return;
        }
        database = folder + "/brenvo.fdb";
        const auto seeded = RunSeed(database, SeedScript());
        if (seeded.exitCode != 0)
            failure = "seed failed: " + seeded.output;
    }
    static void TearDownTestSuite()
    {
        if (session != nullptr)
            session->Release();
        session = nullptr;
        // The next suites expect the fresh instance: SYSDBA gets its first
        // password back, the stored ones go.
        if (!database.empty())
            RunSeed(database, "ALTER USER SYSDBA PASSWORD 'lanternox';\nCOMMIT;\n");
        platform::RegKey config = Machine(u"Software\\Brenvo\\Common\\Database\\Config");
        for (const char16_t* value : {u"Returnvalue", u"Password", u"DBLocation"})
            config.DeleteValue(value);
        database.clear();
        loaded.reset();
        // The program's own copy of the library logged in too (as another
        // process would): it forgets the passwords removed above.
        drusk::qzdba15::CDBAccessMap::Instance().Logout();
        drusk::qzdba15::CDBAccessMap::Instance().ResetForTests();
    }
    void SetUp() override { ASSERT_EQ("", failure); }

    // An independent read through the test's own copy of the client layer.
    static FBL::Database Plain()
    {
        const auto& fb = telu::test::Firebird();
        FBL::Database db(FBL::DatabaseFactory("localhost/" + std::to_string(fb.port), database, "SYSDBA",
                                              StoredSysdbaPassword(), "", "WIN1252", ""));
        db->Connect();
        return db;
    }

    static inline std::unique_ptr<LoadedDrusk> loaded;
    static inline IQZDB15Access* session = nullptr;
    static inline std::string failure, folder, trace, database;
};

// Every string getter hands out an object; its text in UTF-16.
Value StringValue(int32_t status, IQZDB15String* s)
{
    if (status < 0 && status != static_cast<int32_t>(0x80000014))
    {
        EXPECT_EQ(nullptr, s);
        return Value();
    }
    EXPECT_NE(nullptr, s);
    if (s == nullptr)
        return Value();
    Value v = Text(s->GetWide());
    s->Release();
    return v;
}

template <class T>
Value NumberValue(int32_t status, T value)
{
    return status < 0 ? Value() : Number(static_cast<double>(value));
}

Value FileTimeValue(int32_t status, const platform::FILETIME& t)
{
    if (status < 0)
    {
        EXPECT_EQ(0u, platform::ToUInt64(t)) << "a NULL time is handed out zeroed";
        return Value();
    }
    return Number(static_cast<double>(platform::ToUInt64(t)));
}

// One column: how the session's data set reads it, and its kind in the
// hand-written SELECT below ('s' text, 'i' integer, 'f' float, 't' stamp,
// 'm' packed media time).
struct ColumnCase
{
    int id;
    char kind;
    std::function<Value(IQZDB15DataSet*)> get;
};

#define INT_GETTER(Name, Type) \
    [](IQZDB15DataSet* d) { \
        Type v{}; \
        const int32_t st = d->Name(&v); \
        return NumberValue(st, v); \
    }
#define TEXT_GETTER(Name) \
    [](IQZDB15DataSet* d) { \
        IQZDB15String* s = nullptr; \
        const int32_t st = d->Name(&s); \
        return StringValue(st, s); \
    }
#define TIME_GETTER(Name) \
    [](IQZDB15DataSet* d) { \
        platform::FILETIME t{1, 1}; \
        const int32_t st = d->Name(&t); \
        return FileTimeValue(st, t); \
    }

const std::vector<ColumnCase>& Columns()
{
    static const std::vector<ColumnCase> cases = {
        {0, 'i', INT_GETTER(GetFileID, int32_t)},
        {1, 's', TEXT_GETTER(GetFilename)},
        {2, 's', TEXT_GETTER(GetDirectory)},
        {3, 's', TEXT_GETTER(GetDrive)},  // no volume mounted: the stored drive
        {4, 's', TEXT_GETTER(GetVolumeName)},
        {5, 'i', INT_GETTER(GetVolumeSerial, int32_t)},
        {6, 's', TEXT_GETTER(GetFilesystemName)},
        {7, 's', TEXT_GETTER(GetExtension)},
        {9, 'i', INT_GETTER(GetFilesize, int64_t)},
        {10, 's', TEXT_GETTER(GetTitle)},
        {11, 's', TEXT_GETTER(GetGenre)},
        {12, 's', TEXT_GETTER(GetArtist)},
        {13, 's', TEXT_GETTER(GetAlbum)},
        {14, 'm',
         [](IQZDB15DataSet* d) {
             platform::SYSTEMTIME t{};
             const int32_t st = d->GetMediaCreationTime(&t);
             return st < 0 ? Value() : Number(Days(t) * 1000 + t.wMilliseconds + t.wDayOfWeek / 10.0);
         }},
        {15, 's', TEXT_GETTER(GetComment)},
        {16, 'f', INT_GETTER(GetTempo, float)},
        {17, 'i', INT_GETTER(GetInMarker, int64_t)},
        {18, 'i', INT_GETTER(GetOutMarker, int64_t)},
        {19, 'f', INT_GETTER(GetBitrate, float)},
        {20, 'i', INT_GETTER(GetBitrateType, int32_t)},
        {21, 'i', TIME_GETTER(GetLastWriteTime)},
        {22, 'i', TIME_GETTER(GetCreationTime)},
        {23, 'i', INT_GETTER(GetStreamStart, int64_t)},
        {24, 'i', INT_GETTER(GetStreamEnd, int64_t)},
        {25, 'f', INT_GETTER(GetAutoLoudness, float)},
        {26, 'i', INT_GETTER(GetStreamlen, int64_t)},
        {27, 'i', INT_GETTER(GetTrackNr, int16_t)},
        {28, 'i', INT_GETTER(GetUsageCounter, int32_t)},
        {29, 'i', INT_GETTER(GetDirectoryType, int32_t)},
        {30, 'i',
         [](IQZDB15DataSet* d) {
             int32_t h = 0, v = 0;
             const int32_t st = d->GetResolution(&h, &v);
             return NumberValue(st, h);
         }},
        {31, 'i',
         [](IQZDB15DataSet* d) {
             int32_t h = 0, v = 0;
             const int32_t st = d->GetResolution(&h, &v);
             return NumberValue(st, v);
         }},
        {32, 'f', INT_GETTER(GetAspectRatio, float)},
        {34, 'i', INT_GETTER(GetDirectoryID, int32_t)},
        {35, 'i', INT_GETTER(GetVolumeID, int32_t)},
        {36, 'i', INT_GETTER(GetYear, int32_t)},
        {37, 'i', INT_GETTER(GetFileFlags, int32_t)},
        {38, 'i', INT_GETTER(GetFACFlags, int32_t)},
        {39, 'i', INT_GETTER(GetArtistID, int32_t)},
        {40, 'i', INT_GETTER(GetGenreID, int32_t)},
        {41, 'i', INT_GETTER(GetAlbumID, int32_t)},
        {43, 't',
         [](IQZDB15DataSet* d) {
             platform::SYSTEMTIME t{};
             const int32_t st = d->GetLastDBWriteTime(&t);
             return st < 0 ? Value() : Number(Days(t));
         }},
        {44, 'i', INT_GETTER(GetUserSort, int32_t)},
        {45, 'i', INT_GETTER(GetDirectoryFlags, int32_t)},
        {47, 'i', TIME_GETTER(GetBackupTime)},
        {48, 'i', INT_GETTER(GetLocation, int32_t)},
        {49, 'i', TIME_GETTER(GetJpxLastWrite)},
        {51, 's', TEXT_GETTER(GetUser)},
        {52, 'i', INT_GETTER(GetMediatypeFlags, int32_t)},
        {53, 'i', INT_GETTER(GetCatAssignCount, int16_t)},
        {54, 'b', INT_GETTER(GetUserRating, uint8_t)},
        {55, 'z', INT_GETTER(GetMetaDataSource, int32_t)},
        {56, 's', TEXT_GETTER(GetSPInstr)},
        {57, 's', TEXT_GETTER(GetSPInstrGroup)},
        {58, 's', TEXT_GETTER(GetSPStyle)},
        {59, 's', TEXT_GETTER(GetSPStyleGroup)},
        {66, 'i', TIME_GETTER(GetFolderCreationTime)},
        {67, 'i', INT_GETTER(GetLocAudioID, int64_t)},
        {68, 'i',
         [](IQZDB15DataSet* d) {
             int64_t id = 0;
             const int32_t st = d->GetLocAudioID2(&id, nullptr, nullptr);
             return NumberValue(st, id);
         }},
        {69, 'i',
         [](IQZDB15DataSet* d) {
             int64_t id = 0;
             int32_t scan = 0;
             const int32_t st = d->GetLocAudioID2(&id, &scan, nullptr);
             return NumberValue(st, scan);
         }},
        {70, 'i',
         [](IQZDB15DataSet* d) {
             int64_t id = 0, version = 0;
             const int32_t st = d->GetLocAudioID2(&id, nullptr, &version);
             return NumberValue(st, version);
         }},
    };
    return cases;
}

// The same columns, written by hand, keyed by id.
const std::map<int, std::string>& PlainColumns()
{
    static const std::map<int, std::string> columns = {
        {0, "F.C_FileID"}, {1, "N.C_Filename"}, {2, "D.C_Directory"}, {3, "V.C_Drive"}, {4, "V.C_VolumeName"},
        {5, "V.C_VolumeSerial"}, {6, "V.C_FilesystemName"}, {7, "E.C_Extension"}, {9, "F.C_Filesize"},
        {10, "F.C_Title"}, {11, "G.C_Genre"}, {12, "A.C_Artist"}, {13, "L.C_Album"}, {14, "F.C_MediaCreationTm"},
        {15, "F.C_Comment"}, {16, "S.C_Tempo"}, {17, "S.C_InMarker"}, {18, "S.C_OutMarker"}, {19, "S.C_Bitrate"},
        {20, "S.C_BitrateType"}, {21, "F.C_LastWriteTime"}, {22, "F.C_CreationTime"}, {23, "S.C_StreamStart"},
        {24, "S.C_StreamEnd"}, {25, "S.C_AutoLoudness"}, {26, "S.C_Streamlen"}, {27, "F.C_TrackNr"},
        {28, "F.C_UsageCounter"}, {29, "D.C_DirectoryType"}, {30, "VI.C_HRes"}, {31, "VI.C_VRes"},
        {32, "VI.C_AspectRatio"}, {34, "F.C_RefDirectoryID"}, {35, "D.C_RefVolumeID"}, {36, "F.C_Year"},
        {37, "F.C_FileFlags"}, {38, "F.C_FACFlags"}, {39, "F.C_RefArtistID"}, {40, "F.C_RefGenreID"},
        {41, "F.C_RefAlbumID"}, {43, "F.C_LastDBWriteTime"}, {44, "F.C_UserSort"}, {45, "D.C_DirectoryFlags"},
        {47, "B.C_BackupTime"}, {48, "V.C_Location"}, {49, "VI.C_JpxLastWrite"}, {51, "U.C_User"},
        {52, "E.C_MediatypeFlags"}, {53, "VC.C_CatAssignCount"}, {54, "F.C_UserRating"},
        {55, "F.C_MetaDataSource"}, {56, "I.C_SPInstr"}, {57, "IG.C_SPInstrGroup"}, {58, "ST.C_SPStyle"},
        {59, "SG.C_SPStyleGroup"}, {66, "D.C_FolderCreationTm"}, {67, "F.C_LocAudioID"}, {68, "S.C_LocAudioID2"},
        {69, "S.C_AudioID2ScanLen"}, {70, "S.C_AudioID2Version"},
    };
    return columns;
}

std::map<int, Value> PlainRow(FBL::IDatabase* db, int32_t fileId)
{
    std::string sql = "SELECT ";
    for (const ColumnCase& c : Columns())
        sql += (c.id == 0 ? "" : ",") + PlainColumns().at(c.id);
    sql += " FROM T_Files F LEFT JOIN T_Filename N ON N.C_FilenameID=F.C_RefFilenameID "
           "LEFT JOIN T_Directory D ON D.C_DirectoryID=F.C_RefDirectoryID "
           "LEFT JOIN T_Volume V ON V.C_VolumeID=D.C_RefVolumeID "
           "LEFT JOIN T_Extension E ON E.C_ExtensionID=F.C_RefExtensionID "
           "LEFT JOIN T_Genre G ON G.C_GenreID=F.C_RefGenreID LEFT JOIN T_Artist A ON A.C_ArtistID=F.C_RefArtistID "
           "LEFT JOIN T_Album L ON L.C_AlbumID=F.C_RefAlbumID LEFT JOIN T_StreamInfo S ON S.C_RefFileID=F.C_FileID "
           "LEFT JOIN T_VisualInfo VI ON VI.C_RefFileID=F.C_FileID "
           "LEFT JOIN T_BackupInfo B ON B.C_RefFileID=F.C_FileID LEFT JOIN T_User U ON U.C_UserID=F.C_RefUserID "
           "LEFT JOIN VT_CatAssignCount VC ON VC.C_RefFileID=F.C_FileID "
           "LEFT JOIN T_SPInstr I ON I.C_SPInstrID=F.C_RefSPInstrID "
           "LEFT JOIN T_SPInstrGroup IG ON IG.C_SPInstrGroupID=I.C_RefSPInstrGroupID "
           "LEFT JOIN T_SPStyle ST ON ST.C_SPStyleID=F.C_RefSPStyleID "
           "LEFT JOIN T_SPStyleGroup SG ON SG.C_SPStyleGroupID=ST.C_RefSPStyleGroupID WHERE F.C_FileID=" +
           std::to_string(fileId);
    FBL::Transaction t(FBL::TransactionFactory(db, 1, 0, 0, 0));
    t->Start();
    FBL::Statement s(FBL::StatementFactory(db, t.intf()));
    s->Execute(sql);
    std::map<int, Value> row;
    if (!s->Fetch())
        return row;
    int position = 1;
    for (const ColumnCase& c : Columns())
    {
        Value v;
        const int at = position++;
        if (s->IsNull(at))
        {
            if (c.kind == 'z')
                v = Number(0);  // read as 0 when missing
            row[c.id] = v;
            continue;
        }
        switch (c.kind)
        {
        case 's': {
            std::string text;
            s->Get(at, text);
            v = Text(From1252(text));
            break;
        }
        case 'f': {
            float f = 0;
            s->Get(at, f);
            v = Number(f);
            break;
        }
        case 't': {
            FBL::Timestamp ts;
            s->Get(at, ts);
            int y, mo, d, h, mi, se;
            ts.GetDate(&y, &mo, &d);
            ts.GetTime(&h, &mi, &se);
            v = Number(((((y * 13.0 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + se);
            break;
        }
        case 'm': {
            int64_t p = 0;
            s->Get(at, p);
            const double days = ((((p / 100000000000000LL * 13.0 + (p % 100000000000000LL) / 1000000000000LL) * 32 +
                                   (p % 1000000000000LL) / 10000000000LL) *
                                      24 +
                                  (p % 10000000000LL) / 100000000LL) *
                                     60 +
                                 (p % 100000000LL) / 1000000LL) *
                                    60 +
                                (p % 1000000LL) / 10000LL;
            v = Number(days * 1000 + (p % 10000LL) / 10 + (p % 10) / 10.0);
            break;
        }
        case 'b': {
            int64_t n = 0;
            s->Get(at, n);
            v = Number(static_cast<double>(n & 0xFF));
            break;
        }
        default: {
            int64_t n = 0;
            s->Get(at, n);
            v = Number(static_cast<double>(n));
        }
        }
        row[c.id] = v;
    }
    t->Commit();
    return row;
}

// Every row the session's read hands out, each getter read before the next.
std::map<int32_t, std::map<int, Value>> SessionRows(IQZDB15Access* session, int32_t* count = nullptr)
{
    std::map<int32_t, std::map<int, Value>> rows;
    IQZDB15Read* read = nullptr;
    EXPECT_EQ(0, session->CreateRead(&read));
    if (read == nullptr)
        return rows;
    EXPECT_EQ(0, read->Execute(-1));
    IQZDB15DataSet* row = nullptr;
    int32_t status;
    while ((status = read->Fetch(&row)) >= 0)
    {
        int32_t id = 0;
        EXPECT_EQ(0, row->GetFileID(&id));
        for (const ColumnCase& c : Columns())
            rows[id][c.id] = c.get(row);
        row->Release();
    }
    EXPECT_EQ(static_cast<int32_t>(0x80000031), status) << "the end has its own status";
    if (count != nullptr)
    {
        EXPECT_EQ(0, read->Count(count));
    }
    read->Release();
    return rows;
}

TEST_F(LegacySession, EverySeededFileComesBackWithEveryColumn)
{
    const auto rows = SessionRows(session);
    ASSERT_TRUE(rows.count(101) && rows.count(102) && rows.count(103));
    FBL::Database db = Plain();
    // The seed's own rows only: the bulk rows of the count test and the
    // rows other tests write on the host's C: (a mounted volume, whose drive
    // reads as its root now) are not the seed's.
    for (const int id : {101, 102, 103})
    {
        const auto plain = PlainRow(db.intf(), id);
        const auto& values = rows.at(id);
        for (const ColumnCase& c : Columns())
            EXPECT_EQ(plain.at(c.id), values.at(c.id)) << "file " << id << " column " << c.id;
    }
    // What the seed wrote itself, non-ASCII WIN1252 texts in UTF-16.
    const auto& full = rows.at(101);
    EXPECT_EQ(Text(u"Chanson \u00E9t\u00E9.mp3"), full.at(1));
    EXPECT_EQ(Text(u"\\Music\\Caf\u00C9\\"), full.at(2));
    EXPECT_EQ(Text(u"Titre \u20AC \u00C9"), full.at(10));
    EXPECT_EQ(Text(u"Bj\u00F6rk"), full.at(12));
    EXPECT_EQ(Text(u"Album \u00E4"), full.at(13));
    EXPECT_EQ(Text(u"Genre \u00DF"), full.at(11));
    EXPECT_EQ(Text(u"It's \"fine\""), full.at(15));
    EXPECT_EQ(Text(u"Andr\u00E9"), full.at(51));
    EXPECT_EQ(Text(u"Piano \u00E9"), full.at(56));
    EXPECT_EQ(Number(123456789012.0), full.at(9));
    EXPECT_EQ(Number(2007), full.at(36));
    EXPECT_EQ(Number(255), full.at(54)) << "the low byte of 511";
    EXPECT_EQ(Number(120.25), full.at(16));
    EXPECT_EQ(Number(16777221), full.at(38));
    EXPECT_EQ(Number(132223334445556667.0), full.at(21));
    const auto& bare = rows.at(102);
    EXPECT_TRUE(bare.at(10).null);
    EXPECT_TRUE(bare.at(16).null);
    EXPECT_TRUE(bare.at(22).null) << "a NULL FILETIME";
    EXPECT_EQ(Number(0), bare.at(55)) << "a NULL meta-data source reads 0";
    EXPECT_EQ(Number(0), bare.at(37)) << "the flags of its folder";
}

TEST_F(LegacySession, CreateReadSelectsTheSixtyThreeColumnsPlainly)
{
    IQZDB15Read* read = nullptr;
    ASSERT_EQ(0, session->CreateRead(&read));
    ASSERT_EQ(0, read->Execute(-1));
    read->Release();
    // The trace (level 4) holds the statement the session ran last.
    std::ifstream in(trace);
    std::string line, sql;
    while (std::getline(in, line))
        if (line.find("Execute_intern: SELECT ") != std::string::npos)
            sql = line.substr(line.find("Execute_intern: SELECT ") + 16);
    ASSERT_FALSE(sql.empty());
    EXPECT_EQ(std::string::npos, sql.find("DISTINCT"));
    EXPECT_EQ(std::string::npos, sql.find("WHERE"));
    const std::string list = sql.substr(7, sql.find(" FROM ") - 7);
    EXPECT_EQ(62, std::count(list.begin(), list.end(), ',')) << list;
    for (const char* absent : {"C_RefFilenameID", "C_RefSPInstrID", "C_RefSPInstrGroupID", "C_RefSPStyleID",
                               "C_RefSPStyleGroupID", "C_Count"})
        EXPECT_EQ(std::string::npos, (list + ",").find(std::string(absent) + ",")) << absent;
}

// A row whose read moved on answers through a query of its own (its file id
// came first), as does a column the read did not select.
TEST_F(LegacySession, ARowAnswersAfterTheReadMovedOn)
{
    IQZDB15Read* read = nullptr;
    ASSERT_EQ(0, session->CreateRead(&read));
    ASSERT_EQ(0, read->Execute(-1));
    IQZDB15DataSet* first = nullptr;
    IQZDB15DataSet* row = nullptr;
    int32_t id = 0;
    while (first == nullptr && read->Fetch(&row) >= 0)
    {
        row->GetFileID(&id);
        if (id == 101)
            first = row;
        else
            row->Release();
    }
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(0, read->Fetch(&row)) << "the read moves on";
    row->Release();
    IQZDB15String* title = nullptr;
    ASSERT_EQ(0, first->GetTitle(&title));
    EXPECT_EQ(std::u16string(u"Titre \u20AC \u00C9"), title->GetWide());
    title->Release();
    int32_t instrument = 0;
    EXPECT_EQ(0, first->GetSPInstrID(&instrument)) << "not selected: its own query";
    FBL::Database db = Plain();
    EXPECT_EQ(Scalar(db.intf(), "SELECT C_RefSPInstrID FROM T_Files WHERE C_FileID=101"), instrument);

    IQZDB15String* share = reinterpret_cast<IQZDB15String*>(0x1);
    EXPECT_EQ(static_cast<int32_t>(0x80000015), first->GetNetworkRoot(&share)) << "a local volume";
    EXPECT_EQ(nullptr, share) << "form A: the string is given back";
    uint8_t rating[2] = {0xAA, 0xAA};
    EXPECT_EQ(0, first->GetUserRating(rating));
    EXPECT_EQ(0xFF, rating[0]);
    EXPECT_EQ(0xAA, rating[1]) << "one byte only";
    first->Release();
    read->Release();
}

// A read with a condition, through the library's own classes on a second
// connection: its triggers post events for matching rows, and go with it.
TEST_F(LegacySession, AWatchedReadHearsOfChangesToItsRows)
{
    namespace qz = drusk::qzdba15;
    ASSERT_GE(qz::CDBAccess::Login(0, u"", 0), 0);
    std::vector<std::pair<uintptr_t, intptr_t>> posted;
    const platform::WindowHandle window = platform::CreateMessageWindow(
        [&](const platform::Message& m) { posted.emplace_back(m.wParam, m.lParam); });
    qz::CRead* read = nullptr;
    ASSERT_EQ(0, qz::CRead::Create(new qz::CBaseCondition("C_FileID=101"), &read));
    ASSERT_EQ(0, read->AddColumnOfInterest(qz::Col(qz::col::Title), 0));
    ASSERT_EQ(0, read->WatchEvent(7, window + 1, 0x401));
    EXPECT_EQ(0, read->WatchEvent(7, window, 0x402)) << "a second call only retargets";

    FBL::Database db = Plain();
    auto count = [&db](const std::string& sql) { return Scalar(db.intf(), sql); };
    const std::string dynamic = "SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING WITH 'DYN_SEL_'";
    EXPECT_EQ(3, count(dynamic));
    auto run = [&db](const std::string& sql) {
        FBL::Transaction t(FBL::TransactionFactory(db.intf(), 0, 0, 1, 0));
        t->Start();
        FBL::Statement s(FBL::StatementFactory(db.intf(), t.intf()));
        s->ExecuteImmediate(sql);
        t->Commit();
    };
    run("UPDATE T_Files SET C_Title='Neu' WHERE C_FileID=102");
    run("UPDATE T_Files SET C_Title='Anders' WHERE C_FileID=101");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (posted.empty() && std::chrono::steady_clock::now() < deadline)
    {
        qz::ThreadDatabase()->DispatchEvents();
        platform::Message m;
        while (platform::PeekMessage(m, platform::PM_REMOVE))
            platform::DispatchMessage(m);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The seed as the other tests read it: both titles back.
    run("UPDATE T_Files SET C_Title='Titre \x80 \xC9' WHERE C_FileID=101");
    run("UPDATE T_Files SET C_Title=NULL WHERE C_FileID=102");
    ASSERT_EQ(1u, posted.size()) << "only the watched row's change";
    EXPECT_EQ(2u, posted[0].first);
    EXPECT_EQ(reinterpret_cast<intptr_t>(read), posted[0].second);
    read->Release();
    EXPECT_EQ(0, count(dynamic)) << "the read's triggers go with it";
    platform::DestroyMessageWindow(window);
    qz::CDBAccessMap::Instance().Logout();
}

// The file-id lookup: a file that is missing is "not found" (never a made-up
// id) unless the lookup may insert it; then the write builder makes it, with
// the path copied when it is set.
TEST_F(LegacySession, FileLookupFindsOrInsertsThroughTheWriteBuilder)
{
    namespace qz = drusk::qzdba15;
    ASSERT_GE(qz::CDBAccess::Login(0, u"", 0), 0);
    Raised raised = RaisedBy([&] {
        const qz::CDBFileInfo missing("C:\\Neu\\datei.mp3");
        ASSERT_EQ(1, missing.Location()) << "C: is the host's root, a fixed disk";
        try
        {
            missing.GetFileID(false, nullptr);
            ADD_FAILURE() << "a missing file was found";
        }
        catch (const FBL::Exception& e)
        {
            EXPECT_EQ(static_cast<int32_t>(0x80000014), e.EngineCode()) << e.Origin() << " " << e.ErrorMessage();
        }
        FBL::Transaction given(FBL::TransactionFactory(qz::ThreadDatabase(), 0, 0, 1, 0));
        given->Start();
        int32_t made = 0;
        try
        {
            made = missing.GetFileID(true, given.intf());
        }
        catch (const FBL::Exception& e)
        {
            FAIL() << e.Origin() << " " << e.ErrorMessage() << "\n"
                   << qz::CDBAccessMap::Instance().GetThreadAccess()->GetLastErrorText();
        }
        EXPECT_GT(made, 0);
        EXPECT_TRUE(given->Started()) << "committed and started again";
        given->Commit();
        EXPECT_EQ(made, missing.GetFileID(false, nullptr));

        // The caller's transaction is the one the lookup reads in: a row it
        // wrote and has not committed is found there, and only there.
        FBL::Transaction mine(FBL::TransactionFactory(qz::ThreadDatabase(), 0, 0, 1, 0));
        mine->Start();
        FBL::Statement write(FBL::StatementFactory(qz::ThreadDatabase(), mine.intf()));
        write->ExecuteImmediate("EXECUTE BLOCK AS DECLARE f INT; BEGIN "
                                "EXECUTE PROCEDURE SP_GET_FILENAMEID('drei.mp3') RETURNING_VALUES :f; "
                                "INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, "
                                "C_RefExtensionID, C_FileFlags) SELECT 401, :f, C_RefDirectoryID, 1, C_RefExtensionID, "
                                "0 FROM T_Files WHERE C_FileID = " +
                                std::to_string(made) + "; END");
        const qz::CDBFileInfo uncommitted("C:\\Neu\\drei.mp3");
        EXPECT_EQ(401, uncommitted.GetFileID(false, mine.intf()));
        EXPECT_EQ(static_cast<int32_t>(0x80000014), RaisedBy([&] { uncommitted.GetFileID(false, nullptr); }).engineCode)
            << "not seen outside the caller's transaction";
        mine->Rollback();
        EXPECT_EQ(made, missing.GetFileID(true, nullptr)) << "found, nothing written";

        qz::CWrite* writer = nullptr;
        ASSERT_EQ(0, qz::CWrite::Create(&writer));
        char path[] = "C:\\Neu\\zwei.mp3";
        EXPECT_EQ(0, writer->SetPath(path));
        std::strcpy(path, "C:\\Neu\\xxxx.mp3");
        int32_t id = 0;
        EXPECT_EQ(static_cast<int32_t>(0x80000000), writer->GetFileID(&id)) << "nothing written yet";
        ASSERT_EQ(0, writer->Execute());
        ASSERT_EQ(0, writer->GetFileID(&id));
        EXPECT_EQ(0, writer->Commit());
        EXPECT_EQ(3, writer->Commit()) << "no transaction running";
        writer->Release();
        EXPECT_EQ(id, qz::CDBFileInfo("C:\\Neu\\zwei.mp3").GetFileID(false, nullptr)) << "the path as it was set";
    });
    EXPECT_FALSE(raised.any) << raised.origin << " " << raised.text;
    qz::CDBAccessMap::Instance().Logout();
}

// A DISTINCT read counts its groups, not its rows.
TEST_F(LegacySession, ADistinctReadCountsItsGroups)
{
    namespace qz = drusk::qzdba15;
    ASSERT_GE(qz::CDBAccess::Login(0, u"", 0), 0);
    qz::CRead* read = nullptr;
    ASSERT_EQ(0, qz::CRead::Create(nullptr, &read));
    ASSERT_EQ(0, read->AddColumnOfInterest(qz::Col(qz::col::Directory), 1));
    int32_t groups = 0;
    EXPECT_EQ(0, read->Count(&groups));
    qz::CDataSet* row = nullptr;
    int32_t fetched = 0;
    EXPECT_EQ(0, read->ExecuteAndFetch(&row, 0));
    while (row != nullptr)
    {
        ++fetched;
        row->Release();
        row = nullptr;
        read->Fetch(&row);
    }
    read->Release();
    FBL::Database db = Plain();
    const int64_t expected = Scalar(db.intf(), "SELECT COUNT(DISTINCT C_RefDirectoryID) FROM T_Files");
    EXPECT_EQ(expected, groups);
    EXPECT_EQ(expected, fetched);
    qz::CDBAccessMap::Instance().Logout();
}

TEST_F(LegacySession, CategoriesComeParentsFirstWithIconAndRegion)
{
    IQZDB15CategoryList* list = nullptr;
    ASSERT_EQ(0, session->GetCategoryList(&list));
    ASSERT_EQ(0, list->Execute(1));
    std::vector<IQZDB15Category*> seen;
    IQZDB15Category* c = nullptr;
    int32_t status;
    while ((status = list->Fetch(&c)) >= 0)
        seen.push_back(c);
    EXPECT_EQ(static_cast<int32_t>(0x80000031), status);
    list->Release();
    ASSERT_EQ(2u, seen.size());
    IQZDB15Category* parent = seen[0];
    IQZDB15Category* child = seen[1];
    EXPECT_GT(parent->GetID(), child->GetID()) << "the child was made first";
    EXPECT_EQ(0, parent->GetParentID());
    EXPECT_EQ(nullptr, parent->GetParent());
    EXPECT_EQ(parent->GetID(), child->GetParentID());
    IQZDB15String* name = nullptr;
    ASSERT_EQ(0, parent->GetName(&name));
    EXPECT_EQ(std::u16string(u"Urlaub \u00C4"), name->GetWide());
    name->Release();
    EXPECT_EQ(2, child->GetFlags());

    // The parent of the child is borrowed and cached.
    IQZDB15Category* p1 = child->GetParent();
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(p1, child->GetParent());
    EXPECT_EQ(parent->GetID(), p1->GetID());
    EXPECT_EQ(2, p1->AddRef()) << "the cache holds the only reference";
    p1->Release();

    IQZDB15Buffer* icon = nullptr;
    ASSERT_EQ(0, parent->GetIcon(&icon));
    const std::vector<uint8_t> bytes(icon->GetData(), icon->GetData() + icon->GetSize());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF, 0x10, 0x42, 0x0D, 0x0A, 0x1A}), bytes);
    icon->Release();
    EXPECT_EQ(static_cast<int32_t>(0x80000000), child->GetIcon(&icon)) << "no icon";

    IQZDB15AssignROI* region = nullptr;
    ASSERT_EQ(0, child->GetAssignROI(101, &region));
    EXPECT_EQ(0.125f, region->GetX1());
    EXPECT_EQ(0.25f, region->GetY1());
    EXPECT_EQ(0.5f, region->GetX2());
    EXPECT_EQ(0.75f, region->GetY2());
    EXPECT_EQ(30.0f, region->GetAngle());
    EXPECT_EQ(3, region->GetAssignFlags());
    region->Release();
    region = nullptr;
    EXPECT_LT(child->GetAssignROI(102, &region), 0) << "a file without an assignment";
    EXPECT_EQ(nullptr, region);
    for (IQZDB15Category* each : seen)
        each->Release();
}

TEST_F(LegacySession, AFilesCategoriesAreExecutedAlready)
{
    IQZDB15Read* read = nullptr;
    ASSERT_EQ(0, session->CreateRead(&read));
    ASSERT_EQ(0, read->Execute(-1));
    IQZDB15DataSet* row = nullptr;
    int found = 0;
    while (read->Fetch(&row) >= 0)
    {
        int32_t id = 0;
        row->GetFileID(&id);
        IQZDB15CategoryList* list = nullptr;
        ASSERT_EQ(0, row->GetCategories(&list));
        IQZDB15Category* c = nullptr;
        int n = 0;
        while (list->Fetch(&c) >= 0)
        {
            ++n;
            IQZDB15String* name = nullptr;
            ASSERT_EQ(0, c->GetName(&name));
            EXPECT_EQ(std::u16string(u"Strand"), name->GetWide());
            name->Release();
            c->Release();
        }
        list->Release();
        EXPECT_EQ(id == 101 ? 1 : 0, n) << id;
        int32_t owned = -1;
        const int32_t st = row->IsOwnedByCurrentUser(&owned);
        if (id == 102)
        {
            EXPECT_EQ(static_cast<int32_t>(0x80000000), st) << "no owner: the caller writes user id 0";
        }
        found += id >= 101 && id <= 103;
        row->Release();
    }
    read->Release();
    EXPECT_EQ(3, found);
}

TEST_F(LegacySession, ExtensionsWithTheirMediaFlags)
{
    IQZDB15Extensions* list = nullptr;
    ASSERT_EQ(0, session->GetExtensions(&list));
    ASSERT_EQ(0, list->Execute());
    std::map<std::u16string, std::pair<int32_t, int32_t>> flags;
    IQZDB15Extension* e = nullptr;
    int32_t status;
    while ((status = list->Fetch(&e)) >= 0)
    {
        IQZDB15String* name = nullptr;
        ASSERT_EQ(0, e->GetName(&name));
        int32_t ext = -1, media = -1;
        EXPECT_EQ(0, e->GetExtensionFlags(&ext));
        e->GetMediatypeFlags(&media);
        flags[name->GetWide()] = {ext, media};
        name->Release();
        e->Release();
    }
    EXPECT_EQ(static_cast<int32_t>(0x80000031), status);
    list->Release();
    ASSERT_TRUE(flags.count(u"mp3"));
    EXPECT_EQ(std::make_pair(1, 4), flags[u"mp3"]);
}

TEST_F(LegacySession, EveryDirectoryWhateverItsFlags)
{
    IQZDB15DirIterator* it = nullptr;
    ASSERT_EQ(0, session->GetDirIterator(&it));
    ASSERT_EQ(0, it->Execute());
    std::map<std::u16string, IQZDB15Directory*> dirs;
    IQZDB15Directory* d = nullptr;
    int32_t status;
    while ((status = it->Fetch(&d)) >= 0)
    {
        IQZDB15String* text = nullptr;
        ASSERT_EQ(0, d->GetDirectory(&text));
        dirs[text->GetWide()] = d;
        text->Release();
    }
    EXPECT_EQ(static_cast<int32_t>(0x80000031), status);
    int32_t count = 0;
    ASSERT_EQ(0, it->Count(&count));
    EXPECT_EQ(static_cast<int32_t>(dirs.size()), count) << "no directory is left out";
    it->Release();
    ASSERT_TRUE(dirs.count(u"\\Net\\")) << "the directory whose flags are NULL";
    IQZDB15Directory* net = dirs[u"\\Net\\"];
    int32_t value = -1;
    EXPECT_EQ(0, net->GetFlags(&value));
    EXPECT_EQ(0, value);
    EXPECT_EQ(0, net->GetLocation(&value));
    EXPECT_EQ(4, value);
    IQZDB15String* share = nullptr;
    EXPECT_EQ(0, net->GetNetworkShare(&share));
    EXPECT_EQ(std::u16string(u"\\\\srv\\share\\"), share->GetWide());
    share->Release();
    IQZDB15String* user = nullptr;
    EXPECT_EQ(0, net->GetUserName(&user));
    EXPECT_EQ(std::u16string(u"Andr\u00E9"), user->GetWide());
    user->Release();

    IQZDB15Directory* music = dirs[u"\\Music\\Caf\u00C9\\"];
    ASSERT_NE(nullptr, music);
    EXPECT_EQ(0, music->GetFlags(&value));
    EXPECT_EQ(65536, value);
    IQZDB15String* drive = nullptr;
    EXPECT_EQ(static_cast<int32_t>(0x80000014), music->GetDrive(&drive)) << "volume 1234 is not mounted";
    ASSERT_NE(nullptr, drive) << "a soft status still hands out the string";
    EXPECT_EQ(std::u16string(u"C:"), drive->GetWide());
    drive->Release();
    IQZDB15String* path = nullptr;
    EXPECT_EQ(static_cast<int32_t>(0x80000014), music->GetFullPath(&path));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(std::u16string(u"C:\\Music\\Caf\u00C9\\"), path->GetWide());
    path->Release();
    platform::FILETIME created{};
    EXPECT_EQ(0, music->GetFolderCreationTime(&created));
    EXPECT_EQ(132000000000000000ull, platform::ToUInt64(created));
    EXPECT_EQ(static_cast<int32_t>(0x80000000), music->IsAssignedToCurrentUser(&value)) << "no user";
    EXPECT_EQ(static_cast<int32_t>(0x80000015), music->GetNetworkShare(&share));
    for (auto& [text, each] : dirs)
        each->Release();
}

TEST_F(LegacySession, BackupRecordsWithTheirFiles)
{
    IQZDB15BackupIterator* it = nullptr;
    ASSERT_EQ(0, session->GetBackupIterator(&it));
    ASSERT_EQ(0, it->Execute());
    IQZDB15BackupInfo* info = nullptr;
    ASSERT_EQ(0, it->Fetch(&info));
    int32_t file = 0, backup = 0, dir = -1;
    EXPECT_EQ(0, info->GetFileID(&file));
    EXPECT_EQ(101, file) << "the original keeps its link";
    EXPECT_EQ(0, info->GetBackupFileID(&backup));
    EXPECT_EQ(103, backup);
    platform::FILETIME when{};
    EXPECT_EQ(0, info->GetBackupTime(&when));
    EXPECT_EQ(132300000000000000ull, platform::ToUInt64(when));
    EXPECT_EQ(0, info->GetSourceDirectoryID(&dir));
    EXPECT_GT(dir, 0);
    IQZDB15String* source = nullptr;
    EXPECT_EQ(static_cast<int32_t>(0x80000014), info->GetSourceFullPath(&source));
    ASSERT_NE(nullptr, source);
    EXPECT_EQ(std::u16string(u"C:\\Music\\Caf\u00C9\\Chanson \u00E9t\u00E9.mp3"), source->GetWide());
    source->Release();
    info->Release();
    info = nullptr;
    EXPECT_EQ(static_cast<int32_t>(0x80000031), it->Fetch(&info));
    EXPECT_EQ(nullptr, info);
    int32_t count = 0;
    EXPECT_EQ(0, it->Count(&count));
    EXPECT_EQ(1, count);
    it->Release();
}

// Drives of the locations that have no mounted root: 0 and 5 answer
// 0x80000000, a share without a mapped drive 0x80000014 with the text left
// unwritten (the path forms take the stored share); a backup whose source
// volume has location 7 has no root. The rows go again at the end.
TEST_F(LegacySession, DrivesWithoutARootAndABackupAtLocationSeven)
{
    namespace qz = drusk::qzdba15;
    const auto seeded = RunSeed(database, R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE d0 INT; DECLARE d4 INT; DECLARE d5 INT; DECLARE d7 INT; DECLARE f INT; DECLARE e INT; DECLARE o INT;
BEGIN
  EXECUTE PROCEDURE SP_GET_DIRID('\Zero\', 0, 'ZERO', 9100, 'NTFS', 1, 'C:', NULL) RETURNING_VALUES :d0;
  EXECUTE PROCEDURE SP_GET_DIRID('\Gone\', 0, 'gone', 0, 'NTFS', 4, '\\nobody\gone\', NULL) RETURNING_VALUES :d4;
  EXECUTE PROCEDURE SP_GET_DIRID('\Five\', 0, 'FIVE', 9500, 'NTFS', 1, 'C:', NULL) RETURNING_VALUES :d5;
  EXECUTE PROCEDURE SP_GET_DIRID('\Seven\', 0, 'SEVEN', 9700, 'NTFS', 1, 'C:', NULL) RETURNING_VALUES :d7;
  EXECUTE PROCEDURE SP_GET_EXTENSIONID('mp3') RETURNING_VALUES :e;
  EXECUTE PROCEDURE SP_GET_FILENAMEID('z.mp3') RETURNING_VALUES :f;
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (301, :f, :d0, 1, :e, 0);
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (304, :f, :d4, 1, :e, 0);
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (305, :f, :d5, 1, :e, 0);
  EXECUTE PROCEDURE SP_GET_FILENAMEID('z.mp3.bak') RETURNING_VALUES :f;
  INSERT INTO T_Files (C_FileID, C_RefFilenameID, C_RefDirectoryID, C_LastWriteTime, C_RefExtensionID, C_FileFlags)
    VALUES (307, :f, :d7, 1, :e, 1);
  EXECUTE PROCEDURE SP_SET_BACKUP_OF(307, 'z.mp3', :d7, 1, 2) RETURNING_VALUES :o;
END^
SET TERM ; ^
COMMIT;
ALTER TRIGGER TR_BEFORE_UPDATE_VOLUME_VOLUME INACTIVE;
COMMIT;
UPDATE T_Volume SET C_Location = 0 WHERE C_VolumeSerial = 9100;
UPDATE T_Volume SET C_Location = 5 WHERE C_VolumeSerial = 9500;
UPDATE T_Volume SET C_Location = 7 WHERE C_VolumeSerial = 9700;
COMMIT;
ALTER TRIGGER TR_BEFORE_UPDATE_VOLUME_VOLUME ACTIVE;
COMMIT;
)");
    ASSERT_EQ(0, seeded.exitCode) << seeded.output;

    ASSERT_GE(qz::CDBAccess::Login(0, u"", 0), 0);
    qz::CRead* read = nullptr;
    ASSERT_EQ(0, qz::CRead::Create(new qz::CBaseCondition("C_FileID IN (301, 304, 305)"), &read));
    qz::CQZDBCol columns = qz::Col(qz::col::FileID);
    for (int id : {qz::col::Drive, qz::col::Location, qz::col::VolumeSerial, qz::col::Directory, qz::col::Filename})
        columns.set(static_cast<size_t>(id));
    ASSERT_EQ(0, read->AddColumnOfInterest(columns, 0));
    qz::CDataSet* row = nullptr;
    ASSERT_EQ(0, read->ExecuteAndFetch(&row, 0)) << "executed and the first row handed out";
    std::map<int32_t, std::tuple<int32_t, std::string, int32_t, std::string>> seen;
    while (row != nullptr)
    {
        int32_t id = 0;
        EXPECT_EQ(0, row->GetFileID(&id));
        std::string text = "untouched";
        const int32_t status = row->GetDrive(text);
        drusk::QzOSAL::QzPath path;
        const int32_t pathStatus = row->GetDrive(path);
        seen[id] = {status, text, pathStatus, path.GetPath()};
        row->Release();
        row = nullptr;
        if (read->Fetch(&row) < 0)
            break;
    }
    read->Release();
    ASSERT_EQ(3u, seen.size());
    const int32_t failed = static_cast<int32_t>(0x80000000), notFound = static_cast<int32_t>(0x80000014);
    EXPECT_EQ(std::make_tuple(failed, std::string("untouched"), failed, std::string()), seen[301]);
    EXPECT_EQ(std::make_tuple(failed, std::string("untouched"), failed, std::string()), seen[305]);
    EXPECT_EQ(std::make_tuple(notFound, std::string("untouched"), notFound, std::string("\\\\nobody\\gone\\")),
              seen[304]);

    IQZDB15BackupIterator* it = nullptr;
    ASSERT_EQ(0, session->GetBackupIterator(&it));
    ASSERT_EQ(0, it->Execute());
    IQZDB15BackupInfo* info = nullptr;
    bool found = false;
    while (it->Fetch(&info) >= 0)
    {
        int32_t backup = 0;
        EXPECT_EQ(0, info->GetBackupFileID(&backup));
        if (backup == 307)
        {
            found = true;
            IQZDB15String* source = nullptr;
            EXPECT_EQ(failed, info->GetSourceFullPath(&source)) << "location 7 has no root";
            EXPECT_EQ(nullptr, source);
            if (source != nullptr)
                source->Release();
        }
        info->Release();
        info = nullptr;
    }
    it->Release();
    EXPECT_TRUE(found);

    // A NULL name is no artist: NULL, and nothing drawn or written.
    FBL::Database db = Plain();
    const int64_t artists = Scalar(db.intf(), "SELECT COUNT(*) FROM T_Artist");
    const int64_t drawn = Scalar(db.intf(), "SELECT GEN_ID(G_ArtistID, 0) FROM RDB$DATABASE");
    EXPECT_EQ(1, Scalar(db.intf(), "SELECT COUNT(*) FROM SP_GET_ARTISTID(NULL) WHERE result IS NULL"));
    EXPECT_EQ(artists, Scalar(db.intf(), "SELECT COUNT(*) FROM T_Artist"));
    EXPECT_EQ(drawn, Scalar(db.intf(), "SELECT GEN_ID(G_ArtistID, 0) FROM RDB$DATABASE"));

    qz::CDBAccessMap::Instance().Logout();
    const auto removed = RunSeed(database, R"(DELETE FROM T_BackupInfo WHERE C_BackupFile = 307;
DELETE FROM T_Files WHERE C_RefDirectoryID IN
  (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory IN ('\Zero\', '\Gone\', '\Five\', '\Seven\'));
DELETE FROM T_Directory WHERE C_Directory IN ('\Zero\', '\Gone\', '\Five\', '\Seven\');
DELETE FROM T_Volume WHERE C_VolumeSerial IN (9100, 9500, 9700) OR C_Drive = '\\nobody\gone\';
COMMIT;
)");
    EXPECT_EQ(0, removed.exitCode) << removed.output;
}

TEST_F(LegacySession, DatabaseLocationIsTheFolderOfTheFile)
{
    IQZDB15String* location = nullptr;
    const int32_t status = session->GetDatabaseLocation(&location);
    ASSERT_TRUE(status >= 0 || status == static_cast<int32_t>(0x80000014)) << status;
    ASSERT_NE(nullptr, location);
    std::string text = location->GetAnsi();
    location->Release();
    EXPECT_EQ(folder + "/", text);
}

// The program's own copy of the code-page module says UTF-8; Drusk's copy
// keeps 1252, so WIN1252 bytes still come back as the right characters.
TEST_F(LegacySession, TheHostsSymbolsNeverReplaceDrusks)
{
    const int saved = QzOSAL::GetAnsiCodePage();
    QzOSAL::SetAnsiCodePage(QzOSAL::CodePageUtf8);
    const auto rows = SessionRows(session);
    QzOSAL::SetAnsiCodePage(saved);
    ASSERT_TRUE(rows.count(101));
    EXPECT_EQ(Text(u"Titre \u20AC \u00C9"), rows.at(101).at(10));
}

TEST_F(LegacySession, ZLogoutWithoutConnectionAnswersSix)
{
    EXPECT_EQ(0, session->Logout());
    EXPECT_EQ(6, session->Logout());
    // The session is usable again: the next call connects anew.
    IQZDB15Extensions* list = nullptr;
    ASSERT_EQ(0, session->GetExtensions(&list));
    EXPECT_EQ(0, list->Execute());
    list->Release();
}

// Ten thousand more rows: the read hands out exactly the table's count.
TEST_F(LegacySession, ZManyRowsEndOnlyAtTheEnd)
{
    const auto seeded = RunSeed(database, BulkSeedScript(10000));
    ASSERT_EQ(0, seeded.exitCode) << seeded.output;
    IQZDB15Read* read = nullptr;
    ASSERT_EQ(0, session->CreateRead(&read));
    ASSERT_EQ(0, read->Execute(-1));
    IQZDB15DataSet* row = nullptr;
    int32_t fetched = 0, status;
    while ((status = read->Fetch(&row)) >= 0)
    {
        ++fetched;
        row->Release();
    }
    EXPECT_EQ(static_cast<int32_t>(0x80000031), status);
    int32_t count = 0;
    ASSERT_EQ(0, read->Count(&count));
    read->Release();
    FBL::Database db = Plain();
    const int64_t table = Scalar(db.intf(), "SELECT COUNT(*) FROM T_Files");
    EXPECT_GE(table, 10003);
    EXPECT_EQ(table, count);
    EXPECT_EQ(table, fetched);
}

}  // namespace
}  // namespace legacytest
