#include "system/Security.h"
#include "platform/Registry.h"
#include "platform/Security.h"
#include "platform/ServiceManager.h"
#include "tests/foundation/TextPrinters.h"
#include "tests/support/LocalGroupSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
using platform::GENERIC_ALL;
using platform::GENERIC_READ;
using platform::GENERIC_WRITE;
using platform::GRANT_ACCESS;
using platform::DENY_ACCESS;
using platform::SET_ACCESS;
using platform::REVOKE_ACCESS;

TEST(CSIDKinds, MapKindsToWellKnownAccounts)
{
    struct Case
    {
        int kind;
        const char16_t* sid;
        uint32_t trusteeType;
    } cases[] = {
        {0, u"S-1-1-0", 5}, {1, u"S-1-2-0", 5},     {2, u"S-1-3-0", 5}, {3, u"S-1-5-32-544", 2},
        {4, u"S-1-5-18", 5}, {5, nullptr, 7},       {-1, nullptr, 7},
    };
    for (const Case& c : cases)
    {
        CSID sid(c.kind);
        EXPECT_EQ(sid.IsEmpty(), c.sid == nullptr) << c.kind;
        EXPECT_EQ(sid.GetTrusteeType(), c.trusteeType) << c.kind;
        if (c.sid)
            EXPECT_EQ(sid.GetSidText(), c.sid) << c.kind;
        else
            EXPECT_EQ(sid.GetSid(), nullptr) << c.kind;
    }
    CSID recycled(0);
    EXPECT_FALSE(recycled.Create(9));
    EXPECT_TRUE(recycled.IsEmpty());
}

TEST(SecurityAttributes, BuiltFromOneKindAnswersItsRights)
{
    CSecurityAttributes sa(4, GENERIC_ALL, GRANT_ACCESS, 3, 0);
    ASSERT_FALSE(sa.IsEmpty());
    ASSERT_EQ(sa.GetDescriptor()->dacl.size(), 1u);
    uint32_t mask = 0;
    EXPECT_EQ(sa.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask, GENERIC_ALL);
    EXPECT_EQ(sa.GetEffectiveRights(CSID(0), mask), 0u);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(sa.GetEffectiveRights(CSID(5), mask), 6u);

    platform::SECURITY_ATTRIBUTES* record = sa.GetSecurityAttributes();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bInheritHandle, 0);
    CSecurityAttributes copy(record);
    EXPECT_EQ(*copy.GetDescriptor(), *sa.GetDescriptor());

    CSecurityAttributes none(5, GENERIC_ALL, GRANT_ACCESS, 3, 0);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.GetSecurityAttributes(), nullptr);
    EXPECT_FALSE(none.AddAccess(5, GENERIC_ALL, GRANT_ACCESS, 0));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_FALSE(none.ApplyToNamedObject(u"C:\\tmp", platform::SE_FILE_OBJECT, 0));
    EXPECT_TRUE(CSecurityAttributes(static_cast<const platform::SECURITY_ATTRIBUTES*>(nullptr)).IsEmpty());

    CSecurityAttributes protectedOne(0, GENERIC_READ, GRANT_ACCESS, 0, platform::SE_DACL_PROTECTED);
    EXPECT_TRUE(protectedOne.GetDescriptor()->control & platform::SE_DACL_PROTECTED);
}

TEST(SecurityAttributes, EntriesMergeByTheWindowsRules)
{
    CSecurityAttributes sa;
    CSID everyone(0);
    CSID system(4);
    ASSERT_TRUE(sa.AddAccess(everyone, GENERIC_READ, GRANT_ACCESS, 0));
    ASSERT_TRUE(sa.AddAccess(everyone, GENERIC_WRITE, GRANT_ACCESS, 0));
    ASSERT_EQ(sa.GetDescriptor()->dacl.size(), 1u) << "two grants for one account merge";
    uint32_t mask = 0;
    EXPECT_EQ(sa.GetEffectiveRights(everyone, mask), 0u);
    EXPECT_EQ(mask, GENERIC_READ | GENERIC_WRITE);

    ASSERT_TRUE(sa.AddAccess(system, 0x1F0003, GRANT_ACCESS, 3));
    ASSERT_TRUE(sa.AddAccess(everyone, GENERIC_WRITE, DENY_ACCESS, 0));
    const auto& dacl = sa.GetDescriptor()->dacl;
    ASSERT_EQ(dacl.size(), 3u);
    EXPECT_TRUE(dacl[0].deny) << "a deny goes in front of the grants";
    // LocalSystem counts Everyone's entries too; the deny takes write away.
    EXPECT_EQ(sa.GetEffectiveRights(system, mask), 0u);
    EXPECT_EQ(mask, 0x1F0003u | GENERIC_READ);

    ASSERT_TRUE(sa.AddAccess(everyone, GENERIC_ALL, SET_ACCESS, 0));
    EXPECT_EQ(sa.GetEffectiveRights(everyone, mask), 0u);
    EXPECT_EQ(mask, GENERIC_ALL) << "set replaces the account's grant and deny";

    ASSERT_TRUE(sa.AddAccess(system, 0, REVOKE_ACCESS, 0));
    EXPECT_EQ(sa.GetDescriptor()->dacl.size(), 1u);

    // A failed merge leaves the list in use untouched.
    const platform::SecurityDescriptor before = *sa.GetDescriptor();
    EXPECT_FALSE(sa.AddAccess(everyone, GENERIC_READ, 99, 0));
    EXPECT_EQ(*sa.GetDescriptor(), before);

    CSecurityAttributes named;
    EXPECT_FALSE(named.AddAccessByName(u"no-such-account-here", GENERIC_ALL, GRANT_ACCESS, 0, 1));
    EXPECT_TRUE(named.IsEmpty());
    EXPECT_TRUE(named.AddAccessByName(u"NT AUTHORITY\\SYSTEM", GENERIC_ALL, GRANT_ACCESS, 0, 5));
    EXPECT_EQ(named.GetDescriptor()->dacl[0].sid, u"S-1-5-18");
    EXPECT_FALSE(named.AddAccessByName(u"Everyone", GENERIC_ALL, GRANT_ACCESS, 0, 5))
        << "names only before the descriptor exists";
}

TEST(SecurityAttributes, DescriptorTextRoundTrips)
{
    platform::SecurityDescriptor d;
    d.daclPresent = true;
    d.control = platform::SE_DACL_PRESENT | platform::SE_DACL_PROTECTED;
    d.owner = u"S-1-5-18";
    d.dacl.push_back({true, 0, 0x2, u"S-1-1-0"});
    d.dacl.push_back({false, 3, 0x10000000, u"S-1-5-18"});
    const std::string text = platform::DescriptorToText(d);
    EXPECT_EQ(text, "O:S-1-5-18D:P(D;;0x2;;;S-1-1-0)(A;OICI;0x10000000;;;S-1-5-18)");
    platform::SecurityDescriptor back;
    ASSERT_TRUE(platform::DescriptorFromText(text, back));
    EXPECT_EQ(back, d);
    for (const char* bad : {"D:(A;;zz;;;S-1-1-0)", "D:(A;;0x1;;S-1-1-0)", "X:", "D:(A;QQ;0x1;;;S-1-1-0)"})
        EXPECT_FALSE(platform::DescriptorFromText(bad, back)) << bad;
}

TEST(SecurityAttributes, RegistryKeyKeepsTheListAndProtection)
{
    platform::RegKey key;
    ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, u"Software\\Brenvo\\SecTest",
                                       platform::KEY_ALL_ACCESS, key),
              0u);
    CSecurityAttributes sa(0, GENERIC_READ, GRANT_ACCESS, 3, 0);
    ASSERT_TRUE(sa.AddAccess(4, GENERIC_ALL, GRANT_ACCESS, 3));
    EXPECT_TRUE(sa.ApplyToNamedObject(u"MACHINE\\SOFTWARE\\BRENVO\\SecTest", platform::SE_REGISTRY_KEY, 2));

    CSecurityAttributes read(u"MACHINE\\Software\\Brenvo\\sectest", platform::SE_REGISTRY_KEY);
    ASSERT_FALSE(read.IsEmpty());
    EXPECT_EQ(read.GetDescriptor()->dacl, sa.GetDescriptor()->dacl);
    EXPECT_TRUE(read.GetDescriptor()->control & platform::SE_DACL_PROTECTED);

    CSecurityAttributes everyoneAll(0, GENERIC_ALL, GRANT_ACCESS, 0, 0);
    EXPECT_TRUE(everyoneAll.ApplyToHandle(&key, platform::SE_REGISTRY_KEY, 0));
    CSecurityAttributes viaKey(key, platform::SE_REGISTRY_KEY);
    uint32_t mask = 0;
    EXPECT_EQ(viaKey.GetEffectiveRights(CSID(3), mask), 0u);
    EXPECT_EQ(mask, GENERIC_ALL);

    EXPECT_TRUE(CSecurityAttributes(u"MACHINE\\Software\\NoSuchKey", platform::SE_REGISTRY_KEY).IsEmpty());

    // A key nobody secured reads as Windows' default list.
    platform::RegKey plain;
    ASSERT_EQ(platform::RegKey::Create(platform::RegRoot::LocalMachine, u"Software\\Brenvo\\Plain",
                                       platform::KEY_ALL_ACCESS, plain),
              0u);
    CSecurityAttributes fresh(plain, platform::SE_REGISTRY_KEY);
    ASSERT_FALSE(fresh.IsEmpty());
    EXPECT_EQ(fresh.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask, platform::KEY_ALL_ACCESS);
    EXPECT_EQ(fresh.GetEffectiveRights(CSID(1), mask), 0u);
    EXPECT_EQ(mask, platform::KEY_READ);
}

// The repair of a service's rights: read, test the standard rights, add,
// write back, read again.
TEST(SecurityAttributes, ServiceRightsRepairRoundTrips)
{
    platform::ServiceConfig config;
    config.binaryPath = u"/bin/true";
    ASSERT_EQ(platform::ServiceControl().CreateService(u"SecTestService", config), 0u);

    CSecurityAttributes before(u"SecTestService", platform::SE_SERVICE);
    ASSERT_FALSE(before.IsEmpty());
    uint32_t mask = 0;
    ASSERT_EQ(before.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_NE(mask & 0x1F0000u, 0x1F0000u) << "the default list lacks synchronize";

    CSecurityAttributes repaired(u"SecTestService", platform::SE_SERVICE);
    ASSERT_TRUE(repaired.AddAccess(3, 0x100F01FF, GRANT_ACCESS, 0));
    ASSERT_TRUE(repaired.AddAccess(4, 0x100F01FF, GRANT_ACCESS, 0));
    ASSERT_TRUE(repaired.ApplyToNamedObject(u"SecTestService", platform::SE_SERVICE, 0));

    CSecurityAttributes after(u"SECTESTSERVICE", platform::SE_SERVICE);
    ASSERT_EQ(after.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask & 0x100F01FFu, 0x100F01FFu) << "generic rights stay unmapped in a stored list";
    EXPECT_EQ(after.GetDescriptor()->dacl, repaired.GetDescriptor()->dacl);

    EXPECT_TRUE(CSecurityAttributes(u"NoSuchService", platform::SE_SERVICE).IsEmpty());
    platform::ServiceControl().DeleteService(u"SecTestService");
}

// Files and folders, seen by the database server's account.
class SecurityOnFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another account";
        struct passwd* pw = getpwnam("firebird");
        if (!pw)
            GTEST_SKIP() << "no firebird account";
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
        char pattern[] = "/tmp/telu-sec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_base = pattern;
        ASSERT_EQ(chmod(m_base.c_str(), 0755), 0);
        m_folder = m_base + "/db";
        ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(m_folder.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        if (!m_base.empty())
            std::filesystem::remove_all(m_base);
    }

    // Windows form of a host path under the default drive map (C: is "/").
    static CWideString Windows(const std::string& host)
    {
        CWideString w = CWideString::FromUtf8("C:" + host);
        w.Replace(u'/', u'\\');
        return w;
    }

    // 0 when the server's account could create the file, else its errno.
    int CreateAsServer(const std::string& path) const
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)
                _exit(100);
            umask(022);
            int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
            _exit(fd >= 0 ? 0 : (errno & 0x7F));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }

    uid_t m_uid = 0;
    gid_t m_gid = 0;
    std::string m_base;
    std::string m_folder;
};

TEST_F(SecurityOnFiles, PrivateFolderLacksReadControlForLocalSystem)
{
    CSecurityAttributes read(Windows(m_folder), platform::SE_FILE_OBJECT);
    ASSERT_FALSE(read.IsEmpty());
    uint32_t mask = 0;
    EXPECT_EQ(read.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask & 0x20000u, 0u);
    EXPECT_EQ(CreateAsServer(m_folder + "/x.fdb"), EACCES);

    EXPECT_TRUE(CSecurityAttributes(u"C:\\no\\such\\folder\\here", platform::SE_FILE_OBJECT).IsEmpty());
}

// Everyone is every account of the machine: it reads, and never writes a
// folder or file of the service, which runs as root.
TEST_F(SecurityOnFiles, EveryoneFullAccessNeverLetsAnotherAccountWrite)
{
    // A file that is there already gets the inherited rights as well.
    const std::string old = m_folder + "/old.fdb";
    int fd = open(old.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    CSecurityAttributes everyone(0, GENERIC_ALL, GRANT_ACCESS, 3, 0);
    ASSERT_TRUE(everyone.ApplyToNamedObject(Windows(m_folder), platform::SE_FILE_OBJECT, 0));

    EXPECT_EQ(CreateAsServer(m_folder + "/new.fdb"), EACCES);
    struct stat st{};
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0005u);
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0005u);

    CSecurityAttributes read(Windows(m_folder), platform::SE_FILE_OBJECT);
    uint32_t mask = 0;
    EXPECT_EQ(read.GetEffectiveRights(CSID(0), mask), 0u);
    EXPECT_EQ(mask & platform::FILE_WRITE_DATA, 0u);
    EXPECT_NE(mask & platform::READ_CONTROL, 0u);
}

// How the service grants a folder to an account: read the folder's list, and
// when the account lacks read control, add full access and write it back.
// LocalSystem, then Local (as the database folder is secured): the folder
// ends with the Local group, sticky; root stands for LocalSystem.
TEST_F(SecurityOnFiles, GrantingOnTheReadListGivesLocalTheFolderAndRootStaysLocalSystem)
{
    telu::test::TestLocalGroup group;
    if (!group.skip.empty())
        GTEST_SKIP() << group.skip;
    for (int kind : {4, 1})
    {
        CSecurityAttributes folder(Windows(m_folder), platform::SE_FILE_OBJECT);
        ASSERT_FALSE(folder.IsEmpty());
        uint32_t mask = 0;
        ASSERT_EQ(folder.GetEffectiveRights(CSID(kind), mask), 0u);
        ASSERT_EQ(mask & 0x20000u, 0u) << kind;
        ASSERT_TRUE(folder.AddAccess(kind, GENERIC_ALL, GRANT_ACCESS, 3));
        ASSERT_TRUE(folder.ApplyToNamedObject(Windows(m_folder), platform::SE_FILE_OBJECT, 0));
        CSecurityAttributes again(Windows(m_folder), platform::SE_FILE_OBJECT);
        ASSERT_EQ(again.GetEffectiveRights(CSID(kind), mask), 0u);
        EXPECT_EQ(mask & 0x1F0000u, 0x1F0000u) << kind;
    }
    CSecurityAttributes after(Windows(m_folder), platform::SE_FILE_OBJECT);
    uint32_t mask = 0;
    ASSERT_EQ(after.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask, platform::FILE_ALL_ACCESS) << "LocalSystem still reads as granted";
    struct stat st{};
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the owner stays";
    EXPECT_EQ(st.st_gid, group.gid);
    EXPECT_EQ(st.st_mode & 07777, 03770u);
    const std::string made = m_folder + "/member.fdb";
    const std::optional<telu::test::Account> member = telu::test::Nobody({group.gid});
    ASSERT_TRUE(member);
    EXPECT_EQ(telu::test::AsAccount(*member, [&] { return open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0 ? 0 : 1; }), 0);
    const std::optional<telu::test::Account> other = telu::test::Nobody();
    const std::string refused = m_folder + "/x";
    EXPECT_EQ(telu::test::AsAccount(*other, [&] { return open(refused.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0 ? 1 : 0; }), 0);
}

TEST_F(SecurityOnFiles, LocalSystemAccessGoesToTheServersGroup)
{
    CSecurityAttributes system(4, GENERIC_ALL, GRANT_ACCESS, 3, 0);
    ASSERT_TRUE(system.ApplyToNamedObject(Windows(m_folder), platform::SE_FILE_OBJECT, 0));
    struct stat st{};
    ASSERT_EQ(stat(m_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, m_gid);
    EXPECT_EQ(st.st_mode & 07077, static_cast<mode_t>(S_ISGID | S_ISVTX | 0070)) << "a folder its group writes is sticky";
    EXPECT_EQ(CreateAsServer(m_folder + "/a.fdb"), 0);

    CSecurityAttributes read(Windows(m_folder), platform::SE_FILE_OBJECT);
    uint32_t mask = 0;
    EXPECT_EQ(read.GetEffectiveRights(CSID(4), mask), 0u);
    EXPECT_EQ(mask, platform::FILE_ALL_ACCESS);
    EXPECT_EQ(read.GetEffectiveRights(CSID(0), mask), 0u);
    EXPECT_EQ(mask, 0u) << "others were not named and keep no rights";
}

TEST(SecurityMembership, AdministratorsIsRoot)
{
    EXPECT_EQ(IsMemberOfBuiltinGroup(544), geteuid() == 0);
    EXPECT_FALSE(IsMemberOfBuiltinGroup(12345));
}
} // namespace
