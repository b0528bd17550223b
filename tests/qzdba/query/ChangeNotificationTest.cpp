// Change notification against the private server: a watched read makes its
// triggers, a matching change reaches the callback or window once per
// dispatch, and the triggers go with the read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/query/ChangeNotification.h"
#include "tests/qzdba/EventFixture.h"
#include "tests/qzdba/ReadFixture.h"

using namespace qzdbatest;
using namespace qzdba;

namespace {

constexpr char kLibraryName[] = "watches";
class ChangeNotification : public ReadLibrarySuite<kLibraryName>
{
};

ReadLibrary& Library() { return ChangeNotification::Library(); }

struct Notice
{
    int32_t kind;
    IQZDBRead* read;
    bool operator==(const Notice&) const = default;
};

class CallbackRecorder : public CRefCounted<IQZDBEventCallback>
{
public:
    void OnDBEvent(int32_t kind, IQZDBRead* read) override { notices.push_back({kind, read}); }
    std::vector<Notice> notices;
};

using Posted = WindowRecorder::Posted;

bool DispatchUntil(const std::function<bool()>& done) { return DispatchEventsUntil(Library().db(), done); }

std::u16string Prefix(const CWideString& watchName) { return CWideString(watchName).ToU16String(); }

// The read's triggers as the catalogue names them (unquoted: upper case).
std::string TriggerNames(const CWideString& watchName)
{
    std::string names;
    for (const std::string& row :
         Sql(Library().db(), {u"SELECT TRIM(RDB$TRIGGER_NAME) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME STARTING "
                              u"WITH '" + Prefix(watchName) + u"_' ORDER BY 1"}))
        names += row + " ";
    return names;
}

int NextGeneratorValue()
{
    return std::stoi(One(Library().db(), u"SELECT GEN_ID(G_DynamicObjects, 0) + 1 FROM RDB$DATABASE"));
}

}  // namespace

TEST_F(ChangeNotification, KindOfAnEventComesFromItsName)
{
    const struct
    {
        const char16_t* name;
        int32_t kind;
    } cases[] = {
        {u"DYN_SEL_0007_INS_Event", qzdbwkInsert},
        {u"DYN_SEL_0007_UPD_Event", qzdbwkUpdate},
        {u"DYN_SEL_0007_DEL_Event", qzdbwkDelete},
        {u"T_CATASSIGN_DEL_EVENT", qzdbwkDelete},
        {u"X_INS_UPD_", qzdbwkInsert},
        {u"FILE_CHANGED", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WatchKindOfEvent(CWideString(c.name)), c.kind) << CWideString(c.name).ToUtf8();
    EXPECT_FALSE(PostWindowMessage(999999, 1, 1, 1));
}

TEST_F(ChangeNotification, AWatchedReadReportsMatchingInsertsAndDeletesOnceAndDropsItsTriggers)
{
    ReadLibrary& library = Library();
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(qzdbcolFileID | qzdbcolTitle, false);

    const int number = NextGeneratorValue();
    ASSERT_EQ(read->WatchEvent(qzdbwkInsert | qzdbwkDelete, callback.get()), 0);
    CWideString expectedName;
    expectedName.Format(u"DYN_SEL_%04i", number);
    const CWideString watchName = read->GetWatchName();
    EXPECT_EQ(watchName.ToUtf8(), expectedName.ToUtf8());
    EXPECT_EQ(TriggerNames(watchName), watchName.ToUtf8() + "_DEL_TRIGGER " + watchName.ToUtf8() + "_INS_TRIGGER ");

    // A file elsewhere posts nothing. Events of one kind that arrive before
    // a dispatch reach the callback once, so the non-matching inserts are
    // dispatched on their own: a second read that watches the other folder
    // sees both, the second posted after the first was delivered, by when
    // a notice of the first read would have come too.
    Held<CallbackRecorder> elsewhere(new CallbackRecorder);
    elsewhere->AddRef();
    Held<CRead> other(NewRead(library, new CBaseCondition(CWideString(u"C_RefDirectoryID=") + Decimal(library.otherDir),
                                                          TColumnSet(qzdbcolRefDirectoryID))));
    other->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(other->WatchEvent(qzdbwkInsert, elsewhere.get()), 0);
    for (size_t round = 1; round <= 2; ++round)
    {
        NewFile(library.db(), library.otherDir, u"not-watched-" + Num(static_cast<int>(round)) + u".mp3");
        ASSERT_TRUE(DispatchUntil([&] { return elsewhere->notices.size() >= round; }));
    }
    EXPECT_EQ(callback->notices, std::vector<Notice>{});
    // One in the folder posts once.
    const int added = NewFile(library.db(), library.dir, u"watched.mp3");
    ASSERT_TRUE(DispatchUntil([&] { return !callback->notices.empty(); }));
    Sql(library.db(), {u"DELETE FROM T_Files WHERE C_FileID=" + Num(added)});
    ASSERT_TRUE(DispatchUntil([&] { return callback->notices.size() >= 2; }));
    EXPECT_EQ(callback->notices,
              (std::vector<Notice>{{qzdbwkInsert, read.get()}, {qzdbwkDelete, read.get()}}));

    read.Reset();
    EXPECT_EQ(TriggerNames(watchName), "");
    // The callback is held no more.
    EXPECT_EQ(callback->RefCount(), 1);
}

TEST_F(ChangeNotification, AnUpdateFromNullOnAWatchedColumnIsAChange)
{
    ReadLibrary& library = Library();
    const int file = NewFile(library.db(), library.dir, u"untitled.mp3");
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(TColumnSet(qzdbcolTitle), false);
    ASSERT_EQ(read->WatchEvent(qzdbwkUpdate, callback.get()), 0);
    EXPECT_EQ(TriggerNames(read->GetWatchName()), read->GetWatchName().ToUtf8() + "_UPD_TRIGGER ");

    // A column nobody watches changes nothing; the title from NULL does.
    Sql(library.db(), {u"UPDATE T_Files SET C_Comment='unseen' WHERE C_FileID=" + Num(file)});
    Sql(library.db(), {u"UPDATE T_Files SET C_Title='Now titled' WHERE C_FileID=" + Num(file)});
    ASSERT_TRUE(DispatchUntil([&] { return !callback->notices.empty(); }));
    // Back to NULL is a change too.
    Sql(library.db(), {u"UPDATE T_Files SET C_Title=NULL WHERE C_FileID=" + Num(file)});
    ASSERT_TRUE(DispatchUntil([&] { return callback->notices.size() >= 2; }));
    EXPECT_EQ(callback->notices, (std::vector<Notice>{{qzdbwkUpdate, read.get()}, {qzdbwkUpdate, read.get()}}));
}

TEST_F(ChangeNotification, AWindowWatchPostsItsMessageAndMessageZeroPostsNothing)
{
    ReadLibrary& library = Library();
    WindowRecorder window;
    Held<CRead> silent(NewRead(library, library.InFolder()));
    silent->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(silent->WatchEvent(qzdbwkDelete, window.handle, 0), 0);
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(read->WatchEvent(qzdbwkDelete, window.handle, 0x401), 0);

    const int file = NewFile(library.db(), library.dir, u"to-delete.mp3");
    Sql(library.db(), {u"DELETE FROM T_Files WHERE C_FileID=" + Num(file)});
    ASSERT_TRUE(DispatchUntil([&] { return !window.Snapshot().empty(); }));
    EXPECT_EQ(window.Snapshot(),
              (std::vector<Posted>{{0x401, qzdbwkDelete,
                                    reinterpret_cast<intptr_t>(static_cast<IQZDBRead*>(read.get()))}}));
}

TEST_F(ChangeNotification, OnlyTheFirstWatchOfAReadCounts)
{
    ReadLibrary& library = Library();
    WindowRecorder window;
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(read->WatchEvent(qzdbwkInsert, callback.get()), 0);
    const CWideString name = read->GetWatchName();
    const int next = NextGeneratorValue();

    EXPECT_EQ(read->WatchEvent(qzdbwkInsert | qzdbwkDelete, window.handle, 0x402), 0);
    EXPECT_EQ(read->GetWatchName().ToUtf8(), name.ToUtf8());
    EXPECT_EQ(NextGeneratorValue(), next);
    EXPECT_EQ(TriggerNames(name), name.ToUtf8() + "_INS_TRIGGER ");

    NewFile(library.db(), library.dir, u"second-watch.mp3");
    ASSERT_TRUE(DispatchUntil([&] { return !callback->notices.empty(); }));
    EXPECT_EQ(callback->notices.size(), 1u);
    EXPECT_TRUE(window.Snapshot().empty());
}

namespace {

// A condition whose nested form the server cannot compile.
class BrokenCondition : public CBaseCondition
{
public:
    BrokenCondition() : CBaseCondition(CWideString(u"C_NoSuchColumn=1"), TColumnSet()) {}
};

}  // namespace

TEST_F(ChangeNotification, AFailedWatchLeavesNoTriggerBehind)
{
    ReadLibrary& library = Library();
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, new BrokenCondition));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    const int number = NextGeneratorValue();
    EXPECT_EQ(read->WatchEvent(qzdbwkInsert | qzdbwkUpdate, callback.get()), QZDB_E_FAIL);
    EXPECT_EQ(read->GetWatchName().ToUtf8(), "");
    CWideString name;
    name.Format(u"DYN_SEL_%04i", number);
    EXPECT_EQ(TriggerNames(name), "");
    // Writes to the file table go on.
    EXPECT_GT(NewFile(library.db(), library.dir, u"after-failure.mp3"), 0);
    read.Reset();
    EXPECT_EQ(callback->RefCount(), 1);
}

TEST_F(ChangeNotification, AConditionWithAQuotedNameWatchesInsideTheTrigger)
{
    ReadLibrary& library = Library();
    // The condition's literal stands inside the trigger's DDL text.
    CWideString text(u"C_RefFilenameID IN (SELECT C_FilenameID FROM T_Filename WHERE C_Filename=");
    WriteSQLString(text, CWideString(u"rock'n'roll.mp3"));
    text += u")";
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, new CBaseCondition(text, TColumnSet(qzdbcolRefFilenameID))));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(read->WatchEvent(qzdbwkInsert, callback.get()), 0);
    NewFile(library.db(), library.dir, u"rock.mp3");
    NewFile(library.db(), library.otherDir, u"rock'n'roll.mp3");
    ASSERT_TRUE(DispatchUntil([&] { return !callback->notices.empty(); }));
    EXPECT_EQ(callback->notices, (std::vector<Notice>{{qzdbwkInsert, read.get()}}));
}

TEST_F(ChangeNotification, ACategoryReadHearsAssignmentsComeAndGo)
{
    ReadLibrary& library = Library();
    Sql(library.db(), {u"INSERT INTO T_Category (C_Category) VALUES ('Watched category')"});
    const int category =
        std::stoi(One(library.db(), u"SELECT C_CategoryID FROM T_Category WHERE C_Category='Watched category'"));
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    auto* condition = new CCategoryCnd(category, 0);
    Held<CRead> read(NewRead(library, condition));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    // The read's own trigger watches inserts into T_Files only: what follows
    // reaches it through the assignment events alone.
    ASSERT_EQ(read->WatchEvent(qzdbwkInsert, callback.get()), 0);
    EXPECT_EQ(TriggerNames(read->GetWatchName()), read->GetWatchName().ToUtf8() + "_INS_TRIGGER ");

    const std::u16string assignment =
        u" WHERE C_RefCategoryID=" + Num(category) + u" AND C_RefFileID=" + Num(library.two);
    Sql(library.db(), {u"INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (" + Num(category) + u", " +
                       Num(library.two) + u")"});
    ASSERT_TRUE(DispatchUntil([&] { return callback->notices.size() >= 1; }));
    Sql(library.db(), {u"UPDATE T_CatAssign SET C_RefCatAssignDescID=NULL" + assignment});
    ASSERT_TRUE(DispatchUntil([&] { return callback->notices.size() >= 2; }));
    Sql(library.db(), {u"DELETE FROM T_CatAssign" + assignment});
    ASSERT_TRUE(DispatchUntil([&] { return callback->notices.size() >= 3; }));
    EXPECT_EQ(callback->notices, (std::vector<Notice>{{qzdbwkInsert, read.get()},
                                                      {qzdbwkUpdate, read.get()},
                                                      {qzdbwkDelete, read.get()}}));
    read.Reset();
    Sql(library.db(), {u"DELETE FROM T_Category WHERE C_CategoryID=" + Num(category)});
}

TEST_F(ChangeNotification, AWatchOfNoKindNamesTheReadAndMakesNoTrigger)
{
    ReadLibrary& library = Library();
    Held<CallbackRecorder> callback(new CallbackRecorder);
    callback->AddRef();
    Held<CRead> read(NewRead(library, library.InFolder()));
    read->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    const int number = NextGeneratorValue();
    ASSERT_EQ(read->WatchEvent(0, callback.get()), 0);
    CWideString expectedName;
    expectedName.Format(u"DYN_SEL_%04i", number);
    EXPECT_EQ(read->GetWatchName().ToUtf8(), expectedName.ToUtf8());
    EXPECT_EQ(TriggerNames(read->GetWatchName()), "");
    // It was the read's first watch: a later one with kinds adds nothing.
    EXPECT_EQ(read->WatchEvent(qzdbwkInsert, callback.get()), 0);
    EXPECT_EQ(TriggerNames(read->GetWatchName()), "");
    EXPECT_EQ(NextGeneratorValue(), number + 1);

    // Nothing reaches it: a second read in the same folder hears the insert.
    Held<CallbackRecorder> witness(new CallbackRecorder);
    witness->AddRef();
    Held<CRead> other(NewRead(library, library.InFolder()));
    other->AddColumnOfInterest(TColumnSet(qzdbcolFileID), false);
    ASSERT_EQ(other->WatchEvent(qzdbwkInsert, witness.get()), 0);
    NewFile(library.db(), library.dir, u"kindless.mp3");
    ASSERT_TRUE(DispatchUntil([&] { return !witness->notices.empty(); }));
    EXPECT_EQ(callback->notices, std::vector<Notice>{});
}
