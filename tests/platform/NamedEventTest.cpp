#include "platform/NamedEvent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/StateRoot.h"
#include "tests/platform/HelperProcess.h"

using namespace std::chrono_literals;

namespace {

const char16_t kStartupEvent[] = u"Global\\Event-6e42e495-0862-4fcb-b2b2-d6d1c39d5d3a";

CWideString UniqueName(const char* stem) {
  static int counter = 0;
  return CWideString::FromUtf8(std::string("Global\\") + stem + "-" + std::to_string(++counter));
}

TEST(NamedEvent, FirstHolderCreatesAndOthersOpenUntilAllHaveClosed) {
  CWideString name = UniqueName("generations");
  platform::NamedEvent first;
  ASSERT_EQ(first.Create(name), 0u);
  EXPECT_TRUE(first.CreatedNew());
  EXPECT_FALSE(first.IsSet());

  {
    platform::NamedEvent second;
    ASSERT_EQ(second.Create(name), 0u);
    EXPECT_FALSE(second.CreatedNew());
    first.Set();
    EXPECT_TRUE(second.IsSet());
    first.Close();
    // The event lives on in the remaining holder, still signalled.
    platform::NamedEvent third;
    ASSERT_EQ(third.Create(name), 0u);
    EXPECT_FALSE(third.CreatedNew());
    EXPECT_TRUE(third.IsSet());
  }

  // Every holder has gone: the next one starts a new, unsignalled generation.
  platform::NamedEvent again;
  ASSERT_EQ(again.Create(name), 0u);
  EXPECT_TRUE(again.CreatedNew());
  EXPECT_FALSE(again.IsSet());
}

TEST(NamedEvent, NamespacePrefixesNameTheSameEventAndCaseMatters) {
  platform::NamedEvent global;
  ASSERT_EQ(global.Create(u"Global\\Event-prefix-test"), 0u);
  platform::NamedEvent local;
  ASSERT_EQ(local.Create(u"Local\\Event-prefix-test"), 0u);
  platform::NamedEvent bare;
  ASSERT_EQ(bare.Create(u"Event-prefix-test"), 0u);
  EXPECT_FALSE(local.CreatedNew());
  EXPECT_FALSE(bare.CreatedNew());

  platform::NamedEvent otherCase;
  ASSERT_EQ(otherCase.Create(u"Global\\EVENT-prefix-test"), 0u);
  EXPECT_TRUE(otherCase.CreatedNew());
}

TEST(NamedEvent, NamesWithSeparatorsStayInsideTheEventFolder) {
  const char16_t* names[] = {u"a/b", u"..", u"user\\anna", u"Event-\u00e4\u00f6"};
  const std::string folder = platform::StatePath("run/events/");
  for (const char16_t* name : names) {
    std::string path = platform::NamedEvent::LockFilePath(name);
    ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
    EXPECT_EQ(path.find('/', folder.size()), std::string::npos) << path;
    EXPECT_NE(path.substr(folder.size()), "..");
    platform::NamedEvent event;
    EXPECT_EQ(event.Create(name), 0u);
    EXPECT_TRUE(event.CreatedNew());
  }
  platform::NamedEvent empty;
  EXPECT_EQ(empty.Create(CWideString()), 123u);
}

TEST(NamedEvent, LockFileIsOpenToEveryUser) {
  platform::NamedEvent event;
  ASSERT_EQ(event.Create(kStartupEvent), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(platform::NamedEvent::LockFilePath(kStartupEvent).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(NamedEvent, WaitEndsWhenSignalledOrAtTheTimeOut) {
  CWideString name = UniqueName("wait");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent waiter;
  ASSERT_EQ(waiter.Create(name), 0u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiter.Wait(60ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  auto waited = std::async(std::launch::async, [&] { return waiter.Wait(10s); });
  creator.Set();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(waiter.Wait(0ms));
}

TEST(NamedEvent, AnyHolderMaySignal) {
  CWideString name = UniqueName("opener-sets");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent opener;
  ASSERT_EQ(opener.Create(name), 0u);
  opener.Set();
  EXPECT_TRUE(creator.IsSet());
  EXPECT_TRUE(opener.IsSet());
}

TEST(NamedEvent, CreatorClosingWithoutSignallingReleasesWaiters) {
  CWideString name = UniqueName("closed-creator");
  platform::NamedEvent creator;
  ASSERT_EQ(creator.Create(name), 0u);
  platform::NamedEvent waiter;
  ASSERT_EQ(waiter.Create(name), 0u);
  EXPECT_FALSE(waiter.IsSet());
  creator.Close();
  EXPECT_TRUE(waiter.Wait(1s));
}

// The start-up pattern across processes: the first process does the work and
// signals; a later one finds the event, waits, and goes on once signalled.
TEST(NamedEvent, SecondProcessWaitsForTheFirstToSignal) {
  CWideString name = UniqueName("startup");
  platform_test::HelperChild first("event-first", {"--telu-event=" + name.ToUtf8()});
  ASSERT_EQ(first.ReadLine(), "first");

  platform::NamedEvent event;
  ASSERT_EQ(event.Create(name), 0u);
  EXPECT_FALSE(event.CreatedNew());
  EXPECT_FALSE(event.Wait(50ms));

  first.CloseInput();  // lets the first process finish its work
  EXPECT_TRUE(event.Wait(10s));
  EXPECT_EQ(first.ReadLine(), "set");
  EXPECT_EQ(first.Wait(), 0);
}

TEST(NamedEvent, KilledCreatorFreesTheWaiterAtOnce) {
  CWideString name = UniqueName("killed");
  platform_test::HelperChild first("event-first", {"--telu-event=" + name.ToUtf8()});
  ASSERT_EQ(first.ReadLine(), "first");

  platform::NamedEvent event;
  ASSERT_EQ(event.Create(name), 0u);
  ASSERT_FALSE(event.CreatedNew());
  auto start = std::chrono::steady_clock::now();
  auto waited = std::async(std::launch::async, [&] { return event.Wait(20s); });
  first.Kill();
  EXPECT_TRUE(waited.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(NamedEvent, ProcessAfterTheLastHolderIsFirstAgain) {
  CWideString name = UniqueName("after-crash");
  {
    platform_test::HelperChild crashed("event-first", {"--telu-event=" + name.ToUtf8()});
    ASSERT_EQ(crashed.ReadLine(), "first");
    crashed.Kill();
  }
  platform_test::HelperChild next("event-first", {"--telu-event=" + name.ToUtf8()});
  EXPECT_EQ(next.ReadLine(), "first");
}

}  // namespace
