// Conditions against the real server: on a small fixture of files each kind
// selects the right rows in top and nested form, names with apostrophes are
// found, every rendered column form runs, and extension lists live in views
// of their own for as long as the condition does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Drives.h"
#include "platform/Time.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/query/Conditions.h"
#include "tests/qzdba/SchemaCodeFixture.h"

namespace {

using namespace qzdba;
using qzdbatest::Lit;
using qzdbatest::Num;
using qzdbatest::One;
using qzdbatest::Sql;

// Four files on three volumes:
//   it's.mp3 on a fixed disk (serial 0x1234) in \Music\Rock'n\ (type 0), flag 8,
//            artist O'Brien, title Don't, 2001, tempo 120.2, stream flag 4,
//            in the child category;
//   song.wav on the same disk in \Music\Pop\ (type 2), title abc, in the parent category;
//   b.mp3    on the share \\srv\it's\ in \a\;
//   x.ogg    on a removable disk (serial 0x2222) in \Stick\, flag 2.
struct Fixture
{
    Fixture() : database("conditions")
    {
        FBL::IDatabase* db = database.db();
        const int rock = Dir(u"\\Music\\Rock'n\\", 0, 1, 0x1234, u"E:\\");
        const int pop = Dir(u"\\Music\\Pop\\", 2, 1, 0x1234, u"E:\\");
        const int share = Dir(u"\\a\\", 0, 4, 0, u"\\\\srv\\it's\\");
        const int stick = Dir(u"\\Stick\\", 0, 2, 0x2222, u"G:\\");
        ids["it's.mp3"] = qzdbatest::NewFile(db, rock, u"it's.mp3", 8);
        ids["song.wav"] = qzdbatest::NewFile(db, pop, u"song.wav", 0);
        ids["b.mp3"] = qzdbatest::NewFile(db, share, u"b.mp3", 0);
        ids["x.ogg"] = qzdbatest::NewFile(db, stick, u"x.ogg", 2);
        const std::u16string first = Num(ids["it's.mp3"]);
        const std::u16string second = Num(ids["song.wav"]);
        const std::string artist = One(db, u"EXECUTE PROCEDURE SP_GET_ARTISTID('O''Brien')");
        Sql(db, {u"UPDATE T_Files SET C_Title='Don''t', C_MediaCreationTm=200106151020304000, C_RefArtistID=" +
                     CWideString::FromUtf8(artist).ToU16String() + u" WHERE C_FileID=" + first,
                 u"UPDATE T_Files SET C_Title='abc' WHERE C_FileID=" + second,
                 u"INSERT INTO T_StreamInfo (C_RefFileID, C_Tempo, C_StreamFlags) VALUES (" + first + u", 120.2, 4)",
                 u"UPDATE T_Extension SET C_MediatypeFlags=1 WHERE C_Extension='mp3'"});
        // Category ids come from their generator.
        Sql(db, {u"INSERT INTO T_Category (C_Category) VALUES ('Parent')"});
        parent = std::stoi(One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='Parent'"));
        Sql(db, {u"INSERT INTO T_Category (C_Category, C_ParentID) VALUES ('Child''s', " + Num(parent) + u")"});
        child = std::stoi(One(db, u"SELECT C_CategoryID FROM T_Category WHERE C_Category='Child''s'"));
        Sql(db, {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + Num(child) + u", " + first + u")",
                 u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + Num(parent) + u", " + second +
                     u")"});
        for (const auto& [name, id] : ids)
            names[id] = name;
    }

    int Dir(const std::u16string& path, int type, int location, int serial, const std::u16string& drive)
    {
        return std::stoi(One(database.db(), u"EXECUTE PROCEDURE SP_GET_DIRID(" + Lit(path) + u", " + Num(type) +
                                                 u", 'Volume', " + Num(serial) + u", 'NTFS', " + Num(location) +
                                                 u", " + Lit(drive) + u", NULL)"));
    }

    qzdbatest::VerifiedDatabase database;
    std::map<std::string, int> ids;
    std::map<long long, std::string> names;
    int parent = 0;
    int child = 0;
};

Fixture& Files()
{
    static Fixture fixture;
    return fixture;
}

using Names = std::set<std::string>;

class ConditionDatabase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = telu::test::MakeTempFolder("conditions_drives");
        std::filesystem::create_directories(root + "/e");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig e;
        e.hostPath = root + "/e";
        e.type = platform::DRIVE_FIXED;
        e.serial = 0x1234;
        map->SetDrive(u'E', e);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"E:\\");
    }
    void TearDown() override
    {
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"E:\\");
    }

    static CDBAccess* Connection() { return Files().database.connection.get(); }
    static FBL::IDatabase* Db() { return Files().database.db(); }

    // The files a statement's first column names.
    static Names Select(const CWideString& sql)
    {
        Names result;
        for (const std::string& row : Sql(Db(), {sql.ToU16String()}))
            result.insert(Files().names[std::stoll(row)]);
        return result;
    }
    static Names Top(CBaseCondition& condition, std::initializer_list<TInternColumnID> ids = {qzdbcolFileID})
    {
        CColumnIDs columns(Connection());
        for (TInternColumnID id : ids)
            columns.Add(id);
        CWideString sql(u"SELECT T_Files.C_FileID FROM ");
        condition.WriteSQL(Connection(), sql, &columns);
        return Select(sql);
    }
    static Names Nested(CBaseCondition& condition)
    {
        CWideString sql(u"SELECT C_FileID FROM T_Files WHERE ");
        condition.WriteSQL(Connection(), sql, nullptr);
        return Select(sql);
    }

    std::string root;
};

struct Owned
{
    explicit Owned(CBaseCondition* condition) : p(condition) { p->AddRef(); }
    ~Owned() { p->Release(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    CBaseCondition* p;
};

template <class T>
CColumnCnd* Column(TInternColumnID column, T value, TComparator comparator)
{
    auto* condition = new CColumnCnd;
    condition->Set(column, &value, comparator);
    return condition;
}

CColumnCnd* TextColumn(TInternColumnID column, const char16_t* text, TComparator comparator, int32_t caseSensitive)
{
    auto* condition = new CColumnCnd;
    condition->Set(column, text, comparator, caseSensitive);
    return condition;
}

CPathCnd* Path(const char16_t* text, TComparator comparator)
{
    auto* condition = new CPathCnd;
    EXPECT_EQ(condition->Set(text, comparator), QZDB_OK);
    return condition;
}

CCombinedCondition* Both(CBaseCondition* left, CBaseCondition* right, int32_t op)
{
    Owned l(left);
    Owned r(right);
    return new CCombinedCondition(l.p, r.p, op);
}

}  // namespace

TEST_F(ConditionDatabase, EachKindSelectsItsFilesInBothForms)
{
    struct Case
    {
        const char* what;
        std::function<CBaseCondition*()> make;
        Names expected;
    };
    const Case cases[] = {
        {"file by serial, name in other case", [] { return new CFileCnd(CWideString(u"E:\\Music\\Rock'n\\IT'S.mp3"), 0x1234u, 1); },
         {"it's.mp3"}},
        {"file on a share", [] { return new CFileCnd(CWideString(u"\\\\srv\\it's\\a\\b.mp3"), CWideString(u"\\\\srv\\it's"), 4); },
         {"b.mp3"}},
        {"file on another volume", [] { return new CFileCnd(CWideString(u"E:\\Music\\Rock'n\\it's.mp3"), 0x2222u, 1); },
         {}},
        {"local file", [] { return new CLocalFileCnd(CWideString(u"E:\\Music\\Rock'n\\it's.mp3")); }, {"it's.mp3"}},
        {"directory", [] { return new CDirectoryCnd(CWideString(u"\\Music\\Pop"), 0x1234u, 1); }, {"song.wav"}},
        {"removable directory", [] { return new CDirectoryCnd(CWideString(u"\\Stick\\"), 0x2222u, 2); }, {"x.ogg"}},
        {"share directory", [] { return new CDirectoryCnd(CWideString(u"\\a\\"), CWideString(u"\\\\srv\\it's\\"), 4); },
         {"b.mp3"}},
        {"fixed disks", [] { return new CLocationCnd(-1, qzdblocsetLocalFixed); }, {"it's.mp3", "song.wav"}},
        {"local disks", [] { return new CLocationCnd(-1, qzdblocsetLocal); }, {"it's.mp3", "song.wav", "x.ogg"}},
        {"fixed and shares", [] { return new CLocationCnd(-1, qzdblocsetFixedAndNetwork); },
         {"it's.mp3", "song.wav", "b.mp3"}},
        {"plain folders everywhere", [] { return new CLocationCnd(0, qzdblocsetAll); }, {"it's.mp3", "b.mp3", "x.ogg"}},
        {"category and children", [] { return new CCategoryCnd(Files().parent, 1); }, {"it's.mp3", "song.wav"}},
        {"category only", [] { return new CCategoryCnd(Files().parent, 0); }, {"song.wav"}},
        {"child category", [] { return new CCategoryCnd(Files().child, 1); }, {"it's.mp3"}},
        {"extension", [] { return new CExtensionCnd(CWideString(u"mp3")); }, {"it's.mp3", "b.mp3"}},
        {"media type", [] { return new CMediatypeCondition(1); }, {"it's.mp3", "b.mp3"}},
        {"visible without flag 8", [] { return new CVisibilityCnd(nullptr, 8, 1); }, {"song.wav", "b.mp3", "x.ogg"}},
        {"visible to the current user", [] { return new CVisibilityCnd(Connection(), 10, 0); }, {"song.wav", "b.mp3"}},
        {"path equal", [] { return Path(u"E:\\Music\\Rock'n\\it's.mp3", qzdbcmpEqual); }, {"it's.mp3"}},
        {"path starting", [] { return Path(u"E:\\music\\", qzdbcmpStarting); }, {"it's.mp3", "song.wav"}},
        {"path containing", [] { return Path(u"Pop", qzdbcmpContaining); }, {"song.wav"}},
        {"path not containing", [] { return Path(u"'", qzdbcmpNotContaining); }, {"song.wav", "b.mp3", "x.ogg"}},
        {"artist without case", [] { return TextColumn(qzdbcolArtist, u"o'brien", qzdbcmpEqual, 0); }, {"it's.mp3"}},
        {"artist with case", [] { return TextColumn(qzdbcolArtist, u"o'brien", qzdbcmpEqual, 1); }, {}},
        {"title with case", [] { return TextColumn(qzdbcolTitle, u"Don't", qzdbcmpEqual, 1); }, {"it's.mp3"}},
        {"title containing", [] { return TextColumn(qzdbcolTitle, u"B", qzdbcmpContaining, 0); }, {"song.wav"}},
        {"file name", [] { return TextColumn(qzdbcolFilename, u"IT'S.MP3", qzdbcmpEqual, 0); }, {"it's.mp3"}},
        {"directory text", [] { return TextColumn(qzdbcolDirectory, u"\\music\\", qzdbcmpStarting, 0); },
         {"it's.mp3", "song.wav"}},
        {"volume serial text", [] { return TextColumn(qzdbcolVolumeSerial, u"8738", qzdbcmpEqual, 0); }, {"x.ogg"}},
        {"category name", [] { return TextColumn(qzdbcolCategory, u"child's", qzdbcmpEqual, 0); }, {"it's.mp3"}},
        {"year", [] { return Column(qzdbcolYear, int32_t(2001), qzdbcmpEqual); }, {"it's.mp3"}},
        {"not that year", [] { return Column(qzdbcolYear, int32_t(2001), qzdbcmpNotEqual); }, {}},
        {"tempo", [] { return Column(qzdbcolTempoInt, int32_t(120), qzdbcmpEqual); }, {"it's.mp3"}},
        {"tempo float", [] { return TextColumn(qzdbcolTempo, u"120.1", qzdbcmpGreater, 0); }, {"it's.mp3"}},
        {"stream flag", [] { return Column(qzdbcolStreamFlags, int32_t(4), qzdbcmpContaining); }, {"it's.mp3"}},
        {"flag set", [] { return Column(qzdbcolFileFlags, int32_t(8), qzdbcmpContaining); }, {"it's.mp3"}},
        {"flag clear", [] { return Column(qzdbcolFileFlags, int32_t(10), qzdbcmpNotContaining); },
         {"song.wav", "b.mp3"}},
        {"not every flag", [] { return Column(qzdbcolFileFlags, int32_t(10), qzdbcmpContainsNot); },
         {"it's.mp3", "song.wav", "b.mp3", "x.ogg"}},
        {"location", [] { return Column(qzdbcolLocation, int32_t(4), qzdbcmpEqual); }, {"b.mp3"}},
        {"no source", [] { return Column(qzdbcolSourceType, int32_t(0), qzdbcmpEqual); },
         {"it's.mp3", "song.wav", "b.mp3", "x.ogg"}},
        {"media date of the month", [] {
             platform::SYSTEMTIME t;
             t.wYear = 2001;
             t.wMonth = 6;
             t.wDay = 2;
             auto* c = new CColumnCnd;
             c->Set(qzdbcolMediaCreationTm, &t, qzdbcmpEqual, qzdbtresMonth);
             return c;
         },
         {"it's.mp3"}},
        {"two files", [] {
             return Both(new CFileCnd(CWideString(u"E:\\Music\\Rock'n\\it's.mp3"), 0x1234u, 1),
                         new CFileCnd(CWideString(u"\\\\srv\\it's\\a\\b.mp3"), CWideString(u"\\\\srv\\it's"), 4), 1);
         },
         {"it's.mp3", "b.mp3"}},
        {"fixed mp3", [] { return Both(new CLocationCnd(-1, qzdblocsetLocalFixed), new CExtensionCnd(CWideString(u"mp3")), 0); },
         {"it's.mp3"}},
        {"category or share", [] {
             return Both(Both(new CCategoryCnd(Files().parent, 1), new CMediatypeCondition(1), 0),
                         new CLocationCnd(-1, qzdblocsetFixedAndNetwork), 0);
         },
         {"it's.mp3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Owned condition(c.make());
        condition.p->Prepare(Connection());
        EXPECT_EQ(Top(*condition.p), c.expected);
        EXPECT_EQ(Nested(*condition.p), c.expected);
    }
}

TEST_F(ConditionDatabase, TopFormsWithTheirOwnTablesRunWithThoseTablesSelected)
{
    const std::initializer_list<TInternColumnID> wide = {
        qzdbcolFileID,    qzdbcolFilename,   qzdbcolDirectory,    qzdbcolDrive,       qzdbcolVolumeName,
        qzdbcolExtension, qzdbcolArtist,     qzdbcolTempo,        qzdbcolHRes,        qzdbcolDirectoryType,
        qzdbcolLocation,  qzdbcolMediatypeFlags, qzdbcolSPInstr,  qzdbcolSPInstrGroup, qzdbcolSPStyle,
        qzdbcolSPStyleGroup, qzdbcolFaveFlags, qzdbcolStreamFlags, qzdbcolLocAudioID2, qzdbcolUser};
    const std::function<CBaseCondition*()> makers[] = {
        [] { return new CLocationCnd(-1, qzdblocsetLocalFixed); },
        [] { return new CMediatypeCondition(1); },
        [] { return new CFavouriteSongsCondition(1); },
        [] { return new CCategoryCnd(Files().parent, 0); },
        [] { return new CCategoryCnd(Files().parent, 1); },
        [] { return Column(qzdbcolStreamFlags, int32_t(4), qzdbcmpContaining); },
        [] { return Column(qzdbcolLocAudioID2, int64_t(5), qzdbcmpEqual); },
        [] { return TextColumn(qzdbcolSPInstrGroup, u"x'y", qzdbcmpEqual, 0); },
        [] { return TextColumn(qzdbcolSPStyleGroup, u"x'y", qzdbcmpNotEqual, 1); },
    };
    for (const auto& make : makers)
    {
        Owned condition(make());
        CWideString text;
        condition.p->WriteSQL(Connection(), text, nullptr);
        SCOPED_TRACE(text.ToUtf8());
        EXPECT_NO_THROW(Top(*condition.p, wide));
    }
    Owned location(new CLocationCnd(-1, qzdblocsetLocalFixed));
    EXPECT_EQ(Top(*location.p, {qzdbcolFileID, qzdbcolDirectory, qzdbcolVolumeSerial}), (Names{"it's.mp3", "song.wav"}));
}

TEST_F(ConditionDatabase, EveryColumnFormRuns)
{
    const std::initializer_list<TInternColumnID> few = {qzdbcolFileID};
    const std::initializer_list<TInternColumnID> wide = {qzdbcolFileID, qzdbcolFilename, qzdbcolVolumeName,
                                                         qzdbcolArtist, qzdbcolBitrate, qzdbcolSPInstr,
                                                         qzdbcolSPStyle, qzdbcolHRes};
    platform::SYSTEMTIME when;
    when.wYear = 2001;
    when.wMonth = 2;
    when.wDay = 28;
    when.wHour = 13;
    const int32_t number = 12;
    const int64_t big = 12;
    const float real = 1.5f;
    const TComparator comparators[] = {qzdbcmpEqual, qzdbcmpNotEqual, qzdbcmpGreater, qzdbcmpContaining,
                                       qzdbcmpStarting, qzdbcmpContainsNot};
    int ran = 0;
    for (int id = 0; id < kColumnIDCount; ++id)
    {
        const auto column = static_cast<TInternColumnID>(id);
        std::vector<std::function<void(CColumnCnd&, TComparator)>> setters = {
            [&](CColumnCnd& c, TComparator cmp) {
                // Number columns that take text: a text that is no number
                // fails when the engine converts it, not when it prepares.
                const std::set<int> numbers = {0, 2, 17};
                c.Set(column, numbers.count(column) != 0 ? u"3" : u"1'2", cmp, 0);
            },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, u"7", cmp, 1); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, static_cast<const char16_t*>(nullptr), cmp, 0); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, &real, cmp); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, &number, cmp); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, static_cast<const int32_t*>(nullptr), cmp); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, &big, cmp); },
            [&](CColumnCnd& c, TComparator cmp) { c.Set(column, static_cast<const int64_t*>(nullptr), cmp); },
            [&](CColumnCnd& c, TComparator cmp) {
                for (int res = 0; res <= 3; ++res)
                    c.Set(column, &when, cmp, static_cast<TTimeResolution>(res));
            },
            [&](CColumnCnd& c, TComparator cmp) {
                c.Set(column, static_cast<const platform::SYSTEMTIME*>(nullptr), cmp, qzdbtresDay);
            },
        };
        for (const auto& set : setters)
            for (TComparator comparator : comparators)
            {
                Owned condition(new CColumnCnd);
                auto* column = static_cast<CColumnCnd*>(condition.p);
                try
                {
                    set(*column, comparator);
                }
                catch (const CFBLExtensionException&)
                {
                    // Refused before it reaches the database: the tests of
                    // the column texts check the reasons.
                    continue;
                }
                SCOPED_TRACE(column->GetText().ToUtf8());
                ++ran;
                EXPECT_NO_THROW(Top(*condition.p, few));
                EXPECT_NO_THROW(Top(*condition.p, wide));
                EXPECT_NO_THROW(Nested(*condition.p));
            }
    }
    EXPECT_GT(ran, 200);
}

TEST_F(ConditionDatabase, ExtensionListsLiveInAViewOfTheirOwn)
{
    const auto pinned = CExtensionCnd::SetViewNumberSource([] { return 42; });
    const char16_t viewExists[] = u"SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='DYN_VIEW_0042'";
    {
        Owned mp3(new CExtensionCnd(CWideString(u"mp3")));
        Owned ogg(new CExtensionCnd(CWideString(u"ogg")));
        auto* list = static_cast<CExtensionCnd*>(mp3.p);
        list->Append(*static_cast<CExtensionCnd*>(ogg.p));
        EXPECT_EQ(One(Db(), viewExists), "0");
        list->Prepare(Connection());
        EXPECT_EQ(list->GetViewName().ToUtf8(), "DYN_VIEW_0042");
        EXPECT_EQ(list->GetText().ToUtf8(), "EXISTS (SELECT * FROM DYN_VIEW_0042 WHERE C_ExtensionID=T_Files.c_refextensionid)");
        EXPECT_EQ(One(Db(), viewExists), "1");
        EXPECT_EQ(Top(*list), (Names{"it's.mp3", "b.mp3", "x.ogg"}));
        EXPECT_EQ(Nested(*list), (Names{"it's.mp3", "b.mp3", "x.ogg"}));

        // A second list finds the name taken and moves on to the next one.
        Owned wav(new CExtensionCnd(CWideString(u"wav")));
        auto* other = static_cast<CExtensionCnd*>(wav.p);
        other->Append(*static_cast<CExtensionCnd*>(ogg.p));
        EXPECT_EQ(Nested(*other), (Names{"song.wav", "x.ogg"}));
        EXPECT_EQ(other->GetViewName().ToUtf8(), "DYN_VIEW_0043");

        // A list inside a combination makes its view when the combination is prepared.
        Owned aac(new CExtensionCnd(CWideString(u"aac")));
        static_cast<CExtensionCnd*>(aac.p)->Append(*static_cast<CExtensionCnd*>(wav.p));
        Owned combined(new CCombinedCondition(new CLocationCnd(-1, qzdblocsetAll), aac.p, 0));
        combined.p->Prepare(Connection());
        EXPECT_EQ(static_cast<CExtensionCnd*>(aac.p)->GetViewName().ToUtf8(), "DYN_VIEW_0044");

        // A list that grows after its view was made gets a view of the whole list.
        list->Append(*static_cast<CExtensionCnd*>(wav.p));
        EXPECT_EQ(Nested(*list), (Names{"it's.mp3", "song.wav", "b.mp3", "x.ogg"}));
        EXPECT_EQ(list->GetViewName().ToUtf8(), "DYN_VIEW_0042");
    }
    EXPECT_EQ(One(Db(), viewExists), "0");
    EXPECT_EQ(One(Db(), u"SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING WITH 'DYN_VIEW_'"), "0");
    CExtensionCnd::SetViewNumberSource(pinned);
}

// it's.mp3 holds C_MediaCreationTm 2001-06-15 10:20:30.400. The fields a
// time resolution replaces are not looked at, so a year may come as
// 2001-00-00 and a month as 2001-06-00; the year column always means the
// whole year. The fields a span keeps must make a date the column can hold.
TEST_F(ConditionDatabase, DateSpansIgnoreTheFieldsTheirResolutionReplaces)
{
    auto date = [](uint16_t year, uint16_t month, uint16_t day) {
        platform::SYSTEMTIME t;
        t.wYear = year;
        t.wMonth = month;
        t.wDay = day;
        t.wHour = 10;
        t.wDayOfWeek = 5;
        return t;
    };
    struct Case
    {
        TInternColumnID column;
        platform::SYSTEMTIME value;
        TComparator comparator;
        int resolution;
        int32_t status;
        std::string text;  // the condition's text, or the refusal's message
        Names files;
    };
    const std::string year2001 =
        " (C_MediaCreationTm >= '200100000000000000' AND C_MediaCreationTm <= '200112312359599990') ";
    const Names all{"it's.mp3", "song.wav", "b.mp3", "x.ogg"};
    const Case cases[] = {
        {qzdbcolMediaCreationTm, date(2001, 0, 0), qzdbcmpEqual, 3, 0, year2001, {"it's.mp3"}},
        {qzdbcolMediaCreationTm, date(2001, 6, 0), qzdbcmpEqual, 2, 0,
         " (C_MediaCreationTm >= '200106000000000000' AND C_MediaCreationTm <= '200106312359599990') ", {"it's.mp3"}},
        {qzdbcolMediaCreationTm, date(2000, 0, 0), qzdbcmpNotEqual, 3, 0,
         " (C_MediaCreationTm < '200000000000000000' OR C_MediaCreationTm > '200012312359599990') ", {"it's.mp3"}},
        {qzdbcolMediaCreationTm, date(2001, 0, 0), qzdbcmpGreater, 3, 0, " C_MediaCreationTm > '200112312359599990'",
         {}},
        {qzdbcolMediaCreationTm, date(2001, 0, 0), qzdbcmpGreaterOrEqual, 3, 0,
         " C_MediaCreationTm >= '200100000000000000'", {"it's.mp3"}},
        // The digit form carries day and month 0 at any resolution.
        {qzdbcolMediaCreationTm, date(2001, 6, 0), qzdbcmpGreaterOrEqual, 0, 0,
         " C_MediaCreationTm >= '200106001000000000'", {"it's.mp3"}},
        {qzdbcolYear, date(2001, 0, 0), qzdbcmpEqual, 0, 0, year2001, {"it's.mp3"}},
        {qzdbcolYear, date(2001, 0, 0), qzdbcmpEqual, 1, 0, year2001, {"it's.mp3"}},
        {qzdbcolYear, date(2001, 6, 15), qzdbcmpLessOrEqual, 2, 0, " C_MediaCreationTm <= '200112312359599990'",
         {"it's.mp3"}},
        // Time stamps get real calendar days.
        {qzdbcolDBInsertTm, date(2000, 0, 0), qzdbcmpGreater, 3, 0, " C_DBInsertTm > '2000-12-31 23:59:59'", all},
        {qzdbcolLastDBWriteTime, date(2001, 0, 0), qzdbcmpEqual, 3, 0,
         " (C_LastDBWriteTime >= '2001-01-01 00:00:00' AND C_LastDBWriteTime <= '2001-12-31 23:59:59') ", {}},
        {qzdbcolLastUseTm, date(2001, 2, 0), qzdbcmpEqual, 2, 0,
         " (C_LastUseTm >= '2001-02-01 00:00:00' AND C_LastUseTm <= '2001-02-28 23:59:59') ", {}},
        // Refused: a field the span keeps is no date.
        {qzdbcolLastUseTm, date(2001, 0, 0), qzdbcmpEqual, 2, QZDB_E_INVALIDARG, "Time conversion failed!", {}},
        {qzdbcolDBInsertTm, date(2001, 6, 0), qzdbcmpEqual, 1, QZDB_E_INVALIDARG, "Time conversion failed!", {}},
        {qzdbcolMediaCreationTm, date(2001, 13, 1), qzdbcmpEqual, 0, QZDB_E_INVALIDARG, "Time conversion failed!",
         {}},
        {qzdbcolYear, date(10000, 0, 0), qzdbcmpEqual, 3, QZDB_E_INVALIDARG, "Time conversion failed!", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        Owned condition(new CColumnCnd);
        auto* column = static_cast<CColumnCnd*>(condition.p);
        int32_t status = 0;
        std::string text;
        try
        {
            column->Set(c.column, &c.value, c.comparator, static_cast<TTimeResolution>(c.resolution));
            text = column->GetText().ToUtf8();
        }
        catch (const CFBLExtensionException& e)
        {
            status = e.GetStatus();
            text = CWideString(e.ErrorMessage()).ToUtf8();
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text, c.text);
        if (status != 0)
            continue;
        EXPECT_EQ(Top(*condition.p), c.files);
        EXPECT_EQ(Nested(*condition.p), c.files);
    }
}

// Column 81 has source tables of its own but no where text: its top form is
// the plain one around the sub-select.
TEST_F(ConditionDatabase, StreamFlagsTopFormIsTheSubSelect)
{
    struct Case
    {
        int32_t flags;
        TComparator comparator;
        std::initializer_list<TInternColumnID> ids;
        std::string top;
        Names files;
    };
    const Case cases[] = {
        {4, qzdbcmpContaining,
         {qzdbcolFileID},
         " T_Files  WHERE (C_FileID IN (SELECT C_RefFileID FROM T_StreamInfo WHERE bin_and(C_StreamFlags,4)=4))",
         {"it's.mp3"}},
        {4, qzdbcmpNotContaining,
         {qzdbcolFileID, qzdbcolBitrate},
         " T_Files  LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID WHERE (C_FileID IN (SELECT "
         "C_RefFileID FROM T_StreamInfo WHERE bin_and(C_StreamFlags,4)=0))",
         {}},
        {2, qzdbcmpNotContaining,
         {qzdbcolFileID, qzdbcolStreamFlags},
         " T_Files  LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID WHERE (C_FileID IN (SELECT "
         "C_RefFileID FROM T_StreamInfo WHERE bin_and(C_StreamFlags,2)=0))",
         {"it's.mp3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.top);
        Owned condition(Column(qzdbcolStreamFlags, c.flags, c.comparator));
        CColumnIDs columns(Connection());
        for (TInternColumnID id : c.ids)
            columns.Add(id);
        CWideString top;
        condition.p->WriteSQL(Connection(), top, &columns);
        EXPECT_EQ(top.ToUtf8(), c.top);
        EXPECT_EQ(Top(*condition.p, c.ids), c.files);
        EXPECT_EQ(Nested(*condition.p), c.files);
    }
}
