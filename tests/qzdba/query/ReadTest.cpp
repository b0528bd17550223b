// The read builder against the private server: the texts it writes, the
// fetch protocol, sort order, counts and the columns that come along.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "tests/qzdba/ReadFixture.h"

using namespace qzdbatest;
using namespace qzdba;

namespace {

ReadLibrary& Library()
{
    static ReadLibrary library("reads");
    return library;
}

std::string Text(CRead* read, int statType = 0, int32_t rows = -1)
{
    CWideString sql;
    read->GetStatement(sql, statType, rows);
    return sql.ToUtf8();
}

std::string CountText(CRead* read)
{
    CWideString sql;
    read->GetCountStatement(sql);
    return sql.ToUtf8();
}

CBaseCondition* Flags1() { return new CBaseCondition(CWideString(u"C_FileFlags=1"), TColumnSet(qzdbcolFileFlags)); }

const std::string kFilenameJoin = " LEFT JOIN T_Filename ON T_Filename.C_FilenameID=C_RefFilenameID ";
const std::string kArtistJoin = " LEFT JOIN T_Artist ON T_Artist.C_ArtistID=C_RefArtistID ";

}  // namespace

TEST(Read, WritesItsStatementFromColumnsConditionSortAndLogin)
{
    ReadLibrary& library = Library();
    struct Case
    {
        const char* name;
        std::function<CBaseCondition*()> condition;
        std::function<void(CRead*)> setUp;
        std::function<std::string(CRead*)> text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no condition", [] { return nullptr; },
         [](CRead* r) { r->AddColumnOfInterest(qzdbcolFilename | qzdbcolLastWriteTime, false); },
         [](CRead* r) { return Text(r); }, "SELECT C_Filename,C_LastWriteTime FROM  T_Files " + kFilenameJoin + ";"},
        {"condition in top form", Flags1, [](CRead* r) { r->AddColumnOfInterest(qzdbcolTitle, false); },
         [](CRead* r) { return Text(r); }, "SELECT C_Title FROM  T_Files  WHERE (C_FileFlags=1);"},
        {"sorted: condition nested", Flags1,
         [](CRead* r) {
             r->AddColumnOfInterest(qzdbcolTitle, false);
             r->AddOrderBy(qzdbcolTitle, true);
         },
         [](CRead* r) { return Text(r); },
         "SELECT C_Title FROM  T_Files  WHERE (C_FileFlags=1) ORDER BY C_Title DESCENDING ;"},
        {"two sort entries in call order", [] { return nullptr; },
         [](CRead* r) {
             r->AddColumnOfInterest(qzdbcolTitle | qzdbcolArtist, false);
             r->AddOrderBy(qzdbcolArtist, false);
             r->AddOrderBy(qzdbcolTitle, true);
         },
         [](CRead* r) { return Text(r); },
         "SELECT C_Title,C_Artist FROM  T_Files " + kArtistJoin +
             " ORDER BY C_Artist ASCENDING , C_Title DESCENDING ;"},
        {"row limit and statistic", [] { return nullptr; },
         [](CRead* r) { r->AddColumnOfInterest(qzdbcolFilesize, false); }, [](CRead* r) { return Text(r, 3, 2); },
         "SELECT MAX(C_Filesize) FROM  T_Files  ROWS 2;"},
        {"login without condition", [] { return nullptr; },
         [](CRead* r) {
             r->AddColumnOfInterest(qzdbcolFileID, false);
             r->SetLoginFilter(5);
         },
         [](CRead* r) {
             const std::string text = Text(r);
             // The login's table is joined; the filter closes the text.
             EXPECT_NE(text.find(" LEFT JOIN T_PelkoOS ON T_PelkoOS.C_RefPelkoOSFileID=C_FileID"), std::string::npos);
             return text.substr(text.find(" WHERE "));
         },
         " WHERE ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID=5);"},
        {"login after a condition", Flags1,
         [](CRead* r) {
             r->AddColumnOfInterest(qzdbcolFileID, false);
             r->SetLoginFilter(7);
         },
         [](CRead* r) {
             const std::string text = Text(r);
             return text.substr(text.find(" WHERE "));
         },
         " WHERE (C_FileFlags=1) AND ( T_PelkoOS.C_RefLoginID IS NULL OR T_PelkoOS.C_RefLoginID=7);"},
        {"count", Flags1, [](CRead* r) { r->AddColumnOfInterest(qzdbcolTitle, false); },
         [](CRead* r) { return CountText(r); }, "SELECT COUNT(*) FROM  T_Files  WHERE (C_FileFlags=1);"},
        {"distinct count groups", Flags1, [](CRead* r) { r->AddColumnOfInterest(qzdbcolArtist, true); },
         [](CRead* r) { return CountText(r); },
         "SELECT C_Artist  FROM  T_Files " + kArtistJoin + " WHERE (C_FileFlags=1) GROUP BY C_Artist;"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Held<CRead> read(NewRead(library, c.condition()));
        c.setUp(read.get());
        EXPECT_EQ(c.text(read.get()), c.expected);
        // Every text is one the server runs.
        EXPECT_EQ(read->Execute(-1), 0);
        int32_t count = -1;
        EXPECT_EQ(read->Count(&count), 0);
    }
}

TEST(Read, FetchesOnlyAfterExecutionAndReportsTheEndEveryTime)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, library.InFolder()));
    ASSERT_EQ(read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false), 0);
    Held<IQZDBDataSet> row;
    EXPECT_EQ(read->Fetch(row.out()), QZDB_E_FETCH_BEFORE_EXECUTE);
    EXPECT_EQ(row.get(), nullptr);
    // A count alone is no execution.
    int32_t count = 0;
    ASSERT_EQ(read->Count(&count), 0);
    EXPECT_EQ(read->Fetch(row.out()), QZDB_E_FETCH_BEFORE_EXECUTE);

    ASSERT_EQ(read->Execute(-1), 0);
    int32_t end = 0;
    std::vector<int32_t> ids = FetchIds(read.get(), &end);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int32_t>{library.one, library.two, library.three, library.clock}));
    EXPECT_EQ(end, QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(read->Fetch(row.out()), QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(read->Fetch(row.out()), QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(static_cast<int32_t>(ids.size()), count);

    // Executed again: all rows once more, on the same statement.
    ASSERT_EQ(read->Execute(-1), 0);
    EXPECT_EQ(FetchIds(read.get()).size(), 4u);
}

TEST(Read, SortsInCallOrderWithDirections)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, library.InFolder()));
    ASSERT_EQ(read->AddColumnOfInterest(qzdbcolFileID | qzdbcolTitle, false), 0);
    read->AddOrderBy(qzdbcolArtist, false);
    read->AddOrderBy(qzdbcolTitle, true);
    ASSERT_EQ(read->Execute(-1), 0);
    // Amy before Zed; within each, titles descending (no title last).
    EXPECT_EQ(FetchIds(read.get()), (std::vector<int32_t>{library.three, library.clock, library.two, library.one}));
}

TEST(Read, CountsRowsOrDistinctGroups)
{
    ReadLibrary& library = Library();
    {
        Held<CRead> read(NewRead(library, library.InFolder()));
        read->AddColumnOfInterest(TColumnSet(qzdbcolArtist), false);
        int32_t count = 0;
        ASSERT_EQ(read->Count(&count), 0);
        EXPECT_EQ(count, 4);
        // The count's pair is the read's own now: an execution follows on it.
        ASSERT_EQ(read->Execute(-1), 0);
        EXPECT_EQ(FetchIds(read.get()).size(), 4u);
    }
    {
        Held<CRead> read(NewRead(library, library.InFolder()));
        read->AddColumnOfInterest(TColumnSet(qzdbcolArtist), true);
        int32_t count = 0;
        ASSERT_EQ(read->Count(&count), 0);
        EXPECT_EQ(count, 2);
        ASSERT_EQ(read->Execute(-1), 0);
        EXPECT_EQ(FetchIds(read.get()).size(), 2u);
    }
    {
        Held<CRead> read(NewRead(library, nullptr));
        read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
        int32_t count = 0;
        ASSERT_EQ(read->Count(&count), 0);
        EXPECT_EQ(count, 5);
    }
}

TEST(Read, StatisticAndRowTakenByExecuteAndFetch)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(TColumnSet(qzdbcolLastWriteTime), false);
    Held<IQZDBDataSet> row;
    ASSERT_EQ(read->ExecuteAndFetch(row.out(), qzdbstatMax), 0);
    platform::FILETIME time;
    ASSERT_EQ(row->GetLastWriteTime(&time), 0);
    EXPECT_EQ(platform::ToUInt64(time), static_cast<uint64_t>(library.clock) * 1000 + 7);
}

TEST(Read, AddsTheColumnsThatSelectedOnesDependOn)
{
    ReadLibrary& library = Library();
    struct Case
    {
        TColumnSet wanted;
        std::vector<TInternColumnID> alsoSelected;
    };
    const Case cases[] = {
        {TColumnSet(qzdbcolVolumeSerial), {qzdbcolDirectory}},
        {TColumnSet(qzdbcolVolumeName), {qzdbcolDirectory}},
        {TColumnSet(qzdbcolCoverArtID), {qzdbcolFileID, qzdbcolFileFlags}},
        {TColumnSet(qzdbcolFaveURL), {qzdbcolFavouriteID}},
        {TColumnSet(qzdbcolTitle), {}},
    };
    for (const Case& c : cases)
    {
        Held<CRead> read(NewRead(library, nullptr));
        ASSERT_EQ(read->AddColumnOfInterest(c.wanted, false), 0);
        int expected = 1 + static_cast<int>(c.alsoSelected.size());
        int selected = 0;
        for (int id = 0; id < kColumnIDCount; ++id)
            selected += read->IsColumnSelected(id) ? 1 : 0;
        EXPECT_EQ(selected, expected);
        for (TInternColumnID id : c.alsoSelected)
            EXPECT_TRUE(read->IsColumnSelected(id)) << id;
        EXPECT_EQ(read->Execute(-1), 0);
    }

    // The single-id form: the volume's directory and the cover's flags.
    Held<CRead> read(NewRead(library, nullptr));
    ASSERT_EQ(read->AddColumnIDOfInterest(qzdbcolVolumeSerial, false), 0);
    ASSERT_EQ(read->AddColumnIDOfInterest(qzdbcolCoverArtID, false), 0);
    for (TInternColumnID id : {qzdbcolDirectory, qzdbcolVolumeSerial, qzdbcolCoverArtID, qzdbcolFileID, qzdbcolFileFlags})
        EXPECT_TRUE(read->IsColumnSelected(id)) << id;
}

TEST(Read, RefusesColumnsWithoutSchemaColumn)
{
    ReadLibrary& library = Library();
    Held<CRead> read(NewRead(library, nullptr));
    // 45 has no column: nothing of the set is added.
    EXPECT_EQ(read->AddColumnOfInterest(qzdbcolTitle | qzdbcolCategory, false), QZDB_E_FAIL);
    EXPECT_FALSE(read->IsColumnSelected(qzdbcolTitle));
    EXPECT_EQ(read->AddColumnIDOfInterest(qzdbcolCategory, false), QZDB_E_FAIL);
    EXPECT_EQ(read->AddColumnIDOfInterest(qzdbcolNone, false), QZDB_E_FAIL);
    EXPECT_EQ(read->AddColumnIDOfInterest(qzdbcolTempoInt, false), QZDB_E_FAIL);
}

TEST(Read, RefusesSortColumnsItCannotWrite)
{
    ReadLibrary& library = Library();
    {
        Held<CRead> read(NewRead(library, nullptr));
        read->AddColumnOfInterest(TColumnSet(qzdbcolTitle), false);
        EXPECT_EQ(read->AddOrderBy(qzdbcolCategory, false), 0);
        EXPECT_EQ(read->Execute(-1), QZDB_E_INVALIDARG);
        Held<IQZDBDataSet> row;
        EXPECT_EQ(read->Fetch(row.out()), QZDB_E_FETCH_BEFORE_EXECUTE);
    }
    {
        // The server orders distinct rows by a column they do not carry;
        // the sort column's table is joined though not selected.
        Held<CRead> read(NewRead(library, library.InFolder()));
        read->AddColumnOfInterest(TColumnSet(qzdbcolFilename), true);
        read->AddOrderBy(qzdbcolArtist, true);
        EXPECT_NE(Text(read.get()).find(kArtistJoin), std::string::npos);
        ASSERT_EQ(read->Execute(-1), 0);
        EXPECT_EQ(FetchIds(read.get()).size(), 4u);
    }
}

TEST(Read, RunsCombinedConditionsInTopAndNestedForm)
{
    ReadLibrary& library = Library();
    for (bool sorted : {false, true})
    {
        Held<CBaseCondition> folder(library.InFolder());
        folder->AddRef();
        Held<CBaseCondition> other(new CBaseCondition(CWideString(u"C_RefDirectoryID=") + Decimal(library.otherDir),
                                                      TColumnSet(qzdbcolRefDirectoryID)));
        other->AddRef();
        Held<CRead> read(NewRead(library, new CCombinedCondition(folder.get(), other.get(), CCombinedCondition::eOr)));
        read->AddColumnOfInterest(qzdbcolFileID | qzdbcolFilename, false);
        if (sorted)
            read->AddOrderBy(qzdbcolFilename, false);
        int32_t count = 0;
        ASSERT_EQ(read->Count(&count), 0);
        EXPECT_EQ(count, 5);
        ASSERT_EQ(read->Execute(-1), 0);
        EXPECT_EQ(FetchIds(read.get()).size(), 5u);
    }
}

namespace {

// A condition whose database objects cannot be made.
class UnpreparableCondition : public CBaseCondition
{
public:
    void Prepare(CDBAccess*) override
    {
        throw CFBLExtensionException(CWideString(u"test"), CWideString(u"no view"), QZDB_E_INVALIDARG);
    }
};

}  // namespace

TEST(Read, CreationReportsAConditionThatCannotPrepare)
{
    ReadLibrary& library = Library();
    Held<CBaseCondition> condition(new UnpreparableCondition);
    condition->AddRef();
    Held<IQZDBRead> read;
    EXPECT_LT(CreateRead(library.connection(), condition.get(), read.out()), 0);
    EXPECT_EQ(read.get(), nullptr);
    // Only the test's reference is left.
    EXPECT_EQ(condition->RefCount(), 1);

    Held<CBaseCondition> plain(library.InFolder());
    plain->AddRef();
    ASSERT_EQ(CreateRead(library.connection(), plain.get(), read.out()), 0);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_EQ(plain->RefCount(), 2);
}
