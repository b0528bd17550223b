// Category lists against the real server: the loaded tree with its file
// states, rewinding and reloading, change events posted to a window, and
// the categories of one file with their regions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qzdba/library/Category.h"
#include "tests/qzdba/EventFixture.h"
#include "tests/qzdba/ReadFixture.h"

namespace {

using namespace qzdba;
using qzdbatest::Held;
using qzdbatest::Num;
using qzdbatest::One;
using qzdbatest::Sql;
using qzdbatest::SuiteShared;
using qzdbatest::VerifiedDatabase;
using qzdbatest::WindowRecorder;

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "categorylists";
class CategoryList : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};
class CategoryListForFile : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Database() { return CategoryList::Shared(); }

CDBAccess* Connection() { return Database().connection.get(); }
FBL::IDatabase* Db() { return Database().db(); }

IQZDBCategory* Create(const std::u16string& name, IQZDBCategory* parent = nullptr)
{
    IQZDBCategory* category = nullptr;
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), &category, name.c_str(), parent, nullptr, 0), 0);
    return category;
}

int NewFile(const std::u16string& name)
{
    return qzdbatest::NewFile(Db(), qzdbatest::DirId(Db(), u"\\lists\\", 1, 78), name);
}

// Every category of the database removed, so that each test sees its own tree.
void EmptyTree()
{
    Sql(Db(), {u"DELETE FROM T_Category"});
}

IQZDBCategoryList* NewList(CBaseCondition* condition = nullptr)
{
    IQZDBCategoryList* list = nullptr;
    EXPECT_EQ(CreateCategoryListOnConnection(Connection(), condition, &list), 0);
    return list;
}

// id -> file state of every category the list yields, in the order it yields them.
std::vector<std::pair<int32_t, int32_t>> States(IQZDBCategoryList* list)
{
    std::vector<std::pair<int32_t, int32_t>> states;
    for (;;)
    {
        Held<IQZDBCategory> category;
        if (list->Fetch(category.out()) != 0)
            return states;
        states.emplace_back(category->GetID(), category->GetFileState());
    }
}

CBaseCondition* FileIs(int file)
{
    auto* condition = new CBaseCondition(CWideString(u"C_FileID=") + Decimal(file), TColumnSet(qzdbcolFileID));
    condition->AddRef();
    return condition;
}

bool DispatchUntil(const std::function<bool()>& done) { return qzdbatest::DispatchEventsUntil(Db(), done); }

}  // namespace

TEST_F(CategoryList, FileStatesMarkEmptyFilledAndMatchingCategories)
{
    EmptyTree();
    Held<IQZDBCategory> root(Create(u"Root"));
    Held<IQZDBCategory> middle(Create(u"Middle", root.get()));
    Held<IQZDBCategory> leaf(Create(u"Leaf", middle.get()));
    Held<IQZDBCategory> sibling(Create(u"Sibling", middle.get()));
    Held<IQZDBCategory> other(Create(u"Other"));
    const int matching = NewFile(u"match.jpg");
    const int elsewhere = NewFile(u"elsewhere.jpg");
    ASSERT_EQ(leaf->AssignFile(matching, nullptr), 0);
    ASSERT_EQ(sibling->AssignFile(elsewhere, nullptr), 0);
    ASSERT_EQ(other->AssignFile(elsewhere, nullptr), 0);

    const int32_t r = root->GetID(), m = middle->GetID(), l = leaf->GetID(), s = sibling->GetID(),
                  o = other->GetID();
    Held<IQZDBCategoryList> plain(NewList());
    ASSERT_EQ(plain->Execute(0), 0);
    EXPECT_EQ(States(plain.get()), (std::vector<std::pair<int32_t, int32_t>>{
                                       {r, qzdbcfsNoFiles}, {m, qzdbcfsNoFiles}, {l, qzdbcfsHasFiles},
                                       {s, qzdbcfsHasFiles}, {o, qzdbcfsHasFiles}}));

    Held<CBaseCondition> condition(FileIs(matching));
    Held<IQZDBCategoryList> filtered(NewList(condition.get()));
    ASSERT_EQ(filtered->Execute(0), 0);
    EXPECT_EQ(States(filtered.get()), (std::vector<std::pair<int32_t, int32_t>>{
                                          {r, qzdbcfsMatching}, {m, qzdbcfsMatching}, {l, qzdbcfsMatching},
                                          {s, qzdbcfsHasFiles}, {o, qzdbcfsHasFiles}}));
}

TEST_F(CategoryList, AncestorWalkEndsOnACycle)
{
    EmptyTree();
    Held<IQZDBCategory> a(Create(u"A"));
    Held<IQZDBCategory> b(Create(u"B", a.get()));
    // The schema's update trigger would recurse without end: close the loop
    // behind its back.
    Sql(Db(), {u"ALTER TRIGGER TR_ON_UPDATE_CATEGORY INACTIVE"});
    Sql(Db(), {u"UPDATE T_Category SET C_ParentID=" + Num(b->GetID()) + u" WHERE C_CategoryID=" + Num(a->GetID())});
    Sql(Db(), {u"ALTER TRIGGER TR_ON_UPDATE_CATEGORY ACTIVE"});
    const int file = NewFile(u"cycle.jpg");
    ASSERT_EQ(b->AssignFile(file, nullptr), 0);
    Held<CBaseCondition> condition(FileIs(file));
    Held<IQZDBCategoryList> list(NewList(condition.get()));
    ASSERT_EQ(list->Execute(0), 0);
    EXPECT_EQ(States(list.get()), (std::vector<std::pair<int32_t, int32_t>>{{a->GetID(), qzdbcfsMatching},
                                                                            {b->GetID(), qzdbcfsMatching}}));
    Sql(Db(), {u"ALTER TRIGGER TR_ON_UPDATE_CATEGORY INACTIVE"});
    Sql(Db(), {u"UPDATE T_Category SET C_ParentID=NULL WHERE C_CategoryID=" + Num(a->GetID())});
    Sql(Db(), {u"ALTER TRIGGER TR_ON_UPDATE_CATEGORY ACTIVE"});
}

TEST_F(CategoryList, RewindsWithoutQueryAndReloadsOnRequest)
{
    EmptyTree();
    Held<IQZDBCategoryList> list(NewList());
    Held<IQZDBCategory> none;
    EXPECT_EQ(list->Fetch(none.out()), QZDB_E_NO_MORE_ROWS);
    EXPECT_EQ(list->GetCategory(1, none.out()), QZDB_E_FAIL);
    ASSERT_EQ(list->Execute(0), 0);
    EXPECT_TRUE(States(list.get()).empty());

    Held<IQZDBCategory> parent(Create(u"Parent"));
    Held<IQZDBCategory> child(Create(u"Child", parent.get()));
    ASSERT_EQ(list->Execute(0), 0) << "an empty list loads again";
    ASSERT_EQ(States(list.get()).size(), 2u);

    Held<IQZDBCategory> late(Create(u"Late"));
    ASSERT_EQ(list->Execute(0), 0);
    EXPECT_EQ(States(list.get()).size(), 2u) << "a loaded list rewinds without a query";
    ASSERT_EQ(list->Execute(1), 0);
    std::vector<std::pair<int32_t, int32_t>> states = States(list.get());
    ASSERT_EQ(states.size(), 3u);
    EXPECT_LT(states[0].first, states[1].first);
    EXPECT_LT(states[1].first, states[2].first);

    Held<IQZDBCategory> listedChild;
    ASSERT_EQ(list->GetCategory(child->GetID(), listedChild.out()), 0);
    Held<IQZDBCategory> listedParent;
    ASSERT_EQ(list->GetCategory(parent->GetID(), listedParent.out()), 0);
    EXPECT_EQ(listedChild->GetParent(), listedParent.get()) << "parents are linked within the list";
    EXPECT_EQ(list->GetCategory(late->GetID() + 1000, none.out()), QZDB_E_FAIL);
}

TEST_F(CategoryList, WatchedChangesArePostedOnDispatch)
{
    EmptyTree();
    WindowRecorder window;
    Held<IQZDBCategoryList> list(NewList());
    ASSERT_EQ(list->WatchEvent(qzdbceInsert | qzdbceDelete, window.handle, 0x401), 0);
    const auto listParameter = reinterpret_cast<intptr_t>(list.get());

    // Another connection's changes.
    qzdbatest::ConnectionHolder other(&Database().design, Database().path);
    Held<IQZDBCategory> created;
    ASSERT_EQ(CreateCategoryOnConnection(other.get(), created.out(), u"Watched", nullptr, nullptr, 0), 0);
    ASSERT_TRUE(DispatchUntil([&] { return !window.Snapshot().empty(); }));
    EXPECT_EQ(window.Snapshot().front(), (WindowRecorder::Posted{0x401, qzdbceInsert, listParameter}));

    ASSERT_EQ(created->Rename(u"Renamed"), 0);
    ASSERT_EQ(created->Delete(), 0);
    ASSERT_TRUE(DispatchUntil([&] { return window.Snapshot().size() >= 2; }));
    for (const auto& posted : window.Snapshot())
        EXPECT_NE(posted.wParam, static_cast<uintptr_t>(qzdbceUpdate)) << "updates were not asked for";
    EXPECT_EQ(window.Snapshot().back(), (WindowRecorder::Posted{0x401, qzdbceDelete, listParameter}));
}

TEST_F(CategoryListForFile, YieldsTheFilesCategoriesWithTheirRegions)
{
    EmptyTree();
    Held<IQZDBCategory> faces(Create(u"Faces"));
    Held<IQZDBCategory> places(Create(u"Places"));
    const int file = NewFile(u"group.jpg");
    TAssignROI region;
    region.Set(1.5f, 2.5f, 3.5f, 4.5f, 90.0f, 3);
    ASSERT_EQ(faces->AssignFile(file, &region), 0);
    ASSERT_EQ(places->AssignFile(file, nullptr), 0);

    // Through a data set, the way clients reach it.
    Held<CBaseCondition> condition(FileIs(file));
    Held<CRead> read(new CRead(Connection(), condition.get()));
    read->AddRef();
    ASSERT_EQ(read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false), 0);
    ASSERT_EQ(read->Execute(0), 0);
    Held<IQZDBDataSet> row;
    ASSERT_EQ(read->Fetch(row.out()), 0);
    Held<IQZDBCategoryList> list;
    ASSERT_EQ(row->GetCategories(list.out()), 0);

    Held<IQZDBCategory> none;
    EXPECT_EQ(list->GetCategory(faces->GetID(), none.out()), QZDB_E_NOT_SUPPORTED);
    EXPECT_EQ(list->WatchEvent(1, 0, 0), QZDB_E_NOT_SUPPORTED);
    int seen = 0;
    for (;;)
    {
        Held<IQZDBCategory> category;
        const int32_t status = list->Fetch(category.out());
        if (status != 0)
        {
            EXPECT_EQ(status, QZDB_E_FAIL);
            break;
        }
        ++seen;
        TAssignROI read;
        if (category->GetID() == faces->GetID())
        {
            ASSERT_EQ(category->GetAssignROI(file, &read), 0);
            EXPECT_EQ(read.X1, 1.5f);
            EXPECT_EQ(read.Y2, 4.5f);
            EXPECT_EQ(read.AssignFlags, 3);
        }
        else
        {
            EXPECT_EQ(category->GetID(), places->GetID());
            // Answered from the row: the assignment is gone, the region stays invalid.
            Sql(Db(), {u"DELETE FROM T_CatAssign WHERE C_RefCategoryID=" + Num(places->GetID())});
            EXPECT_EQ(category->GetAssignROI(file, &read), QZDB_E_INVALID_ROI);
        }
    }
    EXPECT_EQ(seen, 2);
}
