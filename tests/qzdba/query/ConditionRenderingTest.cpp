// The SQL that conditions write: combinations in top and nested form, the
// kinds with source tables of their own (and the joins they leave out),
// path, directory and file texts with apostrophes, comparators and flags.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/query/ChangeNotification.h"
#include "qzdba/query/Conditions.h"
#include "qzdba/schema/ColumnIDs.h"
#include "qzdba/schema/DBDesign.h"

namespace {

using namespace qzdba;

// A connection without a database: enough for the catalogue's joins.
class ConditionRendering : public ::testing::Test
{
protected:
    ConditionRendering() : connection(new CDBAccess(&design)) { connection->AddRef(); }
    ~ConditionRendering() override { connection->Release(); }

    std::string Top(CBaseCondition& condition, std::initializer_list<TInternColumnID> ids)
    {
        CColumnIDs columns(connection);
        for (TInternColumnID id : ids)
            columns.Add(id);
        CWideString sql;
        condition.WriteSQL(connection, sql, &columns);
        return sql.ToUtf8();
    }
    std::string Nested(CBaseCondition& condition)
    {
        CWideString sql;
        condition.WriteSQL(connection, sql, nullptr);
        return sql.ToUtf8();
    }

    CDBDesign design;
    CDBAccess* connection;
};

// Holds one reference of a new condition.
template <class T>
struct Held
{
    template <class... A>
    explicit Held(A&&... args) : p(new T(std::forward<A>(args)...))
    {
        p->AddRef();
    }
    ~Held() { p->Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return p; }
    T& operator*() const { return *p; }
    T* p;
};

int32_t StatusOf(const std::function<void()>& step)
{
    try
    {
        step();
    }
    catch (const CFBLExtensionException& e)
    {
        return e.GetStatus();
    }
    return 0;
}

std::string MessageOf(const std::function<void()>& step)
{
    try
    {
        step();
    }
    catch (const CFBLExtensionException& e)
    {
        return CWideString(e.ErrorMessage()).ToUtf8();
    }
    return "";
}

const char kFileA[] =
    "C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\Music\\Rock''n\\' AND "
    "C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE T_Volume.C_VolumeSerial='4660' AND "
    "T_Volume.C_Location='1'))\t\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
    "T_Filename.C_Filename='It''s.mp3')";
const char kFileB[] =
    "C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\a\\' AND "
    "C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE T_Volume.C_Drive='\\\\srv\\it''s\\' AND "
    "T_Volume.C_Location='4'))\t\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
    "T_Filename.C_Filename='B.mp3')";

TEST_F(ConditionRendering, FileConditionsQuoteEveryTextAndKeepTheNamesCase)
{
    Held<CFileCnd> local(CWideString(u"E:\\Music\\Rock'n\\It's.mp3"), 0x1234u, 1);
    Held<CFileCnd> share(CWideString(u"\\\\srv\\it's\\a\\B.mp3"), CWideString(u"\\\\srv\\it's"), 4);
    EXPECT_EQ(Nested(*local), std::string("(") + kFileA + ")");
    EXPECT_EQ(Nested(*share), std::string("(") + kFileB + ")");
    EXPECT_EQ(Top(*local, {qzdbcolFilename}),
              std::string(" T_Files  LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID  WHERE (") +
                  kFileA + ")");
}

TEST_F(ConditionRendering, CombinationsWriteTheirChildrenInTheRightForm)
{
    Held<CBaseCondition> a(CWideString(u"a=1"), TColumnSet(qzdbcolTitle));
    Held<CBaseCondition> b(CWideString(u"b=2"), TColumnSet(qzdbcolArtist));
    Held<CBaseCondition> c(CWideString(u"c=3"), TColumnSet());
    Held<CFileCnd> f1(CWideString(u"E:\\Music\\Rock'n\\It's.mp3"), 0x1234u, 1);
    Held<CFileCnd> f2(CWideString(u"\\\\srv\\it's\\a\\B.mp3"), CWideString(u"\\\\srv\\it's"), 4);

    Held<CCombinedCondition> files(f1.p, f2.p, 1);
    EXPECT_EQ(Top(*files, {qzdbcolFileID}),
              std::string(" T_Files  WHERE ((") + kFileA + ") OR (" + kFileB + "))");

    Held<CCombinedCondition> ab(a.p, b.p, 0);
    EXPECT_EQ(Top(*ab, {qzdbcolFileID}), " T_Files  WHERE (a=1) AND  (b=2)");
    EXPECT_EQ(Nested(*ab), "((a=1) AND (b=2))");

    // A combined left child: the right one writes the top form.
    Held<CCombinedCondition> nested(ab.p, c.p, 0);
    EXPECT_EQ(Top(*nested, {qzdbcolFileID}), " T_Files  WHERE (c=3) AND  ((a=1) AND (b=2))");
    Held<CCombinedCondition> either(ab.p, c.p, 1);
    EXPECT_EQ(Top(*either, {qzdbcolFileID}), " T_Files  WHERE (((a=1) AND (b=2)) OR (c=3))");

    // Missing children: a foreign object or null.
    Held<CCombinedCondition> rightOnly(nullptr, c.p, 0);
    EXPECT_EQ(Top(*rightOnly, {qzdbcolFileID}), " T_Files  WHERE (c=3)");
    EXPECT_EQ(Nested(*rightOnly), "((c=3))");
    Held<CCombinedCondition> combinedOnly(ab.p, nullptr, 0);
    EXPECT_EQ(Top(*combinedOnly, {qzdbcolFileID}), " T_Files  WHERE ((a=1) AND (b=2))");

    TColumnSet ids;
    nested->GetColumnIDs(ids);
    EXPECT_EQ(ids, qzdbcolTitle | qzdbcolArtist);
}

TEST_F(ConditionRendering, CombinationsHoldTheirChildren)
{
    auto* left = new CBaseCondition(CWideString(u"a=1"), TColumnSet());
    left->AddRef();
    auto* combined = new CCombinedCondition(left, nullptr, 0);
    combined->AddRef();
    EXPECT_EQ(left->RefCount(), 2);
    EXPECT_EQ(left->Release(), 1);
    EXPECT_EQ(Nested(*combined), "((a=1))");
    EXPECT_EQ(combined->Release(), 0);
}

TEST_F(ConditionRendering, KindsWithTheirOwnTablesLeaveThoseTablesJoinsOut)
{
    struct Case
    {
        std::function<CBaseCondition*()> make;
        std::initializer_list<TInternColumnID> ids;
        const char* top;
        const char* nested;
    };
    const Case cases[] = {
        {[] { return new CLocationCnd(1, qzdblocsetFixedAndNetwork); },
         {qzdbcolFilename, qzdbcolDirectory, qzdbcolVolumeName, qzdbcolLocation},
         " T_Volume JOIN T_Directory ON (C_RefVolumeID=C_VolumeID AND bin_and(C_DirectoryType,-2)=0) JOIN T_Files ON "
         "C_RefDirectoryID=C_DirectoryID  LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID  WHERE "
         "(C_Location=1 OR C_Location=4)",
         " (C_RefDirectoryID IN ( SELECT C_DirectoryID FROM T_Directory WHERE bin_and(C_DirectoryType,-2)=0 AND "
         "C_RefVolumeID IN (SELECT C_VolumeID FROM T_Volume WHERE (C_Location=1 OR C_Location=4))))"},
        {[] { return new CLocationCnd(6, qzdblocsetLocal); },
         {qzdbcolFileID},
         " T_Volume JOIN T_Directory ON (C_RefVolumeID=C_VolumeID AND bin_and(C_DirectoryType,-7)=0) JOIN T_Files ON "
         "C_RefDirectoryID=C_DirectoryID  WHERE (C_Location>0 AND C_Location<4)",
         " (C_RefDirectoryID IN ( SELECT C_DirectoryID FROM T_Directory WHERE bin_and(C_DirectoryType,-7)=0 AND "
         "C_RefVolumeID IN (SELECT C_VolumeID FROM T_Volume WHERE (C_Location>0 AND C_Location<4))))"},
        {[] { return new CMediatypeCondition(5); },
         {qzdbcolExtension, qzdbcolMediatypeFlags, qzdbcolArtist},
         "T_Extension LEFT JOIN T_Files ON C_ExtensionID=C_RefExtensionID  LEFT JOIN T_Artist ON "
         "T_Artist.C_ArtistID=C_RefArtistID  WHERE bin_and(C_MediatypeFlags,5)!=0",
         "C_RefExtensionID IN (SELECT C_ExtensionID FROM T_Extension WHERE bin_and(C_MediatypeFlags,5)!=0)"},
        {[] { return new CFavouriteSongsCondition(0); },
         {qzdbcolFaveFlags},
         "T_FavouriteSongs LEFT JOIN T_Files ON T_FavouriteSongs.C_FaveRefFileID=T_Files.C_FileID  WHERE "
         "C_FaveRefFileID IS NOT NULL",
         "C_FileID IN (SELECT C_FaveRefFileID FROM T_FavouriteSongs WHERE C_FaveRefFileID IS NOT NULL)"},
        {[] { return new CFavouriteSongsCondition(3); },
         {qzdbcolFileID},
         "T_FavouriteSongs LEFT JOIN T_Files ON T_FavouriteSongs.C_FaveRefFileID=T_Files.C_FileID  WHERE "
         "bin_and(C_FaveFlags,8)=0",
         "C_FileID IN (SELECT C_FaveRefFileID FROM T_FavouriteSongs WHERE bin_and(C_FaveFlags,8)=0)"},
        {[] { return new CCategoryCnd(12, 1); },
         {qzdbcolTitle},
         "SP_GET_CAT_MEMBERS('12') INNER JOIN T_Files ON SP_GET_CAT_MEMBERS.C_CatAFileID=C_FileID  WHERE 1=1 ",
         "(C_FileID IN ( SELECT C_CatAFileID FROM SP_GET_CAT_MEMBERS('12') ))"},
        {[] { return new CCategoryCnd(12, 0); },
         {qzdbcolArtist},
         "T_CatAssign INNER JOIN T_Files ON T_CatAssign.C_RefFileID=C_FileID LEFT JOIN T_Artist ON "
         "T_Artist.C_ArtistID=C_RefArtistID  WHERE  T_CatAssign.C_RefCategoryID=12",
         " (EXISTS (SELECT C_RefFileID FROM T_CatAssign WHERE T_CatAssign.C_RefFileID=T_Files.C_FileID AND "
         "C_RefCategoryID=12))"},
        {[] { return new CExtensionCnd(CWideString(u"o'k")); },
         {qzdbcolFileID},
         " T_Files  WHERE (C_RefExtensionID=(SELECT C_ExtensionID FROM T_Extension WHERE C_Extension='o''k'))",
         "(C_RefExtensionID=(SELECT C_ExtensionID FROM T_Extension WHERE C_Extension='o''k'))"},
        {[] { return new CVisibilityCnd(nullptr, 0, 1); }, {qzdbcolFileID}, " T_Files  WHERE (1=1)", "(1=1)"},
        {[] { return new CVisibilityCnd(nullptr, 3, 1); },
         {qzdbcolFileID},
         " T_Files  WHERE ( bin_and(C_FileFlags,3)=0)",
         "( bin_and(C_FileFlags,3)=0)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nested);
        CBaseCondition* condition = c.make();
        condition->AddRef();
        EXPECT_EQ(Top(*condition, c.ids), c.top);
        EXPECT_EQ(Nested(*condition), c.nested);
        condition->Release();
    }
}

TEST_F(ConditionRendering, ColumnSetsNameWhatTheConditionTests)
{
    struct Case
    {
        std::function<CBaseCondition*()> make;
        TColumnSet ids;
    };
    const Case cases[] = {
        {[] { return new CLocationCnd(1, qzdblocsetAll); }, TColumnSet(qzdbcolRefDirectoryID)},
        {[] { return new CCategoryCnd(1, 1); }, TColumnSet()},
        {[] { return new CMediatypeCondition(1); }, TColumnSet(qzdbcolMediatypeFlags)},
        {[] { return new CFavouriteSongsCondition(1); }, TColumnSet(qzdbcolFaveFlags)},
        {[] { return new CExtensionCnd(CWideString(u"mp3")); }, TColumnSet(qzdbcolRefExtensionID)},
        {[] { return new CDirectoryCnd(CWideString(u"\\a\\"), 3); }, TColumnSet(qzdbcolRefDirectoryID)},
        {[] { return new CFileCnd(CWideString(u"E:\\a.mp3"), 1u, 1); },
         qzdbcolFileID | qzdbcolRefFilenameID | qzdbcolRefDirectoryID},
        {[] { return new CPathCnd(); }, TColumnSet()},
    };
    for (const Case& c : cases)
    {
        CBaseCondition* condition = c.make();
        condition->AddRef();
        TColumnSet ids;
        condition->GetColumnIDs(ids);
        EXPECT_EQ(ids, c.ids);
        condition->Release();
    }
}

TEST_F(ConditionRendering, DirectoryConditionsByVolumeQuoteDirectoryAndShare)
{
    Held<CDirectoryCnd> bySerial(CWideString(u"\\Rock'n\\Roll"), 0x80000001u, 2);
    EXPECT_EQ(Nested(*bySerial),
              "(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\Rock''n\\Roll\\' "
              " AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE (T_Volume.C_Location='2' AND "
              "T_Volume.C_VolumeSerial='-2147483647'))))");
    Held<CDirectoryCnd> byShare(CWideString(u"\\a\\"), CWideString(u"\\\\srv\\it's"), 4);
    EXPECT_EQ(Nested(*byShare),
              "(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\a\\'  AND "
              "C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE (T_Volume.C_Location='4' AND "
              "T_Volume.C_Drive='\\\\srv\\it''s\\'))))");
    Held<CDirectoryCnd> byId(CWideString(u"\\a"), 17);
    EXPECT_EQ(Nested(*byId), "(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE "
                             "T_Directory.C_Directory='\\a\\'  AND C_RefVolumeID=17))");
}

TEST_F(ConditionRendering, LocationsOutsideTheirFormAreRefusedAtCreation)
{
    const std::function<void()> steps[] = {
        [] { CDirectoryCnd(CWideString(u"\\a\\"), 1u, 4); },
        [] { CDirectoryCnd(CWideString(u"\\a\\"), 1u, 0); },
        [] { CDirectoryCnd(CWideString(u"\\a\\"), CWideString(u"\\\\s\\x"), 1); },
        [] { CDirectoryCnd(CWideString(u"\\a\\"), CWideString(), 4); },
        [] { CFileCnd(CWideString(u"E:\\a.mp3"), 1u, 5); },
        [] { CFileCnd(CWideString(u"E:\\a.mp3"), CWideString(u"\\\\s\\x"), 2); },
        [] { CLocationCnd(1, static_cast<TLocationSet>(0)); },
        [] { CLocationCnd(1, static_cast<TLocationSet>(5)); },
    };
    for (const auto& step : steps)
        EXPECT_EQ(StatusOf(step), QZDB_E_INVALIDARG);
}

TEST_F(ConditionRendering, PathConditionsCompareFolderAndName)
{
    const char k[] = " COLLATE UTF8_FILESYS_QZ";
    struct Case
    {
        TComparator comparator;
        std::string text;
    };
    const std::string dirIs = "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory";
    const std::string nameIs = "C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename";
    const Case cases[] = {
        {qzdbcmpEqual, dirIs + "='\\Rock''n\\') AND " + nameIs + "='It''s.mp3')"},
        {qzdbcmpNotEqual, dirIs + "!='\\Rock''n\\') OR " + nameIs + "!='It''s.mp3')"},
        {qzdbcmpLess, dirIs + "<'\\Rock''n\\') OR ( " + dirIs + "='\\Rock''n\\') AND " + nameIs + "<'It''s.mp3'))"},
        {qzdbcmpGreaterOrEqual,
         dirIs + ">='\\Rock''n\\') OR ( " + dirIs + "='\\Rock''n\\') AND " + nameIs + ">='It''s.mp3'))"},
        {qzdbcmpContaining, dirIs + " CONTAINING 'E:\\Rock''n\\It''s.mp3') OR " + nameIs +
                                " CONTAINING 'E:\\Rock''n\\It''s.mp3')"},
        {qzdbcmpNotContaining,
         "C_RefDirectoryID NOT IN (SELECT C_DirectoryID FROM T_Directory WHERE C_Directory CONTAINING "
         "'E:\\Rock''n\\It''s.mp3') AND C_RefFilenameID NOT IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename "
         "CONTAINING 'E:\\Rock''n\\It''s.mp3')"},
        {qzdbcmpStarting, "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE UPPER(C_Directory) "
                          "STARTING WITH UPPER('\\Rock''n\\'" + std::string(k) + "))"},
        {qzdbcmpNotStarting,
         "C_RefDirectoryID IN (SELECT C_DirectoryID FROM T_Directory WHERE UPPER(C_Directory) NOT STARTING WITH "
         "UPPER('\\Rock''n\\'" + std::string(k) + ")) OR C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename "
         "WHERE UPPER(C_Filename) NOT STARTING WITH UPPER('It''s.mp3'" + std::string(k) + "))"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.comparator);
        Held<CPathCnd> path;
        ASSERT_EQ(path->Set(u"E:\\Rock'n\\It's.mp3", c.comparator), QZDB_OK);
        EXPECT_EQ(Nested(*path), "(" + c.text + ")");
    }
    Held<CPathCnd> path;
    EXPECT_EQ(path->Set(nullptr, qzdbcmpEqual), QZDB_E_INVALIDARG);
    EXPECT_EQ(path->Set(u"E:\\a.mp3", qzdbcmpContainsNot), QZDB_E_NOT_SUPPORTED);
    EXPECT_EQ(StatusOf([&] { path->Set(u"E:\\a.mp3", static_cast<TComparator>(11)); }), QZDB_E_INVALIDARG);
}

TEST_F(ConditionRendering, ComparatorsAndFlagComparisonsGiveTheirTexts)
{
    const char* plain[] = {"=",  "!=", "<", ">", "<=", ">=", " CONTAINING ", " NOT CONTAINING ", " STARTING ",
                           " NOT STARTING ", "#NO_CONTAINS_NOT_COMPARE_FOR_THIS_COLUMN#"};
    for (int c = 0; c <= 10; ++c)
        EXPECT_EQ(CWideString(ComparatorToSQL(static_cast<TComparator>(c), false)).ToUtf8(), plain[c]);
    EXPECT_EQ(CWideString(ComparatorToSQL(qzdbcmpEqual, true)).ToUtf8(), " IS ");
    EXPECT_EQ(CWideString(ComparatorToSQL(qzdbcmpNotEqual, true)).ToUtf8(), " IS NOT ");
    EXPECT_EQ(MessageOf([] { ComparatorToSQL(qzdbcmpLess, true); }), "Invalid comparator on NULL!");
    EXPECT_EQ(MessageOf([] { ComparatorToSQL(static_cast<TComparator>(-1), false); }), "Invalid comparator!");
    EXPECT_EQ(StatusOf([] { ComparatorToSQL(static_cast<TComparator>(11), false); }), QZDB_E_INVALIDARG);

    struct Case
    {
        TComparator comparator;
        const char* text;
    };
    const Case flags[] = {
        {qzdbcmpEqual, "C_FileFlags=8"},
        {qzdbcmpNotEqual, "C_FileFlags!=8"},
        {qzdbcmpContaining, "bin_and(C_FileFlags,8)=8"},
        {qzdbcmpNotContaining, "bin_and(C_FileFlags,8)=0"},
        {qzdbcmpContainsNot, "bin_and(C_FileFlags,8)!=8"},
    };
    for (const Case& c : flags)
    {
        CWideString out;
        WriteFlagComparison(out, c.comparator, u"C_FileFlags", CWideString(ComparatorToSQL(c.comparator, false)),
                            CWideString(u"8"));
        EXPECT_EQ(out.ToUtf8(), c.text);
    }
    for (TComparator c : {qzdbcmpLess, qzdbcmpGreater, qzdbcmpLessOrEqual, qzdbcmpGreaterOrEqual, qzdbcmpStarting,
                          qzdbcmpNotStarting})
    {
        CWideString out;
        EXPECT_EQ(MessageOf([&] { WriteFlagComparison(out, c, u"C_FileFlags", CWideString(u"<"), CWideString(u"8")); }),
                  "Invalid comparator on flags!");
    }
}

TEST_F(ConditionRendering, ExtensionListsGrowWhenCombined)
{
    Held<CExtensionCnd> mp3(CWideString(u"mp3"));
    Held<CExtensionCnd> wav(CWideString(u"w'av"));
    mp3->Append(*wav);
    mp3->Append(*wav);
    EXPECT_EQ(mp3->GetExtensionCount(), 3);
    EXPECT_EQ(mp3->GetExtensionList().ToUtf8(), "C_Extension='mp3' OR C_Extension='w''av' OR C_Extension='w''av'");
    EXPECT_EQ(wav->GetExtensionCount(), 1);
}

// Records the names it is registered for instead of defining them.
class EventRecorder : public CDBEvent
{
public:
    void HandleEvent(FBL::IDatabase*, const CWideString&, int) override {}
    void Register(const CWideString& eventName, CDBAccess*) override { names.push_back(eventName.ToUtf8()); }
    std::vector<std::string> names;
};

TEST_F(ConditionRendering, OnlyCategoriesAddEventsOfTheirOwnWhereverTheyStand)
{
    Held<CCategoryCnd> category(5, 1);
    Held<CExtensionCnd> extension(CWideString(u"mp3"));
    Held<CCombinedCondition> inner(extension.p, category.p, 1);
    Held<CCombinedCondition> outer(inner.p, extension.p, 0);
    EventRecorder recorder;
    outer->RegisterEvents(connection, &recorder);
    EXPECT_EQ(recorder.names,
              (std::vector<std::string>{"T_CATASSIGN_INS_EVENT", "T_CATASSIGN_UPD_EVENT", "T_CATASSIGN_DEL_EVENT"}));
    EventRecorder none;
    extension->RegisterEvents(connection, &none);
    EXPECT_TRUE(none.names.empty());
}

}  // namespace
