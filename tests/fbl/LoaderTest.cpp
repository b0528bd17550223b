// The loader: binding, reference counting and the one lock around client calls.
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/Transaction.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

TEST(Loader, MissingLibraryRaisesLoadErrorWithPathAndReason)
{
    const char16_t* path = u"/nonexistent/folder/libfbclient.so.2";
    try
    {
        FBL::GDSFactory(CWideString(path));
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        std::string origin = Utf8(e.Origin());
        std::string head = "\nCould not load dll from /nonexistent/folder/libfbclient.so.2 Last Error :";
        ASSERT_EQ(origin.substr(0, head.size()), head);
        EXPECT_GT(origin.size(), head.size());  // the loader's reason follows
        EXPECT_EQ(Utf8(e.ErrorMessage()), "");
        EXPECT_EQ(e.EngineCode(), 0);
        EXPECT_EQ(e.SqlCode(), 0);
    }
}

TEST(Loader, LibraryWithoutLastEntryPointIsRejected)
{
    try
    {
        FBL::GDSFactory(CWideString::FromUtf8(FBL_FAKE_CLIENT_SHORT));
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(Utf8(e.Origin()), "GDS:gds()");
        EXPECT_EQ(Utf8(e.ErrorMessage()),
                  "*** FBL::Exception ***\nContext: GDS:gds()\nMessage: Entry-point isc_encode_timestamp not found\n\n");
    }
}

TEST_F(FakeTest, LoaderReportsInterfaceLevelAndVersionRange)
{
    EXPECT_EQ(gds->GDSVersion(), 60);
    struct Case { uint32_t version; bool accepted; } cases[] = {
        {0x02030500u, true}, {0x020305FFu, true}, {0x020304FFu, false}, {0x02030600u, false}, {0x02030580u, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gds->CheckVersion(c.version), c.accepted) << std::hex << c.version;
}

TEST(Loader, CountStartsAtZeroAndFollowsHolders)
{
    auto* raw = FBL::GDSFactory(CWideString::FromUtf8(FBL_FAKE_CLIENT));
    auto* impl = dynamic_cast<fbl_internals::GDSImpl*>(raw);
    EXPECT_EQ(impl->RefCount(), 0);
    FBL::GDS holder(raw);
    EXPECT_EQ(impl->RefCount(), 1);
    {
        FBL::GDS copy = holder;
        EXPECT_EQ(impl->RefCount(), 2);
        FBL::Database db = holder->DatabaseFactory(u"", u"x", u"u", u"p");
        EXPECT_EQ(impl->RefCount(), 3);  // every object keeps its loader
        copy = raw;                      // assigning the held pointer is safe
        EXPECT_EQ(impl->RefCount(), 3);
    }
    EXPECT_EQ(impl->RefCount(), 1);
    holder.Clear();
    EXPECT_FALSE(holder);
}

TEST_F(FakeTest, ReleaseThroughWrongOrNullHolderIsRefusedAndChangesNothing)
{
    FBL::Database a = NewDatabase();
    FBL::Database b = NewDatabase();
    FBL::IGDS* other = FBL::GDSFactory(CWideString::FromUtf8(FBL_FAKE_CLIENT));
    FBL::GDS otherHolder(other);
    int32_t before = Impl().RefCount();

    struct Case { const char* context; std::function<void()> release; } cases[] = {
        {"Database::Release", [&] { FBL::IDatabase* h = b.intf(); a->Release(h); }},
        {"Database::Release", [&] { FBL::IDatabase* h = nullptr; a->Release(h); }},
        {"GDSImpl::Release", [&] { FBL::IGDS* h = other; gds->Release(h); }},
        {"GDSImpl::Release", [&] { FBL::IGDS* h = nullptr; gds->Release(h); }},
    };
    for (const auto& c : cases)
    {
        try
        {
            c.release();
            ADD_FAILURE() << c.context << ": no exception";
        }
        catch (const FBL::Exception& e)
        {
            EXPECT_EQ(Utf8(e.Origin()), c.context);
            EXPECT_NE(Utf8(e.ErrorMessage()).find("Message: Invalid Release()\n"), std::string::npos);
        }
    }
    EXPECT_EQ(Impl().RefCount(), before);
    EXPECT_FALSE(a->Connected());  // both objects still alive
    EXPECT_FALSE(b->Connected());
}

TEST_F(FakeTest, TwoThreadsOnTwoDatabasesNeverOverlapClientCalls)
{
    Fake().delayMicroseconds = 200;
    auto work = [this] {
        FBL::Database db = NewDatabase(u"localhost/3051");
        for (int i = 0; i < 15; ++i)
        {
            db->Connect();
            int pageSize = 0;
            db->Info(nullptr, nullptr, &pageSize, nullptr, nullptr, nullptr, nullptr, nullptr);
            FBL::Transaction tr = FBL::TransactionFactory(db.intf());
            tr->Start();
            tr->CommitRetain();
            tr->Commit();
            db->Disconnect();
        }
    };
    std::thread first(work), second(work);
    first.join();
    second.join();

    std::lock_guard<std::mutex> lock(Fake().mutex);
    EXPECT_EQ(Fake().overlaps, 0);
    // Both threads did call in: the test would show an overlap if there were no lock.
    std::set<std::thread::id> threads;
    for (const auto& c : Fake().calls)
        if (c.name == "isc_attach_database")
            threads.insert(c.thread);
    EXPECT_EQ(threads.size(), 2u);
}

TEST_F(FakeTest, ConnectHoldsTheLockAcrossAttachAndInformationRequest)
{
    // Another thread's call must not come between attach and its information request.
    Fake().delayMicroseconds = 300;
    std::atomic<bool> stop{false};
    std::thread other([this, &stop] {
        FBL::Database db = NewDatabase(u"h");
        db->Connect();
        while (!stop)
            db->Statistics(nullptr, nullptr, nullptr, nullptr);
        db->Disconnect();
    });
    FBL::Database db = NewDatabase(u"h");
    for (int i = 0; i < 20; ++i)
    {
        db->Connect();
        db->Disconnect();
    }
    stop = true;
    other.join();

    std::lock_guard<std::mutex> lock(Fake().mutex);
    const auto& calls = Fake().calls;
    for (size_t i = 0; i + 1 < calls.size(); ++i)
        if (calls[i].name == "isc_attach_database")
        {
            EXPECT_EQ(calls[i + 1].name, "isc_database_info");
            EXPECT_EQ(calls[i + 1].thread, calls[i].thread);
        }
}

TEST_F(FakeTest, LoaderCountIsExactUnderConcurrentObjects)
{
    int32_t before = Impl().RefCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 2000; ++i)
            {
                FBL::Database db = NewDatabase();
                FBL::GDS again = gds;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(Impl().RefCount(), before);
}

}  // namespace
}  // namespace fbltest
