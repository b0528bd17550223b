// The state of one call and the retry rule of public operations: at most
// 21 runs, lock back-off 1, 2, 4 ... ms and 0x80000011 past 8000 ms, and a
// failure that always reads as a failure.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Time.h"
#include "tests/qzdba/AccessMapSupport.h"

using namespace qzdbatest;
using qzdba::CErrorStatus;

namespace {

// A clock that moves only when the retry rule sleeps (or not at all).
class FakeTiming : public qzdba::IRetryTiming
{
public:
    explicit FakeTiming(bool sleepMovesClock) : m_moves(sleepMovesClock) {}
    uint64_t TickCount() override { return m_now; }
    void Sleep(uint32_t ms) override
    {
        sleeps.push_back(ms);
        if (m_moves)
            m_now += ms;
    }
    std::vector<uint32_t> sleeps;

private:
    bool m_moves;
    uint64_t m_now = 5000;
};

// An engine error as the client layer reports it.
struct EngineError : FakeEngineError
{
    explicit EngineError(int code, const char16_t* message = u"engine error")
        : FakeEngineError(-913, code, message, u"Test::Run")
    {
    }
};

constexpr int kLockConflict = 335544345;

}  // namespace

TEST(ErrorStatus, CountsRetriesAndRestartsToTheirLimits)
{
    CErrorStatus status(qzdba::QZDB_E_FAIL);
    EXPECT_EQ(status.GetStatus(), 0) << "the initial code is not stored";
    int allowed = 0;
    while (status.CanRetry())
        ++allowed;
    EXPECT_EQ(allowed, 20);
    EXPECT_FALSE(status.CanRetry());

    std::vector<bool> restarts;
    for (int i = 0; i < 8; ++i)
        restarts.push_back(status.RestartLimitReached());
    EXPECT_EQ(restarts, (std::vector<bool>{false, false, false, false, false, false, true, true}));
}

TEST(ErrorStatus, BacksOffOnLockConflictsUntil8000Ms)
{
    FakeTiming timing(true);
    CErrorStatus status(qzdba::QZDB_E_FAIL, &timing);
    int waits = 0;
    while (status.WaitOnLockConflict())
        ++waits;
    EXPECT_EQ(status.GetStatus(), qzdba::QZDB_E_LOCK_TIMEOUT);
    EXPECT_EQ(timing.sleeps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096}));
    EXPECT_EQ(waits, 13);
}

TEST(ErrorStatus, OnceFlagsAndText)
{
    CErrorStatus status;
    EXPECT_FALSE(status.HasText());
    EXPECT_EQ(status.GetText().ToUtf8(), "");
    EXPECT_TRUE(status.TestAndSetFlag(CErrorStatus::eReconnect));
    EXPECT_FALSE(status.TestAndSetFlag(CErrorStatus::eReconnect));
    EXPECT_TRUE(status.TestAndSetFlag(CErrorStatus::ePasswordReset));
    EXPECT_EQ(status.GetFlags(), 0x180);

    status.AddException(EngineError(1, u"first"));
    status.AddException(qzdba::CFBLExtensionException(u"Ctx", u"second", qzdba::QZDB_E_INVALIDARG));
    EXPECT_EQ(status.GetText().ToUtf8(), "Test::Run :\nfirst--------------------------------\n"
                                         "Ctx :\nsecond--------------------------------\n");

    status.SetStatus(0);
    EXPECT_EQ(qzdba::FailedStatus(status), qzdba::QZDB_E_FAIL);
    status.SetStatus(qzdba::QZDB_E_WRONG_ODS);
    EXPECT_EQ(qzdba::FailedStatus(status), qzdba::QZDB_E_WRONG_ODS);
}

TEST(ErrorStatus, OwnExceptionsCarryTheirCode)
{
    const qzdba::CFBLExtensionException e(u"Context", u"Message", qzdba::QZDB_E_INSTALL_NOT_REGISTERED);
    const FBL::Exception& base = e;
    EXPECT_EQ(base.SqlCode(), -99999);
    EXPECT_EQ(base.EngineCode(), qzdba::QZDB_E_INSTALL_NOT_REGISTERED);
    EXPECT_EQ(qzdba::ExceptionText(base).ToUtf8(), "Context :\nMessage");
}

// The wrapper of a public operation, on a logged-in map.
class RetryRule : public FreshServerTest
{
protected:
    void SetUp() override
    {
        FreshServerTest::SetUp();
        ASSERT_EQ(map->Login(0, nullptr, false), 0);
    }
    void TearDown() override
    {
        qzdba::SetRetryTiming(nullptr);
        map->Logout();
        FreshServerTest::TearDown();
    }
    MapHolder map;
};

TEST_F(RetryRule, LockConflictThatNeverClearsGivesUpAfter8000Ms)
{
    FakeTiming timing(true);
    qzdba::SetRetryTiming(&timing);
    int runs = 0;
    const int32_t result = qzdba::RunWithRetry(*map.map, [&](qzdba::CDBAccess&, CErrorStatus&) -> int32_t {
        ++runs;
        throw EngineError(kLockConflict, u"lock conflict on no wait transaction");
    });
    EXPECT_EQ(result, qzdba::QZDB_E_LOCK_TIMEOUT);
    EXPECT_EQ(runs, 14);
    EXPECT_EQ(timing.sleeps.front(), 1u);
    EXPECT_EQ(timing.sleeps.back(), 4096u);
}

TEST_F(RetryRule, RetryableFailureRunsAtMost21Times)
{
    FakeTiming timing(false);  // the back-off never runs out: only the count ends it
    qzdba::SetRetryTiming(&timing);
    int runs = 0;
    const int32_t result = qzdba::RunWithRetry(*map.map, [&](qzdba::CDBAccess&, CErrorStatus&) -> int32_t {
        ++runs;
        throw EngineError(kLockConflict);
    });
    EXPECT_EQ(runs, 21);
    EXPECT_LT(result, 0);
}

TEST_F(RetryRule, ResultsAndOwnFailuresPassThrough)
{
    EXPECT_EQ(qzdba::RunWithRetry(*map.map, [](qzdba::CDBAccess&, CErrorStatus&) { return 5; }), 5);
    int runs = 0;
    const int32_t result = qzdba::RunWithRetry(*map.map, [&](qzdba::CDBAccess&, CErrorStatus&) -> int32_t {
        ++runs;
        throw qzdba::CFBLExtensionException(u"Op", u"bad argument", qzdba::QZDB_E_INVALIDARG);
    });
    EXPECT_EQ(result, qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(runs, 1);
    CWideString text;
    map->GetLastErrorText(text);
    EXPECT_NE(text.Find(u"Op :\nbad argument"), -1) << text.ToUtf8();
}
