// Generated passwords, the stored-password scrambler (golden vectors shared
// with the legacy reader) and the account set-up against the real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Processes.h"
#include "platform/StateRoot.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/support/LocalGroupSupport.h"

using namespace qzdbatest;
using qzdba::CPasswordScrambler;
using qzdba::TScramblerParameters;

namespace {

std::array<uint8_t, 32> Bytes(const char* text)
{
    std::array<uint8_t, 32> out{};
    std::memcpy(out.data(), text, std::min<size_t>(std::strlen(text), 32));
    return out;
}

std::string Hex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The service's event log as it stands.
std::string ReadEventLog()
{
    std::ifstream in(platform::EventLogPath(qzdba::kTeluServiceName));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(PasswordScrambler, GoldenVectors)
{
    // Values written by one build must be read by every later one, and by
    // the legacy reader: these vectors pin the key and the rounds.
    struct Case
    {
        const char* plain;
        const char* scrambled;
    };
    const Case cases[] = {
        {"", "ed9ac19b5d6f4a7a5ff4c74d5f03432d04a95425a4c2a1ec99eae9f9cf0210e5"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "dfda26aecded3668411e0f780ebc222613e78ffcb2dac3a311be2d140ea3e806"},
        {"k#9!Tq$x}Lm^2&Wz*Rb8@Yc%Nf7(Vd", "da80ff2a15f9c6dc7e218a03c280612d2438c22f1b48b5f44a86ba5ee4af5e5d"},
    };
    for (const Case& c : cases)
    {
        std::array<uint8_t, 32> buffer = Bytes(c.plain);
        ASSERT_TRUE(CPasswordScrambler::Encode32(buffer.data()));
        EXPECT_EQ(Hex(buffer.data(), 32), c.scrambled) << c.plain;
        ASSERT_TRUE(qzdba::UnscrambleStoredPassword(buffer.data()));
        EXPECT_EQ(Hex(buffer.data(), 32), Hex(Bytes(c.plain).data(), 32)) << c.plain;
    }
}

TEST(PasswordScrambler, DecodeUndoesEncodeForAnyEvenLength)
{
    for (int32_t length : {2, 8, 32, 64})
    {
        for (int round = 0; round < 50; ++round)
        {
            std::vector<uint8_t> plain(static_cast<size_t>(length));
            ASSERT_EQ(getrandom(plain.data(), plain.size(), 0), static_cast<ssize_t>(plain.size()));
            std::vector<uint8_t> buffer = plain;
            TScramblerParameters parameters;
            qzdba::BuildScramblerParameters(parameters);
            CPasswordScrambler scrambler;
            ASSERT_EQ(scrambler.Encode(buffer.data(), length, &parameters), 1);
            if (length >= 8)
            {
                EXPECT_NE(buffer, plain);
            }
            ASSERT_EQ(scrambler.Decode(buffer.data(), length, &parameters), 1);
            EXPECT_EQ(buffer, plain) << "length " << length;
        }
    }
}

TEST(PasswordScrambler, RefusesBadArgumentsAndKeepsTheKeyMasked)
{
    TScramblerParameters fresh;
    qzdba::BuildScramblerParameters(fresh);
    struct Case
    {
        bool buffer;
        int32_t length;
        bool parameters;
    };
    const Case cases[] = {{false, 32, true}, {true, 0, true}, {true, -2, true}, {true, 31, true}, {true, 32, false}};
    for (const Case& c : cases)
    {
        std::array<uint8_t, 32> buffer = Bytes("unchanged");
        TScramblerParameters parameters;
        qzdba::BuildScramblerParameters(parameters);
        CPasswordScrambler scrambler;
        uint8_t* data = c.buffer ? buffer.data() : nullptr;
        TScramblerParameters* p = c.parameters ? &parameters : nullptr;
        EXPECT_EQ(scrambler.Encode(data, c.length, p), 0) << c.length;
        EXPECT_EQ(scrambler.Decode(data, c.length, p), 0) << c.length;
        EXPECT_EQ(buffer, Bytes("unchanged"));
        EXPECT_EQ(std::memcmp(parameters.storage, fresh.storage, sizeof(fresh.storage)), 0);
    }
    // After a successful run the key is masked again too.
    std::array<uint8_t, 32> buffer = Bytes("x");
    TScramblerParameters parameters;
    qzdba::BuildScramblerParameters(parameters);
    CPasswordScrambler scrambler;
    ASSERT_EQ(scrambler.Encode(buffer.data(), 32, &parameters), 1);
    EXPECT_EQ(std::memcmp(parameters.storage, fresh.storage, sizeof(fresh.storage)), 0);
    EXPECT_EQ(std::string(parameters.keyC, 40).find('v'), std::string::npos) << "key left unmasked";
}

TEST(PasswordScrambler, BitPermutationMovesBitIToOffsetPlusIStep)
{
    struct Case
    {
        int32_t step;
        int32_t offset;
        int32_t bit;
        int32_t expected;
    };
    const Case cases[] = {
        {1, 0, 0, 0}, {1, 5, 0, 5}, {3, 0, 10, 30}, {37, 2, 7, 261 % 256}, {-91, 0, 1, 256 - 91}, {5, -1, 0, 255},
    };
    for (const Case& c : cases)
    {
        uint16_t words[16] = {};
        words[c.bit / 16] = static_cast<uint16_t>(1u << (c.bit % 16));
        CPasswordScrambler::PermuteBits(words, 16, c.step, c.offset);
        int set = -1;
        int count = 0;
        for (int k = 0; k < 256; ++k)
            if ((words[k / 16] >> (k % 16)) & 1u)
            {
                set = k;
                ++count;
            }
        EXPECT_EQ(count, 1);
        EXPECT_EQ(set, c.expected) << "step " << c.step << " offset " << c.offset;
        CPasswordScrambler::UnpermuteBits(words, 16, c.step, c.offset);
        EXPECT_EQ(words[c.bit / 16], static_cast<uint16_t>(1u << (c.bit % 16)));
    }
}

TEST(PasswordScrambler, Crc32IsTheStandardOne)
{
    const char* text = "123456789";
    EXPECT_EQ(qzdba::Crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(qzdba::Crc32(nullptr, 0), 0u);
}

TEST(GeneratedPassword, Has31DistinctCharactersOfTheAlphabet)
{
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round)
    {
        uint8_t buffer[32];
        std::memset(buffer, 0xFF, sizeof(buffer));
        qzdba::CDBAccessMap::GeneratePassword(buffer);
        ASSERT_EQ(buffer[31], 0);
        std::set<uint8_t> distinct(buffer, buffer + 31);
        EXPECT_EQ(distinct.size(), 31u);
        for (int i = 0; i < 31; ++i)
        {
            EXPECT_TRUE(qzdba::IsPasswordCharacter(buffer[i])) << int(buffer[i]);
            EXPECT_EQ(std::strchr(" \"'-?", buffer[i]), nullptr);
        }
        seen.insert(std::string(reinterpret_cast<char*>(buffer), 31));
    }
    EXPECT_EQ(seen.size(), 200u) << "passwords repeat";
}

// ---- accounts against the server

class Accounts : public FreshServerTest
{
protected:
    // The credentials' set-up lock of this instance, and the file behind it.
    static CWideString SetupLockName()
    {
        MapHolder map;
        return u"Global\\QzDBACredentials" + map->GetInstanceName();
    }
    static std::string SetupLockPath() { return platform::NamedEvent::LockFilePath(SetupLockName()); }
};

TEST_F(Accounts, StoredProgramPasswordIsUsedWithoutAServerCall)
{
    // An install folder with no client library: any server call would fail.
    MachineKey(qzdba::kDatabaseKey).SetString(qzdba::kDefaultInstanceName, u"C:\\nowhere\\instance");
    std::array<uint8_t, 32> stored = Bytes("Stored!Password#1");
    qzdba::ScrambleStoredPassword(stored.data());
    MachineKey(qzdba::kConfigKey).SetBinary(u"Password", std::vector<uint8_t>(stored.begin(), stored.end()));

    MapHolder map;
    EXPECT_EQ(map->GetPasssword().ToUtf8(), "Stored!Password#1");
    EXPECT_EQ(map->GetUser().ToUtf8(), "brenvo");
}

TEST_F(Accounts, LostProgramPasswordRenewsBothAccounts)
{
    {
        MapHolder map;
        ASSERT_EQ(map->Login(0, nullptr, false), 0);
        map->Logout();
    }
    const std::string oldAdmin = StoredPassword(u"Returnvalue");
    const std::string oldProgram = StoredPassword(u"Password");
    MachineKey(qzdba::kConfigKey).DeleteValue(u"Password");

    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    const std::string admin = StoredPassword(u"Returnvalue");
    EXPECT_NE(admin, oldAdmin);
    EXPECT_NE(StoredPassword(u"Password"), oldProgram);
    EXPECT_EQ(map->GetPasssword().ToUtf8(), StoredPassword(u"Password"));
    EXPECT_TRUE(SysdbaAccepts(admin));
    EXPECT_FALSE(SysdbaAccepts(oldAdmin));
    map->Logout();
}

// Another process of the Local group may hold the machine-wide lock of the
// password set-up for good: a login fails at the start-up wait with the lock
// time-out, never hangs, and sets nothing up without the lock.
TEST_F(Accounts, HeldSetupLockFailsTheLoginAtTheStartupWait)
{
    {
        MapHolder map;
        ASSERT_EQ(map->Login(0, nullptr, false), 0);
        map->Logout();
    }
    const std::string program = StoredPassword(u"Password");
    platform::NamedMutex held;  // its own open file description: another holder
    for (bool stored : {true, false})
    {
        if (!stored)
            MachineKey(qzdba::kConfigKey).DeleteValue(u"Password");
        MapHolder map;
        ASSERT_EQ(held.Acquire(u"Global\\QzDBACredentials" + map->GetInstanceName(), std::chrono::seconds(1)), 0u);
        map->SetStartupWait(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        try
        {
            map->GetPasssword();
            ADD_FAILURE() << "the credentials were read without the lock";
        }
        catch (const qzdba::CFBLExtensionException& e)
        {
            EXPECT_EQ(e.EngineCode(), qzdba::QZDB_E_LOCK_TIMEOUT);
            EXPECT_NE(CWideString(e.ErrorMessage()).Find(u"LastError: 258"), -1) << CWideString(e.ErrorMessage()).ToUtf8();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(300));
        // Only a hang: the look for the lock's holders that names them may
        // take the wait bound (30 s) outside a login's own; on two busy
        // cores under the sanitizers it took 9 s.
        EXPECT_LT(waited, std::chrono::seconds(90));
        EXPECT_EQ(StoredPassword(u"Password"), stored ? program : "") << "nothing was set up without the lock";
    }
    held.Release();
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    EXPECT_NE(StoredPassword(u"Password"), program);
    map->Logout();
}

TEST_F(Accounts, PasswordResetRunsOncePerCall)
{
    MapHolder map;
    qzdba::CErrorStatus nothingStored;
    EXPECT_EQ(map->ResetPassword(nothingStored), 0) << "nothing to remove";
    EXPECT_NE(nothingStored.GetText().Find(u"Removal of old generated password failed!"), -1);

    // Generated passwords on the server, then a reset: the default administrator
    // password works again and the next login generates new ones.
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    map->Logout();
    const std::string admin = StoredPassword(u"Returnvalue");
    FBL::Service service(Gds()->ServiceFactory(Server(), u"SYSDBA", CWideString::FromUtf8(admin)));
    service->Connect();
    service->ModifyUser(u"SYSDBA", CWideString::FromUtf8(telu::test::Firebird().sysdbaPassword), u"", u"", u"");
    service->Disconnect();

    qzdba::CErrorStatus status;
    EXPECT_EQ(map->ResetPassword(status), 1);
    EXPECT_EQ(StoredPassword(u"Returnvalue"), "");
    EXPECT_EQ(StoredPassword(u"Password"), "");
    EXPECT_EQ(map->ResetPassword(status), 0);
    ASSERT_EQ(map->Login(0, nullptr, false), 0);
    EXPECT_NE(StoredPassword(u"Returnvalue"), admin);
    map->Logout();

    MapHolder suppressed(nullptr, qzdba::eSuppressInstall);
    qzdba::CErrorStatus other;
    EXPECT_EQ(suppressed->ResetPassword(other), 0);
}

// The set-up's machine-wide lock lies in the events folder, where members of
// the Local group make names. Root takes it only as a file of its own: a
// member's fifo, folder, link or plain file at its name goes aside in one
// line; and a member holding root's lock is named when the login gives up.
TEST_F(Accounts, RootTakesTheSetupLockOnlyAsItsOwnFileAndNamesAMemberHoldingIt)
{
    telu::test::LocalMember local;
    if (!local.skip.empty())
        GTEST_SKIP() << local.skip;
    const std::optional<telu::test::Account>& member = local.account;
    const std::string lock = SetupLockPath();
    const std::string folder = platform::HostParent(lock);
    ASSERT_EQ(platform::EnsureGroupFolder(folder), 0u);
    const std::string memberFile = folder + "/members-own-file";
    const auto clear = [&] {
        std::filesystem::remove_all(lock);
        std::filesystem::remove_all(memberFile);
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind(std::filesystem::path(lock).filename().string() + ".planted-",
                                                       0) == 0)
                std::filesystem::remove_all(entry.path());
    };
    struct Plant
    {
        const char* what;     // as the line names it
        mode_t type;
        std::function<bool()> make;  // as the member
    };
    const Plant plants[] = {
        {"a fifo", S_IFIFO, [&] { return ::mkfifo(lock.c_str(), 0666) == 0; }},
        {"a folder", S_IFDIR,
         [&] {
             return ::mkdir(lock.c_str(), 0777) == 0 &&
                    ::close(::open((lock + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0;
         }},
        {"a link", S_IFLNK,
         [&] {
             return ::close(::open(memberFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0 &&
                    ::symlink(memberFile.c_str(), lock.c_str()) == 0;
         }},
        {"a file", S_IFREG, [&] { return ::close(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666)) == 0; }},
    };
    for (const Plant& plant : plants)
    {
        SCOPED_TRACE(plant.what);
        clear();
        ASSERT_EQ(telu::test::AsAccount(*member, [&] { return plant.make() ? 0 : 1; }), 0);
        const size_t logged = ReadEventLog().size();
        {
            MapHolder map;
            ASSERT_EQ(map->Login(0, nullptr, false), 0);
            map->Logout();
        }
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u) << "root's lock is a file of its own";
        EXPECT_EQ(st.st_nlink, 1u);
        const std::string line = ReadEventLog().substr(logged);
        const std::string said = std::string(plant.what) + " of the account nobody (" + std::to_string(member->uid) +
                                 ") stood at " + lock + ", where root's own lock file belongs: it was moved to " +
                                 lock + ".planted-";
        const size_t at = line.find(said);
        ASSERT_NE(at, std::string::npos) << line;
        // Under a name of sixteen random hex digits the member cannot take first.
        const std::string aside = line.substr(at + said.size() - lock.size() - 9, lock.size() + 9 + 16);
        ASSERT_EQ(::lstat(aside.c_str(), &st), 0) << "the member's entry lies aside";
        EXPECT_EQ(st.st_mode & S_IFMT, plant.type);
        EXPECT_EQ(st.st_uid, member->uid);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }

    // A member holds root's lock (it may: the file is the group's to lock).
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgroups(member->groups.size(), member->groups.data()) != 0 || ::setgid(member->gid) != 0 ||
            ::setuid(member->uid) != 0)
            ::_exit(126);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0)
            ::_exit(1);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1)
            ::_exit(2);
        ::read(hold[0], &c, 1);  // until the test lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    CWideString refusal;
    if (held)
    {
        MachineKey(qzdba::kConfigKey).DeleteValue(u"Password");
        MapHolder map;
        map->SetStartupWait(std::chrono::milliseconds(300));
        try
        {
            map->GetPasssword();
        }
        catch (const qzdba::CFBLExtensionException& e)
        {
            refusal = e.ErrorMessage();
        }
    }
    ::close(hold[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_TRUE(held) << "the member could not take root's lock";
    EXPECT_NE(refusal.ToUtf8().find("no machine-wide lock. LastError: 258 (held by process " + std::to_string(holder) +
                                    " (account nobody (" + std::to_string(member->uid) + "), running " + platform::SelfExePath() + "))"),
              std::string::npos)
        << refusal.ToUtf8();
    clear();
}

namespace {

// The set-up of the credentials as the next root process runs it, with the
// stored password gone: the refusal's words, or "" when it went on.
std::string SetupRefusal()
{
    MachineKey(qzdba::kConfigKey).DeleteValue(u"Password");
    MapHolder map;
    map->SetStartupWait(std::chrono::milliseconds(300));
    try
    {
        map->GetPasssword();
    }
    catch (const qzdba::CFBLExtensionException& e)
    {
        return CWideString(e.ErrorMessage()).ToUtf8();
    }
    return "";
}

}  // namespace

// A member may give root's credentials lock (the group's to lock) a second
// name. While a root process holds it, the next root process still waits
// for that holder and fails naming it: it never moves the held file aside
// and sets the passwords up beside the holder.
TEST_F(Accounts, AMembersSecondNameOfRootsHeldSetupLockLetsNoRootProcessInBesideItsHolder)
{
    telu::test::LocalMember local;
    if (!local.skip.empty())
        GTEST_SKIP() << local.skip;
    const std::optional<telu::test::Account>& member = local.account;
    const CWideString name = SetupLockName();
    const std::string lock = platform::NamedEvent::LockFilePath(name);
    const std::string second = platform::HostParent(lock) + "/members-second-name";
    std::filesystem::remove(lock);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        ::close(hold[1]);  // the test's end alone: closing it lets go
        static platform::NamedMutex setup;  // a root process's set-up
        char c = setup.Acquire(name, std::chrono::seconds(5)) == 0 ? 1 : 0;
        if (::write(ready[1], &c, 1) != 1)
            ::_exit(2);
        ::read(hold[0], &c, 1);  // until the test lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    const bool held = ::read(ready[0], &c, 1) == 1 && c == 1;
    ::close(ready[0]);
    struct stat before{};
    const bool linked = held && ::stat(lock.c_str(), &before) == 0 &&
                        telu::test::AsAccount(*member, [&] {
                            return ::link(lock.c_str(), second.c_str()) == 0 ? 0 : 1;
                        }) == 0;
    const std::string program = StoredPassword(u"Returnvalue");
    const std::string refusal = linked ? SetupRefusal() : std::string();
    struct stat after{};
    const bool named = ::stat(lock.c_str(), &after) == 0;
    ::close(hold[1]);
    ::waitpid(holder, nullptr, 0);
    std::filesystem::remove(second);
    ASSERT_TRUE(held) << "the root process could not take its lock";
    ASSERT_TRUE(linked) << "the member could not give the lock a second name";
    EXPECT_NE(refusal.find("no machine-wide lock. LastError: 258 (held by process " + std::to_string(holder) +
                           " (account root (0), "),
              std::string::npos)
        << "root set the passwords up beside the holder: " << refusal;
    EXPECT_EQ(StoredPassword(u"Returnvalue"), program) << "nothing was set up beside the holder";
    ASSERT_TRUE(named);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the held lock's file was moved aside";
}

// Root never sets the passwords up without its lock: where the lock's name
// holds what can be neither moved aside nor opened (a folder a file system
// is mounted on), the login fails saying so.
TEST_F(Accounts, RootSetsNothingUpWhenItsSetupLockCanBeNeitherMovedAsideNorOpened)
{
    const std::string lock = SetupLockPath();
    ASSERT_EQ(platform::EnsureGroupFolder(platform::HostParent(lock)), 0u);
    std::filesystem::remove_all(lock);
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    if (::mount("tmpfs", lock.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    {
        ::rmdir(lock.c_str());
        GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
    }
    const std::string program = StoredPassword(u"Returnvalue");
    const std::string refusal = SetupRefusal();
    ::umount(lock.c_str());
    ::rmdir(lock.c_str());
    EXPECT_NE(refusal.find("no machine-wide lock. LastError: "), std::string::npos)
        << "root went on without its lock: " << refusal;
    EXPECT_EQ(StoredPassword(u"Returnvalue"), program) << "the passwords were set up without the lock";
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0) << "the next login, with the lock's name free, goes on";
    map->Logout();
}
