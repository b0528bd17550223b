// The catalogue keeper's own guards, each with a test that fails without
// it: its lock against what the server's account plants at the lock's name,
// the bound of every wait for it and the line that names the holder, a
// nested keeper, the two-step move's undo, and the kept files that are no
// plain files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "platform/StateRoot.h"
#include "platform/Win32Error.h"
#include "qzdba/connection/CatalogueKeeper.h"
#include "qzdba/connection/DBLocation.h"
#include "tests/qzdba/DesignFixture.h"
#include "tests/platform/RegistryTestSupport.h"
#include "tests/support/FirebirdFixture.h"
#include "tests/support/LocalGroupSupport.h"

namespace fs = std::filesystem;

namespace {

using qzdba::CCatalogueKeeper;

CWideString Windows(const std::string& host)
{
    CWideString out;
    EXPECT_EQ(platform::HostToWindowsPath(host, out), 0u);
    return out;
}

void Write(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// A child process that stops at each line the test sends it; killed and
// reaped at the end of its scope at the latest.
struct Child
{
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    // The body reads a byte from `in` to go on, and writes its answers to
    // `out`.
    explicit Child(const std::function<void(int in, int out)>& body)
    {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            ::close(down[1]);
            ::close(up[0]);
            body(down[0], up[1]);
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    ~Child()
    {
        if (toChild >= 0)
            ::close(toChild);
        if (fromChild >= 0)
            ::close(fromChild);
        if (pid > 0 && ::kill(pid, SIGKILL) == 0)
            ::waitpid(pid, nullptr, 0);
    }
    void Go() const
    {
        const char byte = 1;
        EXPECT_EQ(::write(toChild, &byte, 1), 1);
    }
    // Everything the child wrote up to its next '\n', waited for at most
    // `deadline`.
    std::string Answer(std::chrono::seconds deadline = std::chrono::seconds(60)) const
    {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end)
        {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fromChild, &set);
            timeval tick{0, 100000};
            if (::select(fromChild + 1, &set, nullptr, nullptr, &tick) <= 0)
                continue;
            char c = 0;
            if (::read(fromChild, &c, 1) != 1 || c == '\n')
                return text;
            text += c;
        }
        return text + "<no answer in time>";
    }
};

void Say(int out, const std::string& text)
{
    const std::string line = text + "\n";
    ssize_t ignored = ::write(out, line.data(), line.size());
    (void)ignored;
}

void Await(int in)
{
    char byte = 0;
    ssize_t ignored = ::read(in, &byte, 1);
    (void)ignored;
}

class CatalogueKeeper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the keeper's lock is root's";
        m_server = platform::DatabaseServerAccount();
        m_folder = telu::test::MakeTempFolder("keeper");
        m_database = Windows(m_folder + "/brenvo.fdb");
    }
    void TearDown() override
    {
        CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0));
        CCatalogueKeeper::SetStepHook(nullptr);
    }
    // The catalogue's folder as it is made for the server: the server's
    // account may make names in it, and rename none of root's.
    bool ShareWithServer()
    {
        return m_server.exists && ::chown(m_folder.c_str(), 0, m_server.gid) == 0 &&
               ::chmod(m_folder.c_str(), 01731) == 0;
    }
    telu::test::Account Server() const
    {
        return telu::test::Account{m_server.uid, m_server.gid, {}};
    }
    std::string Lock() const { return m_folder + "/Catalogue.lock"; }

    platform::ServerAccount m_server;
    std::string m_folder;
    CWideString m_database;
};

// A folder with content that the server's account made at the lock's name
// before root's first keeper is moved aside whole, in one line, and the
// lock is root's: two root processes take turns at it.
TEST_F(CatalogueKeeper, AFolderPlantedAtTheLocksNameIsMovedAsideAndTheLockTaken)
{
    if (!ShareWithServer())
        GTEST_SKIP() << "needs the server's account";
    const std::string lock = Lock();
    ASSERT_EQ(telu::test::AsAccount(Server(),
                                    [&] {
                                        if (::mkdir(lock.c_str(), 0755) != 0)
                                            return 1;
                                        const int fd = ::open((lock + "/inner").c_str(), O_WRONLY | O_CREAT, 0644);
                                        return fd >= 0 && ::write(fd, "kept", 4) == 4 ? 0 : 2;
                                    }),
              0);
    // The other root process, made before this one holds anything.
    const pid_t self = ::getpid();
    const CWideString database = m_database;
    Child other([&](int in, int out) {
        CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(500));
        Await(in);
        {
            CCatalogueKeeper keeper(database);
            Say(out, std::string(keeper.Held() ? "held" : "refused: ") + keeper.Refusal().ToUtf8());
        }
        Await(in);
        CCatalogueKeeper keeper(database);
        Say(out, keeper.Held() ? "held" : "refused: " + keeper.Refusal().ToUtf8());
    });
    ASSERT_GT(other.pid, 0);
    {
        CCatalogueKeeper keeper(m_database);
        ASSERT_TRUE(keeper.Held()) << keeper.Refusal().ToUtf8();
        EXPECT_FALSE(keeper.Refused());
        struct stat st{};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        std::string aside;
        for (const auto& entry : fs::directory_iterator(m_folder))
            if (entry.path().filename().string().rfind("Catalogue.lock.planted-", 0) == 0)
                aside = entry.path().string();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(qzdbatest::ReadFile(aside + "/inner"), "kept");
        const std::string line = qzdbatest::LastEventLine("The catalogue keeper's lock " + lock);
        EXPECT_NE(line.find("a folder of the account " + m_server.name), std::string::npos) << line;
        EXPECT_NE(line.find(aside.substr(m_folder.size() + 1)), std::string::npos) << line;

        // The other root process finds it held, by this one.
        other.Go();
        const std::string answer = other.Answer();
        EXPECT_NE(answer.find("refused: "), std::string::npos) << answer;
        EXPECT_NE(answer.find("process " + std::to_string(self) + " ("), std::string::npos) << answer;
    }
    other.Go();
    EXPECT_EQ(other.Answer(), "held");
}

// A keeper that cannot have its lock within the bound moves nothing and
// says who holds it (its process and what it runs); so does one that
// cannot have its turn among this process's threads.
TEST_F(CatalogueKeeper, AKeeperWithoutItsLockMovesNothingAndNamesTheHolder)
{
    Write(m_folder + "/a", "kept");
    Write(m_folder + "/b", "incoming");
    CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(800));
    const auto moveNothing = [&](CCatalogueKeeper& keeper) {
        platform::FileIdentity a, b;
        ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(m_folder + "/a"), a));
        ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(m_folder + "/b"), b));
        EXPECT_FALSE(keeper.Move(Windows(m_folder + "/a"), Windows(m_folder + "/c"), a));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_LOCK_VIOLATION);
        CWideString keptAs, failure;
        EXPECT_FALSE(keeper.Replace(Windows(m_folder + "/a"), a, Windows(m_folder + "/b"), b, keptAs, failure));
        EXPECT_EQ(qzdbatest::ReadFile(m_folder + "/a"), "kept");
        EXPECT_EQ(qzdbatest::ReadFile(m_folder + "/b"), "incoming");
        EXPECT_FALSE(fs::exists(m_folder + "/c"));
    };
    // Another process holds the lock.
    {
        Write(Lock(), "");
        ::chmod(Lock().c_str(), 0600);
        Child holder([&](int, int out) {
            const int fd = ::open(Lock().c_str(), O_RDWR);
            Say(out, fd >= 0 && platform::LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0) ? "locked" : "not locked");
            ::pause();
        });
        ASSERT_EQ(holder.Answer(), "locked");
        auto waited = std::async(std::launch::async, [&] {
            CCatalogueKeeper keeper(m_database);
            EXPECT_FALSE(keeper.Held());
            EXPECT_TRUE(keeper.Refused());
            moveNothing(keeper);
            return keeper.Refusal().ToUtf8();
        });
        if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the keeper waits for its lock without a bound";
            // No child outlives the run (it would hold the runner's output).
            ::kill(holder.pid, SIGKILL);
            std::fflush(stdout);
            std::_Exit(1);
        }
        const std::string refusal = waited.get();
        EXPECT_NE(refusal.find(Lock()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("held by process " + std::to_string(holder.pid) + " ("), std::string::npos) << refusal;
        const std::string line = qzdbatest::LastEventLine("are left as they are: the keeper's lock " + Lock());
        EXPECT_NE(line.find("process " + std::to_string(holder.pid)), std::string::npos) << line;
    }

    // Another thread of this process holds the keeper.
    {
        std::atomic<bool> held{false}, done{false};
        std::atomic<uint32_t> tid{0};
        std::thread holder([&] {
            CCatalogueKeeper keeper(m_database);
            tid = static_cast<uint32_t>(::gettid());
            held = true;
            telu::test::WaitFor([&] { return done.load(); }, std::chrono::seconds(60));
        });
        ASSERT_TRUE(telu::test::WaitFor([&] { return held.load(); }));
        auto waited = std::async(std::launch::async, [&] {
            std::string refusals;
            {
                CCatalogueKeeper keeper(m_database);
                EXPECT_TRUE(keeper.Refused());
                moveNothing(keeper);
                refusals = keeper.Refusal().ToUtf8();
            }
            qzdba::CKeeperTurn turn;
            EXPECT_FALSE(turn.Held());
            return refusals + "|" + turn.Refusal().ToUtf8();
        });
        const bool ended = waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        done = true;
        holder.join();
        if (!ended)
        {
            ADD_FAILURE() << "the keeper waits for its turn without a bound";
            std::fflush(stdout);
            std::_Exit(1);
        }
        const std::string refusals = waited.get();
        const std::string named = "held by its thread " + std::to_string(tid.load()) + " ";
        const size_t first = refusals.find(named);
        EXPECT_NE(first, std::string::npos) << refusals;
        EXPECT_NE(refusals.find(named, first + 1), std::string::npos) << refusals;
        EXPECT_NE(refusals.find("process " + std::to_string(::getpid())), std::string::npos) << refusals;
    }
}

// A keeper nested in another of the same thread leaves the lock held when
// it ends: only the outer one lets it go.
TEST_F(CatalogueKeeper, ANestedKeeperLeavesTheLockToTheOuterOne)
{
    const auto othersMayLock = [&] {
        const int fd = ::open(Lock().c_str(), O_RDWR | O_CLOEXEC);
        const bool locked = fd >= 0 && platform::LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0);
        if (fd >= 0)
            ::close(fd);
        return locked;
    };
    {
        CCatalogueKeeper outer(m_database);
        ASSERT_TRUE(outer.Held());
        {
            CCatalogueKeeper inner(m_database);
            EXPECT_TRUE(inner.Held());
            EXPECT_FALSE(othersMayLock());
        }
        EXPECT_FALSE(othersMayLock()) << "the inner keeper let the lock go";
    }
    EXPECT_TRUE(othersMayLock());
}

// When the second step of a two-step move fails, the first is put back
// and the one line says both.
TEST_F(CatalogueKeeper, ASecondStepThatFailsPutsTheFirstBack)
{
    const std::string name = m_folder + "/brenvo.fdb";
    const std::string incoming = m_folder + "/TmpRest.fdb";
    Write(name, "in use");
    Write(incoming, "copy");
    platform::FileIdentity judgedName, judgedIncoming;
    ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(name), judgedName));
    ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(incoming), judgedIncoming));
    static std::string s_incoming;
    static int s_moves;
    s_incoming = incoming;
    s_moves = 0;
    // The incoming file grows just before the second step: it is no longer
    // the file judged.
    CCatalogueKeeper::SetStepHook([](int step) {
        if (step == 2 && ++s_moves == 2)
            std::ofstream(s_incoming, std::ios::app) << " grown";
    });
    CWideString keptAs, failure;
    bool replaced = true;
    {
        CCatalogueKeeper keeper(m_database);
        replaced = keeper.Replace(Windows(name), judgedName, Windows(incoming), judgedIncoming, keptAs, failure);
    }
    CCatalogueKeeper::SetStepHook(nullptr);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(qzdbatest::ReadFile(name), "in use");
    EXPECT_EQ(qzdbatest::ReadFile(incoming), "copy grown");
    EXPECT_TRUE(keptAs.IsEmpty()) << keptAs.ToUtf8();
    EXPECT_FALSE(fs::exists(m_folder + "/brenvo.1.fdb"));
    const std::string text = failure.ToUtf8();
    EXPECT_NE(text.find(incoming + " could not take the name " + name), std::string::npos) << text;
    EXPECT_NE(text.find("is back under its name"), std::string::npos) << text;
}

// A fifo, a socket or a folder that the server's account put at a kept
// file's name is named, never opened, at once; and a root process waiting
// for the keeper meanwhile gets it when the holder is done.
TEST_F(CatalogueKeeper, AKeptNameHoldingNoPlainFileIsNamedAtOnceAndTheNextWaiterGoesOn)
{
    if (!ShareWithServer())
        GTEST_SKIP() << "needs the server's account";
    const struct
    {
        const char* kind;
        int (*make)(const char* path);
    } kinds[] = {
        {"a fifo", [](const char* p) { return ::mkfifo(p, 0644); }},
        {"a socket",
         [](const char* p) {
             // Bound through the folder's descriptor: the address stays
             // short whatever TMPDIR is, and names this very entry.
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             const fs::path at(p);
             const int bound = platform::UnixSocketAt(s, at.parent_path().string(), at.filename().string(), true);
             ::close(s);
             return bound;
         }},
        {"a folder", [](const char* p) { return ::mkdir(p, 0755); }},
    };
    for (const char* name : {"TmpRest.fdb", "UninstalledDB21.FDB"})
    {
        for (const auto& kind : kinds)
        {
            SCOPED_TRACE(std::string(kind.kind) + " at " + name);
            const std::string path = m_folder + "/" + name;
            ASSERT_EQ(telu::test::AsAccount(Server(), [&] { return kind.make(path.c_str()) == 0 ? 0 : 1; }), 0);
            Child waiter([&](int in, int out) {
                Await(in);
                CCatalogueKeeper keeper(m_database);
                Say(out, keeper.Held() ? "held" : "refused: " + keeper.Refusal().ToUtf8());
            });
            ASSERT_GT(waiter.pid, 0);
            auto described = std::async(std::launch::async, [&] {
                CCatalogueKeeper keeper(m_database);
                waiter.Go();
                // The waiter waits for this keeper while it describes.
                return CCatalogueKeeper::Describe(Windows(path)).ToUtf8();
            });
            if (described.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            {
                ADD_FAILURE() << "the description of " << kind.kind << " waits";
                ::kill(waiter.pid, SIGKILL);
                std::fflush(stdout);
                std::_Exit(1);
            }
            const std::string text = described.get();
            EXPECT_NE(text.find(path + " (no database: " + kind.kind + " of the account " + m_server.name),
                      std::string::npos)
                << text;
            EXPECT_EQ(waiter.Answer(std::chrono::seconds(20)), "held");
            fs::remove(path);
        }
    }
}

// Root's held lock file given a second name (by whoever may link it) stays
// the lock: the next root process waits for its holder and names it, and
// never moves the held file aside to lock a new one beside it.
TEST_F(CatalogueKeeper, ASecondNameOfTheHeldLockLeavesItTheLock)
{
    const CWideString database = m_database;
    Child holder([&](int in, int out) {
        CCatalogueKeeper keeper(database);
        Say(out, keeper.Held() ? "held" : "refused: " + keeper.Refusal().ToUtf8());
        Await(in);
    });
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(holder.Answer(), "held");
    struct stat held{};
    ASSERT_EQ(::stat(Lock().c_str(), &held), 0);
    ASSERT_EQ(::link(Lock().c_str(), (m_folder + "/second-name").c_str()), 0);

    CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(500));
    // The walk that names the holder has a bound of its own: on a machine
    // too busy (another test program's crowd of processes, say) it may say
    // the holder cannot be seen. Each try must be refused and leave the
    // lock's file; tries go on until one names the holder.
    const std::string named = "held by process " + std::to_string(holder.pid) + " (";
    std::string refusal;
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         refusal.find(named) == std::string::npos && std::chrono::steady_clock::now() < limit;)
    {
        auto waited = std::async(std::launch::async, [&] {
            CCatalogueKeeper keeper(m_database);
            return keeper.Held() ? std::string("held beside the holder") : keeper.Refusal().ToUtf8();
        });
        if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the keeper waits for its lock without a bound";
            ::kill(holder.pid, SIGKILL);
            std::fflush(stdout);
            std::_Exit(1);
        }
        refusal = waited.get();
        ASSERT_NE(refusal, "held beside the holder");
        struct stat now{};
        ASSERT_EQ(::stat(Lock().c_str(), &now), 0);
        ASSERT_EQ(now.st_ino, held.st_ino) << "the held lock's file was moved aside or removed";
    }
    EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_EQ(entry.path().filename().string().find(".planted-"), std::string::npos) << entry.path();
}

// A keeper of another folder inside one the thread holds is refused in one
// line naming both folders, and holds nothing: the outer keeper's lock is
// no lock of that folder.
TEST_F(CatalogueKeeper, AKeeperOfAnotherFolderInsideOneHeldIsRefusedInOneLine)
{
    const std::string other = telu::test::MakeTempFolder("keeper-other");
    const CWideString otherDatabase = Windows(other + "/brenvo.fdb");
    Write(other + "/a", "kept");
    {
        CCatalogueKeeper outer(m_database);
        ASSERT_TRUE(outer.Held());
        const size_t logged = qzdbatest::ReadFile(platform::EventLogPath(u"Telu")).size();
        CCatalogueKeeper inner(otherDatabase);
        EXPECT_FALSE(inner.Held());
        EXPECT_TRUE(inner.Refused());
        platform::FileIdentity a;
        ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(other + "/a"), a));
        EXPECT_FALSE(inner.Move(Windows(other + "/a"), Windows(other + "/b"), a));
        EXPECT_EQ(qzdbatest::ReadFile(other + "/a"), "kept");
        const std::string lines = qzdbatest::ReadFile(platform::EventLogPath(u"Telu")).substr(logged);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find("The catalogue's files in " + other + " are left as they are: this thread holds the "
                             "keeper of " + m_folder),
                  std::string::npos)
            << lines;
        // The same folder's keeper inside it is held as the outer one.
        CCatalogueKeeper same(m_database);
        EXPECT_TRUE(same.Held());
    }
    fs::remove_all(other);
}

// A refusal names only a holder it found for its own file: a file that only
// changed since it was judged is said as changed (1006), never as in use
// with a holder this thread found earlier for another file.
TEST_F(CatalogueKeeper, AnIncomingFileThatOnlyChangedIsSaidChangedAndNoStaleHolderIsNamed)
{
    const std::string elsewhere = m_folder + "/held-elsewhere";
    Write(elsewhere, "read by another");
    telu::test::HeldFile reader(elsewhere, O_RDONLY);
    ASSERT_GT(reader.pid, 0);
    ASSERT_TRUE(platform::FindFileHolder(elsewhere));
    Write(m_folder + "/brenvo.fdb", "kept");
    Write(m_folder + "/TmpRest.fdb", "incoming");
    platform::FileIdentity name, incoming;
    ASSERT_TRUE(CCatalogueKeeper::Judge(m_database, name));
    ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(m_folder + "/TmpRest.fdb"), incoming));
    Write(m_folder + "/TmpRest.fdb", "incoming, grown since");
    CCatalogueKeeper keeper(m_database);
    CWideString keptAs, failure;
    EXPECT_FALSE(keeper.Replace(m_database, name, Windows(m_folder + "/TmpRest.fdb"), incoming, keptAs, failure));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_INVALID);
    const std::string text = qzdba::HeldOpenText(qzdba::HolderOf({m_database, Windows(m_folder + "/TmpRest.fdb")}))
                                 .ToUtf8();
    EXPECT_EQ(text.find(std::to_string(reader.pid)), std::string::npos) << text;
    EXPECT_EQ(qzdbatest::ReadFile(m_folder + "/brenvo.fdb"), "kept");

    // Held open, the incoming file is in use, and its own holder is named.
    ASSERT_TRUE(CCatalogueKeeper::Judge(Windows(m_folder + "/TmpRest.fdb"), incoming));
    telu::test::HeldFile copier(m_folder + "/TmpRest.fdb", O_RDONLY);
    ASSERT_GT(copier.pid, 0);
    EXPECT_FALSE(keeper.Replace(m_database, name, Windows(m_folder + "/TmpRest.fdb"), incoming, keptAs, failure));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_SHARING_VIOLATION);
    const std::string named = qzdba::HeldOpenText(qzdba::HolderOf({m_database, Windows(m_folder + "/TmpRest.fdb")}))
                                  .ToUtf8();
    EXPECT_NE(named.find("process " + std::to_string(copier.pid) + " ("), std::string::npos) << named;
}

// The keeper's wait bound is read from its setting (TELU_KEEPER_WAIT_MS):
// a keeper behind a held lock gives up at that bound and says it.
TEST_F(CatalogueKeeper, TheWaitBoundIsReadFromItsSetting)
{
    const char* before = std::getenv("TELU_KEEPER_WAIT_MS");
    const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TELU_KEEPER_WAIT_MS", "700", 1);
    CCatalogueKeeper::SetWaitBound(std::chrono::milliseconds(0));  // back to the setting
    Write(Lock(), "");
    ::chmod(Lock().c_str(), 0600);
    Child holder([&](int, int out) {
        const int fd = ::open(Lock().c_str(), O_RDWR);
        Say(out, fd >= 0 && platform::LockFileByte(fd, F_OFD_SETLK, F_WRLCK, 0) ? "locked" : "not locked");
        ::pause();
    });
    ASSERT_EQ(holder.Answer(), "locked");
    const auto start = std::chrono::steady_clock::now();
    auto waited = std::async(std::launch::async, [&] { return CCatalogueKeeper(m_database).Refusal().ToUtf8(); });
    const bool ended = waited.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    if (saved)
        ::setenv("TELU_KEEPER_WAIT_MS", saved->c_str(), 1);
    else
        ::unsetenv("TELU_KEEPER_WAIT_MS");
    ::kill(holder.pid, SIGKILL);
    ASSERT_TRUE(ended) << "the keeper waited past its setting";
    const std::string refusal = waited.get();
    EXPECT_NE(refusal.find("held by process " + std::to_string(holder.pid) + " ("), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("for more than 0.7 s"), std::string::npos) << refusal;
    EXPECT_GE(took, std::chrono::milliseconds(700));
}

}  // namespace
