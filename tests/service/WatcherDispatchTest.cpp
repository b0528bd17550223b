// Change records as the folder watches deliver them, hand-built, turned into
// the worker's messages: pairs of rename halves, lone halves, empty names,
// truncated buffers and lost changes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qzdba/library/DBDirectory.h"
#include "service/WatchDirs.h"
#include "service/WatcherMessages.h"
#include "tests/service/WatcherFixture.h"

namespace {

using telu::CFileChangeMsg;
using telu::CScanDirectoryMsg;
using telu::CWatchDirectoryBase;
using telu::CWatchDirectoryForDirectoryChange;
using telu::CWatchDirectoryForFileChange;
using telu::CWatchDirsUnit;
using telu::CWorkingThreadMessage;
using watchertest::CatalogueTest;
using watchertest::WinText;

// What a post looked like: kind, paths, priority.
struct Posted
{
    std::string what;
    uint16_t priority;
    bool operator==(const Posted&) const = default;
};

void PrintTo(const Posted& p, std::ostream* out)
{
    *out << "{" << p.what << ", " << p.priority << "}";
}

// Records the posts instead of running them.
class RecordingUnit : public CWatchDirsUnit
{
public:
    using CWatchDirsUnit::CWatchDirsUnit;
    void PostCounted(CWorkingThreadMessage* message, uint16_t priority) override
    {
        telu::MessageHolder holder(message);
        std::string what;
        if (auto* change = dynamic_cast<CFileChangeMsg*>(message))
            what = "change " + Rel(change->OldPath()) + " > " + Rel(change->NewPath()) +
                   (change->NewPathWasFile() ? " file" : "");
        else if (auto* scan = dynamic_cast<CScanDirectoryMsg*>(message))
            what = std::string(scan->Reconcile() ? "rescan " : "scan ") + Rel(scan->Folder());
        else
            what = "other";
        posted.push_back({what, priority});
    }
    std::string Rel(const CWideString& path) const
    {
        std::string text = path.ToUtf8();
        return text.rfind(root, 0) == 0 ? text.substr(root.size()) : text;
    }
    std::string root;
    std::vector<Posted> posted;
};

// Appends one record; `bytes` grows.
void AddRecord(uint8_t* buffer, uint32_t& bytes, uint32_t& lastOffset, uint32_t action, const std::u16string& name)
{
    if (bytes > 0)
    {
        uint32_t next = bytes - lastOffset;
        std::memcpy(buffer + lastOffset, &next, 4);
    }
    lastOffset = bytes;
    const uint32_t zero = 0;
    const uint32_t length = static_cast<uint32_t>(name.size() * 2);
    std::memcpy(buffer + bytes, &zero, 4);
    std::memcpy(buffer + bytes + 4, &action, 4);
    std::memcpy(buffer + bytes + 8, &length, 4);
    std::memcpy(buffer + bytes + 12, name.data(), length);
    bytes += (12 + length + 3) & ~3u;
}

class WatcherDispatch : public CatalogueTest
{
protected:
    void SetUp() override
    {
        CatalogueTest::SetUp();
        std::filesystem::create_directories(folder + "/existing");
        ASSERT_GE(qzdba::IQZDBDirectory::ConstructLocalDir(&directory, WinText(folder + "/").GetString()), 0);
        unit = std::make_unique<RecordingUnit>(s_map);
        unit->root = WinText(folder + "/").ToUtf8();
        files = std::make_unique<CWatchDirectoryForFileChange>(directory, unit.get());
        folders = std::make_unique<CWatchDirectoryForDirectoryChange>(directory, unit.get());
    }
    void TearDown() override
    {
        files.reset();
        folders.reset();
        unit->Stop();
        unit.reset();
        directory->Release();
        CatalogueTest::TearDown();
    }
    struct Record
    {
        uint32_t action;
        std::u16string name;
    };
    std::vector<Posted> Dispatch(CWatchDirectoryBase& watch, const std::vector<Record>& records)
    {
        uint32_t bytes = 0;
        uint32_t last = 0;
        for (const Record& r : records)
            AddRecord(watch.MutableBuffer(), bytes, last, r.action, r.name);
        unit->posted.clear();
        unit->DispatchNotifications(watch, bytes);
        return unit->posted;
    }

    qzdba::IQZDBDirectory* directory = nullptr;
    std::unique_ptr<RecordingUnit> unit;
    std::unique_ptr<CWatchDirectoryForFileChange> files;
    std::unique_ptr<CWatchDirectoryForDirectoryChange> folders;
};

TEST_F(WatcherDispatch, FileRecordsBecomeMessagesWithTheirPriorities)
{
    struct Case
    {
        const char* name;
        std::vector<Record> records;
        std::vector<Posted> expected;
    };
    const Case cases[] = {
        {"added", {{1, u"a.mp3"}}, {{"change  > a.mp3", 12}}},
        {"removed below", {{2, u"sub\\b.mp3"}}, {{"change sub\\b.mp3 > ", 10}}},
        {"modified", {{3, u"c.mp3"}}, {{"change c.mp3 > c.mp3", 8}}},
        {"rename old then new", {{4, u"x.mp3"}, {5, u"y.mp3"}}, {{"change x.mp3 > y.mp3", 5}}},
        {"rename new then old", {{5, u"y.mp3"}, {4, u"x.mp3"}}, {{"change x.mp3 > y.mp3", 5}}},
        {"lone old name", {{4, u"gone.mp3"}, {1, u"z.mp3"}}, {{"change gone.mp3 > ", 10}, {"change  > z.mp3", 12}}},
        {"lone new name", {{3, u"m.mp3"}, {5, u"came.mp3"}}, {{"change m.mp3 > m.mp3", 8}, {"change  > came.mp3", 12}}},
        {"two old names", {{4, u"a"}, {4, u"b"}, {5, u"c"}}, {{"change a > ", 10}, {"change b > c", 5}}},
        {"empty names", {{1, u""}, {4, u""}, {5, u"n.mp3"}}, {{"change  > n.mp3", 12}}},
        {"unknown action", {{9, u"q.mp3"}, {2, u"r.mp3"}}, {{"change r.mp3 > ", 10}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dispatch(*files, c.records), c.expected) << c.name;
}

TEST_F(WatcherDispatch, FolderRecordsCarryTrailingBackslashesAndNewFoldersAreScanned)
{
    struct Case
    {
        const char* name;
        std::vector<Record> records;
        std::vector<Posted> expected;
    };
    const Case cases[] = {
        {"new folder", {{1, u"d"}}, {{"scan d\\", 12}}},
        {"removed folder", {{2, u"d\\e"}}, {{"change d\\e\\ > ", 10}}},
        {"renamed folder", {{4, u"d1"}, {5, u"existing"}}, {{"change d1\\ > existing\\", 5}}},
        {"moved in", {{5, u"existing"}}, {{"scan existing\\", 12}}},
        {"moved out", {{4, u"old"}}, {{"change old\\ > ", 10}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dispatch(*folders, c.records), c.expected) << c.name;
}

// The new paths of one read are looked at together, in two folders by
// turns, each as the disk has it now: a name that is a folder by now makes a
// folder's change (a rename onto it too), a file is a file whichever record
// names it, and a link or a name gone is neither. A name whose last record
// says it went is not looked at (a file made there since is its own later
// record).
TEST_F(WatcherDispatch, FileRecordsOfOneReadAreTakenAsTheDiskHasThemNow)
{
    std::filesystem::create_directories(folder + "/now-a-folder");
    std::filesystem::create_directories(folder + "/sub/inner");
    watchertest::WriteFile(folder + "/f.mp3");
    watchertest::WriteFile(folder + "/sub/g.mp3");
    std::filesystem::create_symlink(folder + "/f.mp3", folder + "/link.mp3");
    watchertest::WriteFile(folder + "/sub/.h.mp3.Zq");
    const std::vector<Posted> expected = {
        {"change  > f.mp3 file", 12},
        {"change f.mp3 > f.mp3 file", 8},
        {"change  > now-a-folder\\", 12},
        {"change  > sub\\g.mp3 file", 12},
        {"change sub\\inner\\ > sub\\inner\\", 8},
        {"change  > link.mp3", 12},
        {"change  > sub\\.h.mp3.Zq", 12},
        {"change sub\\.h.mp3.Zq > sub\\h.mp3", 5},
        {"change sub\\.g.mp3.Xy > sub\\g.mp3 file", 5},
        {"change  > gone.mp3", 12},
        {"change x\\ > now-a-folder\\", 5},
        {"change f.mp3 > f.mp3 file", 8},
    };
    EXPECT_EQ(Dispatch(*files, {{1, u"f.mp3"},
                                {3, u"f.mp3"},
                                {1, u"now-a-folder"},
                                {1, u"sub\\g.mp3"},
                                {3, u"sub\\inner"},
                                {1, u"link.mp3"},
                                {1, u"sub\\.h.mp3.Zq"},
                                {4, u"sub\\.h.mp3.Zq"},
                                {5, u"sub\\h.mp3"},
                                {4, u"sub\\.g.mp3.Xy"},
                                {5, u"sub\\g.mp3"},
                                {1, u"gone.mp3"},
                                {4, u"x"},
                                {5, u"now-a-folder"},
                                {3, u"f.mp3"}}),
              expected);
}

// While changes come faster than they are handled, a watch reads them in
// larger pieces; once they come one by one, in the small buffer again.
TEST_F(WatcherDispatch, AWatchReadsInLargerPiecesWhileChangesComeFasterThanTheyAreHandled)
{
    using namespace std::chrono_literals;
    platform::CompletionQueue queue;
    struct Closed
    {
        CWatchDirectoryBase& watch;
        ~Closed() { watch.Close(); }
    } closed{*files};
    ASSERT_EQ(files->AssociateWithPort(&queue), &queue);
    ASSERT_TRUE(files->IssueRead());
    ASSERT_EQ(files->BufferSize(), telu::kChangeBufferSize);
    // Far more records than the small buffer holds wait for the first read.
    for (int i = 0; i < 400; ++i)
        watchertest::WriteFile(folder + "/a-file-with-a-rather-long-name-" + std::to_string(i) + ".mp3");
    platform::Completion done;
    ASSERT_TRUE(queue.Get(done, 10s));
    ASSERT_GT(done.bytes, telu::kChangeBufferSize / 2);
    ASSERT_TRUE(files->IssueRead(done.bytes));
    EXPECT_EQ(files->BufferSize(), telu::kBurstChangeBufferSize);
    ASSERT_TRUE(queue.Get(done, 10s));
    EXPECT_GT(done.bytes, telu::kChangeBufferSize) << "the next read took no more than the small buffer";
    ASSERT_TRUE(files->IssueRead(done.bytes));
    while (queue.Get(done, 1s))
        ASSERT_TRUE(files->IssueRead(done.bytes));
    watchertest::WriteFile(folder + "/one.mp3");
    ASSERT_TRUE(queue.Get(done, 10s));
    ASSERT_GT(done.bytes, 0u);
    ASSERT_TRUE(files->IssueRead(done.bytes));
    EXPECT_EQ(files->BufferSize(), telu::kChangeBufferSize);
}

TEST_F(WatcherDispatch, TruncatedRecordsAreNotRead)
{
    uint32_t bytes = 0;
    uint32_t last = 0;
    AddRecord(files->MutableBuffer(), bytes, last, 1, u"first.mp3");
    AddRecord(files->MutableBuffer(), bytes, last, 1, u"second-with-a-long-name.mp3");
    unit->posted.clear();
    unit->DispatchNotifications(*files, bytes - 8);
    EXPECT_EQ(unit->posted, (std::vector<Posted>{{"change  > first.mp3", 12}}));
}

TEST_F(WatcherDispatch, LostChangesQueueOneScanOfTheTreeAndNeverReadTheStaleBuffer)
{
    // The buffer still holds the records of the last completion.
    Dispatch(*files, {{1, u"stale.mp3"}});
    unit->posted.clear();
    unit->DispatchNotifications(*files, 0);
    EXPECT_EQ(unit->posted, (std::vector<Posted>{{"rescan ", 10}}));
}

}  // namespace
