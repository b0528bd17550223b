// Usage history against the private server: adding uses, iterating them
// with the file's row, changing their flags, and the stored times that come
// back as local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/UsageIterator.h"
#include "qzdba/query/Conditions.h"
#include "tests/qzdba/library/PelkoOSFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

class UsageHistory : public GlobalMapTest
{
protected:
    // An iterator over the uses of one file.
    IQZDBUsageIterator* UsesOf(int file, const TColumnSet& columns)
    {
        auto* condition = new CBaseCondition(CWideString(u"T_Files.C_FileID=") + Decimal(file),
                                             TColumnSet(qzdbcolFileID));
        condition->AddRef();
        IQZDBUsageIterator* iterator = nullptr;
        EXPECT_EQ(map->GetUsageIterator(&iterator, condition, columns), 0);
        condition->Release();
        return iterator;
    }

    // The flags of every use that the iterator fetches.
    static std::string Flags(IQZDBUsageIterator* iterator)
    {
        EXPECT_EQ(iterator->Execute(7), 0);
        std::string flags;
        Held<IQZDBUsageEntry> entry;
        while (iterator->Fetch(entry.out()) == 0)
        {
            int32_t value = -1;
            EXPECT_EQ(entry->GetUsageFlags(&value), 0);
            flags += std::to_string(value) + ";";
        }
        return flags;
    }
};

// Pins the time zone for the span of a test.
class ZoneGuard
{
public:
    explicit ZoneGuard(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

}  // namespace

TEST_F(UsageHistory, UsesComeBackWithTheFileAndTheHistoryColumns)
{
    const int file = File(u"usage_rows", u"it's.mp3");
    const int other = File(u"usage_rows", u"other.mp3");
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(file, 3, 0x10, 91), 0);
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(file, 4, 0x20, 90), 0);
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(other, 5, 0, 100), 0);
    // The database keeps amounts within 0..100.
    EXPECT_LT(IQZDBUsageEntry::AddUsageEntry(other, 6, 0, 101), 0);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_UsageHistory WHERE C_RefFileID=" + Num(other)), "1");
    // Only a use above 90 counts.
    EXPECT_EQ(One(db(), u"SELECT C_UsageCounter FROM T_Files WHERE C_FileID=" + Num(file)), "1");

    // Whatever the caller asks for, the history's own columns are read.
    Held<IQZDBUsageIterator> iterator(UsesOf(file, TColumnSet(qzdbcolFilename)));
    ASSERT_NE(iterator.get(), nullptr);
    Held<IQZDBUsageEntry> entry;
    EXPECT_EQ(iterator->Fetch(entry.out()), QZDB_E_FETCH_BEFORE_EXECUTE);
    ASSERT_EQ(iterator->Execute(123), 0);
    std::string seen;
    while (iterator->Fetch(entry.out()) == 0)
    {
        auto* row = dynamic_cast<CUsageHistoryEntry*>(entry.get());
        ASSERT_NE(row, nullptr);
        for (TInternColumnID id :
             {qzdbcolFileID, qzdbcolUsageType, qzdbcolUsageFlags, qzdbcolUsageTime, qzdbcolAmountOfUse})
            EXPECT_TRUE(row->IsColumnSelected(id)) << id;
        int32_t id = 0, type = 0, flags = 0;
        unsigned char amount = 0;
        EXPECT_EQ(entry->GetFileID(&id), 0);
        EXPECT_EQ(entry->GetUsageType(&type), 0);
        EXPECT_EQ(entry->GetUsageFlags(&flags), 0);
        EXPECT_EQ(entry->GetAmountOfUse(&amount), 0);
        EXPECT_EQ(id, file);
        // Stored by the server just now.
        platform::SYSTEMTIME when;
        EXPECT_EQ(entry->GetUsageTime(&when), 0);
        EXPECT_GE(when.wYear, 2024);
        seen += std::to_string(type) + "/" + std::to_string(flags) + "/" + std::to_string(amount) + ";";
        Held<IQZDBDataSet> data;
        ASSERT_EQ(entry->GetDataSet(data.out()), 0);
        CWideString name;
        EXPECT_EQ(data->GetFilename(name), 0);
        EXPECT_EQ(name.ToUtf8(), "it's.mp3");
    }
    EXPECT_TRUE(seen == "3/16/91;4/32/90;" || seen == "4/32/90;3/16/91;") << seen;
    EXPECT_EQ(iterator->Fetch(entry.out()), QZDB_E_NO_MORE_ROWS);
    // Count counts uses, as Fetch delivers them, not files.
    int32_t count = 0;
    EXPECT_EQ(iterator->Count(&count), 0);
    EXPECT_EQ(count, 2);

    // Without a condition every use is delivered.
    Held<IQZDBUsageIterator> all;
    ASSERT_EQ(QZDBGetUsageIterator(all.out(), nullptr, TColumnSet(qzdbcolFileID)), 0);
    ASSERT_EQ(all->Execute(0), 0);
    int fetched = 0;
    while (all->Fetch(entry.out()) == 0)
        ++fetched;
    EXPECT_EQ(fetched, std::stoi(One(db(), u"SELECT COUNT(*) FROM T_UsageHistory")));
    EXPECT_EQ(all->Count(&count), 0);
    EXPECT_EQ(count, fetched);
}

TEST_F(UsageHistory, FlagChangesBecomeVisibleAtTheNextExecuteOrTheEnd)
{
    const int file = File(u"usage_flags", u"a.mp3");
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(file, 1, 1, 100), 0);
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(file, 2, 2, 100), 0);

    Held<IQZDBUsageIterator> changer(UsesOf(file, TColumnSet(qzdbcolFileID)));
    Held<IQZDBUsageIterator> watcher(UsesOf(file, TColumnSet(qzdbcolFileID)));
    ASSERT_EQ(changer->Execute(0), 0);
    Held<IQZDBUsageEntry> entry;
    ASSERT_EQ(changer->Fetch(entry.out()), 0);
    EXPECT_EQ(entry->SetUsageFlags(9), 0);
    entry.Reset();
    // Every use of the file changes, once committed.
    EXPECT_EQ(Flags(watcher.get()), "1;2;");
    EXPECT_EQ(changer->Execute(0), 0);
    EXPECT_EQ(Flags(watcher.get()), "9;9;");

    ASSERT_EQ(changer->Fetch(entry.out()), 0);
    EXPECT_EQ(entry->SetUsageFlags(4), 0);
    entry.Reset();
    EXPECT_EQ(Flags(watcher.get()), "9;9;");
    changer.Reset();
    EXPECT_EQ(Flags(watcher.get()), "4;4;");
}

TEST(UsageTime, FromTheSwitchDayOnStoredTimesAreUtc)
{
    ZoneGuard zone("Europe/Berlin");
    struct Case
    {
        FBL::Timestamp stored;
        uint16_t day, hour;
    };
    const Case cases[] = {
        {FBL::Timestamp(2009, 6, 5, 23, 0, 0), 5, 23},   // stored as local time
        {FBL::Timestamp(2009, 5, 31, 12, 0, 0), 31, 12},  // an earlier month
        {FBL::Timestamp(2009, 6, 6, 0, 0, 0), 6, 2},     // UTC, summer time
        {FBL::Timestamp(2010, 1, 1, 0, 0, 0), 1, 1},     // UTC, winter time
        {FBL::Timestamp(2009, 12, 31, 23, 30, 0), 1, 0},  // into the next year
    };
    for (const Case& c : cases)
    {
        platform::SYSTEMTIME local;
        EXPECT_TRUE(UsageTimeToLocal(&local, c.stored));
        EXPECT_EQ(local.wDay, c.day);
        EXPECT_EQ(local.wHour, c.hour);
        EXPECT_EQ(local.wMilliseconds, 0);
    }
    platform::FILETIME time{};
    EXPECT_TRUE(TimestampToFileTime(&time, FBL::Timestamp(1970, 1, 1, 0, 0, 1)));
    EXPECT_EQ(platform::ToUInt64(time),
              (platform::kFileTimeEpochOffsetSeconds + 1) * platform::kFileTimeTicksPerSecond);
}

TEST_F(UsageHistory, AChangeMeetingAConflictIsStoredInAFreshTransactionWithTheEarlierOnes)
{
    const int first = File(u"usage_conflict", u"a.mp3");
    const int second = File(u"usage_conflict", u"b.mp3");
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(first, 1, 1, 100), 0);
    ASSERT_EQ(IQZDBUsageEntry::AddUsageEntry(second, 1, 2, 100), 0);
    auto* condition = new CBaseCondition(
        CWideString(u"T_Files.C_FileID IN (") + Decimal(first) + u"," + Decimal(second) + u")",
        TColumnSet(qzdbcolFileID));
    condition->AddRef();
    Held<IQZDBUsageIterator> iterator;
    ASSERT_EQ(map->GetUsageIterator(iterator.out(), condition, TColumnSet(qzdbcolFileID)), 0);
    condition->Release();
    ASSERT_EQ(iterator->Execute(0), 0);
    // The entries by file: [0] the first, [1] the second.
    Held<IQZDBUsageEntry> entries[2];
    for (int fetched = 0; fetched < 2; ++fetched)
    {
        Held<IQZDBUsageEntry> entry;
        ASSERT_EQ(iterator->Fetch(entry.out()), 0);
        int32_t id = 0;
        ASSERT_EQ(entry->GetFileID(&id), 0);
        ASSERT_TRUE(id == first || id == second) << id;
        Held<IQZDBUsageEntry>& slot = entries[id == first ? 0 : 1];
        ASSERT_EQ(slot.get(), nullptr);
        slot.p = std::exchange(entry.p, nullptr);
    }

    // The pending transaction starts with the first change; another one
    // then changes the second file's uses and commits. The iterator's own
    // transaction can never update those rows: a fresh one must.
    EXPECT_EQ(entries[0]->SetUsageFlags(5), 0);
    Exec(db(), {u"UPDATE T_UsageHistory SET C_UsageFlags=7 WHERE C_RefFileID=" + Num(second)});
    EXPECT_EQ(entries[1]->SetUsageFlags(6), 0);
    EXPECT_EQ(iterator->Execute(0), 0);
    EXPECT_EQ(One(db(), u"SELECT C_UsageFlags FROM T_UsageHistory WHERE C_RefFileID=" + Num(first)), "5");
    EXPECT_EQ(One(db(), u"SELECT C_UsageFlags FROM T_UsageHistory WHERE C_RefFileID=" + Num(second)), "6");
}
