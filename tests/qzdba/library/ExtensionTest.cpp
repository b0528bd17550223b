// Extensions against the real server: the object's commit, which never
// overwrites flags it did not know, and the list of all rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qzdba/library/Extension.h"
#include "tests/qzdba/ReadFixture.h"

namespace {

using namespace qzdba;
using qzdbatest::Held;
using qzdbatest::One;
using qzdbatest::Sql;
using qzdbatest::SuiteShared;
using qzdbatest::VerifiedDatabase;

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "extensions";
class Extension : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};
class Extensions : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Database() { return Extension::Shared(); }

CDBAccess* Connection() { return Database().connection.get(); }
FBL::IDatabase* Db() { return Database().db(); }

// Flags of the stored row as "extension|mediatype" ("<null>" for NULL).
std::string StoredFlags(const std::u16string& name)
{
    return One(Db(), u"SELECT C_ExtensionFlags, C_MediatypeFlags FROM T_Extension WHERE C_Extension=" +
                         qzdbatest::Lit(name));
}

// A new object with one reference, for a Held.
IQZDBExtension* NewExtension(const char16_t* name)
{
    IQZDBExtension* extension = nullptr;
    EXPECT_EQ(CreateExtensionOnConnection(Connection(), &extension, name), 0);
    return extension;
}

// Every row of a fresh list by name: "id|extension flags|mediatype flags".
std::vector<std::string> Listed(IQZDBExtensions* list, int32_t* end = nullptr)
{
    std::vector<std::string> rows;
    for (;;)
    {
        Held<IQZDBExtension> extension;
        const int32_t status = list->Fetch(extension.out());
        if (status != 0)
        {
            if (end != nullptr)
                *end = status;
            return rows;
        }
        CWideString name;
        int32_t id = -1, flags = -1, media = -1;
        extension->GetName(&name);
        EXPECT_EQ(extension->GetID(&id), 0);
        extension->GetExtensionFlags(&flags);
        extension->GetMediatypeFlags(&media);
        rows.push_back(name.ToUtf8() + "|" + std::to_string(flags) + "|" + std::to_string(media));
    }
}

}  // namespace

TEST_F(Extension, NewNameIsInsertedOnCommitAndKeepsItsId)
{
    Held<IQZDBExtension> extension(NewExtension(u"flac"));
    int32_t value = 7;
    EXPECT_EQ(extension->GetID(&value), QZDB_E_FAIL);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(extension->GetExtensionFlags(&value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(extension->GetMediatypeFlags(&value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(StoredFlags(u"flac"), "<none>");

    extension->SetExtensionFlags(qzdbefWatched | 0x40);
    extension->SetMediatypeFlags(0x12);
    EXPECT_EQ(StoredFlags(u"flac"), "<none>") << "setters reach the database only on commit";
    ASSERT_EQ(extension->Commit(), 0);
    int32_t id = 0;
    ASSERT_EQ(extension->GetID(&id), 0);
    EXPECT_EQ(One(Db(), u"SELECT C_ExtensionID, C_ExtensionFlags, C_MediatypeFlags FROM T_Extension WHERE "
                        u"C_Extension='flac'"),
              std::to_string(id) + "|65|18");

    // A second commit updates the same row.
    extension->SetMediatypeFlags(0x3);
    ASSERT_EQ(extension->Commit(), 0);
    EXPECT_EQ(One(Db(), u"SELECT COUNT(*) FROM T_Extension WHERE C_Extension='flac'"), "1");
    EXPECT_EQ(StoredFlags(u"flac"), "65|3");
}

TEST_F(Extension, CommitWritesOnlyTheFlagsItReadOrWasGiven)
{
    Sql(Db(), {u"INSERT INTO T_Extension (C_ExtensionID, C_Extension, C_ExtensionFlags, C_MediatypeFlags) "
               u"VALUES (GEN_ID(G_ExtensionID, 1), 'ogg', 1, 6)"});
    const struct
    {
        bool setExtension;
        bool setMedia;
        const char* stored;
    } cases[] = {
        {false, false, "1|6"},
        {true, false, "9|6"},
        {false, true, "9|4"},
        {true, true, "0|0"},
    };
    for (const auto& c : cases)
    {
        Held<IQZDBExtension> extension(NewExtension(u"ogg"));
        if (c.setExtension)
            extension->SetExtensionFlags(c.setMedia ? 0 : 9);
        if (c.setMedia)
            extension->SetMediatypeFlags(c.setExtension ? 0 : 4);
        ASSERT_EQ(extension->Commit(), 0);
        EXPECT_EQ(StoredFlags(u"ogg"), c.stored) << c.setExtension << c.setMedia;
    }
}

TEST_F(Extension, NamesWithApostrophesAreStoredOnceAndFoundAgain)
{
    Held<IQZDBExtension> first(NewExtension(u"o'k"));
    first->SetExtensionFlags(1);
    ASSERT_EQ(first->Commit(), 0);
    Held<IQZDBExtension> second(NewExtension(u"o'k"));
    ASSERT_EQ(second->Commit(), 0);
    int32_t a = 0, b = 0;
    first->GetID(&a);
    second->GetID(&b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(One(Db(), u"SELECT COUNT(*) FROM T_Extension WHERE C_Extension='o''k'"), "1");
}

TEST_F(Extension, CommitRefusesNamesTheCatalogueCannotHold)
{
    const std::u16string tooLong(CExtension::kMaxNameLength + 1, u'x');
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", tooLong.c_str()})
    {
        Held<IQZDBExtension> extension(NewExtension(name));
        EXPECT_EQ(extension->Commit(), QZDB_E_INVALIDARG);
    }
    const std::u16string longest(CExtension::kMaxNameLength, u'y');
    Held<IQZDBExtension> extension(NewExtension(longest.c_str()));
    EXPECT_EQ(extension->Commit(), 0);
}

TEST_F(Extensions, ListsEveryRowAndStartsAgainOnAFreshSnapshot)
{
    Sql(Db(), {u"DELETE FROM T_Extension",
               u"INSERT INTO T_Extension (C_ExtensionID, C_Extension, C_ExtensionFlags, C_MediatypeFlags) VALUES "
               u"(GEN_ID(G_ExtensionID, 1), 'mp3', 1, 2)",
               u"INSERT INTO T_Extension (C_ExtensionID, C_Extension, C_ExtensionFlags, C_MediatypeFlags) VALUES "
               u"(GEN_ID(G_ExtensionID, 1), 'txt', NULL, NULL)"});
    Held<IQZDBExtensions> list;
    ASSERT_EQ(CreateExtensionsOnConnection(Connection(), list.out()), 0);
    Held<IQZDBExtension> none;
    EXPECT_EQ(list->Fetch(none.out()), QZDB_E_FETCH_BEFORE_EXECUTE);

    ASSERT_EQ(list->Execute(), 0);
    int32_t end = 0;
    std::vector<std::string> rows = Listed(list.get(), &end);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"mp3|1|2", "txt|0|0"}));
    EXPECT_EQ(end, QZDB_E_NO_MORE_ROWS);

    Sql(Db(), {u"INSERT INTO T_Extension (C_ExtensionID, C_Extension, C_ExtensionFlags) VALUES "
               u"(GEN_ID(G_ExtensionID, 1), 'wav', 1)"});
    ASSERT_EQ(list->Execute(), 0);
    EXPECT_EQ(Listed(list.get()).size(), 3u);
}

TEST_F(Extensions, AFetchedRowWithoutExtensionFlagsIsNotGivenThemOnCommit)
{
    Sql(Db(), {u"DELETE FROM T_Extension",
               u"INSERT INTO T_Extension (C_ExtensionID, C_Extension, C_ExtensionFlags, C_MediatypeFlags) VALUES "
               u"(GEN_ID(G_ExtensionID, 1), 'doc', NULL, 8)"});
    Held<IQZDBExtensions> list;
    ASSERT_EQ(CreateExtensionsOnConnection(Connection(), list.out()), 0);
    ASSERT_EQ(list->Execute(), 0);
    Held<IQZDBExtension> extension;
    ASSERT_EQ(list->Fetch(extension.out()), 0);
    extension->SetMediatypeFlags(9);
    ASSERT_EQ(extension->Commit(), 0);
    EXPECT_EQ(StoredFlags(u"doc"), "<null>|9");
}

TEST_F(Extensions, WatchedSetIsTheNamesWithTheWatchedBit)
{
    Sql(Db(), {u"DELETE FROM T_Extension"});
    const struct
    {
        const char16_t* name;
        int32_t flags;
    } rows[] = {{u"aac", 1}, {u"bmp", 2}, {u"cue", 3}, {u"dat", 0}};
    for (const auto& row : rows)
    {
        Held<IQZDBExtension> extension(NewExtension(row.name));
        extension->SetExtensionFlags(row.flags);
        ASSERT_EQ(extension->Commit(), 0);
    }
    Held<IQZDBExtensions> list;
    ASSERT_EQ(CreateExtensionsOnConnection(Connection(), list.out()), 0);
    ASSERT_EQ(list->Execute(), 0);
    std::vector<std::string> watched;
    for (;;)
    {
        Held<IQZDBExtension> extension;
        if (list->Fetch(extension.out()) != 0)
            break;
        int32_t flags = 0;
        extension->GetExtensionFlags(&flags);
        CWideString name;
        extension->GetName(&name);
        if ((flags & qzdbefWatched) != 0)
            watched.push_back(name.ToUtf8());
    }
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (std::vector<std::string>{"aac", "cue"}));
}

// After the last row every further fetch answers "no more rows" without
// reaching the closed cursor (and so without the connection's exception
// handling); a new Execute starts again.
TEST_F(Extensions, FetchAfterTheEndAnswersNoMoreRowsEveryTime)
{
    Sql(Db(), {u"DELETE FROM T_Extension",
               u"INSERT INTO T_Extension (C_ExtensionID, C_Extension) VALUES (GEN_ID(G_ExtensionID, 1), 'one')"});
    Held<IQZDBExtensions> list;
    ASSERT_EQ(CreateExtensionsOnConnection(Connection(), list.out()), 0);
    const CWideString errorBefore = Connection()->GetLastErrorText();
    struct Step
    {
        const char* what;
        bool execute;
        int32_t status;
    };
    const Step steps[] = {
        {"before Execute", false, QZDB_E_FETCH_BEFORE_EXECUTE},
        {"the row", true, 0},
        {"the end", false, QZDB_E_NO_MORE_ROWS},
        {"after the end", false, QZDB_E_NO_MORE_ROWS},
        {"again after the end", false, QZDB_E_NO_MORE_ROWS},
        {"the row of a new Execute", true, 0},
        {"its end", false, QZDB_E_NO_MORE_ROWS},
        {"after its end", false, QZDB_E_NO_MORE_ROWS},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.execute)
        {
            ASSERT_EQ(list->Execute(), 0);
        }
        Held<IQZDBExtension> row;
        EXPECT_EQ(list->Fetch(row.out()), step.status);
        EXPECT_EQ(row.get() != nullptr, step.status == 0);
    }
    EXPECT_EQ(Connection()->GetLastErrorText().ToUtf8(), errorBefore.ToUtf8());
}
