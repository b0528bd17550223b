// Online-service logins against the private server: one row per user id,
// values read fresh at every call, flag changes evaluated by the database.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/library/PelkoOSLogin.h"
#include "qzdba/query/Read.h"
#include "tests/qzdba/library/PelkoOSFixture.h"

using namespace qzdba;
using namespace qzdbatest;

namespace {

class PelkoOSLogin : public GlobalMapTest
{
};

struct Foreign : CRefCounted<IQZDBPelkoOSLogin>
{
    int32_t IsSameLogin(IQZDBPelkoOSLogin*) override { return 1; }
    int32_t GetLastChangeTime(int64_t*) override { return 0; }
    int32_t SetLastChangeTime(int64_t) override { return 0; }
    int32_t GetLastFileChange(platform::FILETIME*) override { return 0; }
    int32_t GetLoginFlags(int32_t*) override { return 0; }
    int32_t SetLoginFlags(int32_t) override { return 0; }
    int32_t ClearLoginFlags(int32_t) override { return 0; }
};

size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST_F(PelkoOSLogin, OneRowPerUserIdWhateverTheName)
{
    Held<IQZDBPelkoOSLogin> first, second;
    ASSERT_EQ(map->GetPelkoOSLogin(first.out(), u"Ann O'Neil", 5000000001LL), 0);
    ASSERT_NE(first.get(), nullptr);
    ASSERT_EQ(map->GetPelkoOSLogin(second.out(), u"someone else", 5000000001LL), 0);
    EXPECT_EQ(first->IsSameLogin(second.get()), 1);
    EXPECT_EQ(first->IsSameLogin(nullptr), 0);
    EXPECT_EQ(One(db(), u"SELECT COUNT(*), MAX(C_UserName) FROM T_PelkoOSLogin WHERE C_UserID=5000000001"),
              "1|Ann O'Neil");

    Held<IQZDBPelkoOSLogin> other;
    ASSERT_EQ(map->GetPelkoOSLogin(other.out(), u"Bob", 5000000002LL), 0);
    EXPECT_EQ(first->IsSameLogin(other.get()), 0);
    EXPECT_NE(static_cast<CPelkoOSLogin*>(first.get())->GetLoginID(),
              static_cast<CPelkoOSLogin*>(other.get())->GetLoginID());
}

TEST_F(PelkoOSLogin, ValuesAreNullUntilSetAndFlagsChangeOnlyTheirBits)
{
    Held<IQZDBPelkoOSLogin> login;
    ASSERT_EQ(map->GetPelkoOSLogin(login.out(), u"Cleo", 6100), 0);
    int64_t changed = 99;
    EXPECT_EQ(login->GetLastChangeTime(&changed), QZDB_E_FAIL);
    EXPECT_EQ(changed, 99);
    platform::FILETIME fileChange{};
    EXPECT_EQ(login->GetLastFileChange(&fileChange), QZDB_E_FAIL);

    const int64_t big = (int64_t{1} << 32) + 12345;
    EXPECT_EQ(login->SetLastChangeTime(big), 0);
    EXPECT_EQ(login->GetLastChangeTime(&changed), 0);
    EXPECT_EQ(changed, big);

    int32_t flags = -1;
    EXPECT_EQ(login->GetLoginFlags(&flags), 0);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(login->SetLoginFlags(0x5), 0);
    // A bit set by another client in between survives the clear.
    Sql(db(), {u"UPDATE T_PelkoOSLogin SET C_LoginFlags=bin_or(C_LoginFlags, 16) WHERE C_UserID=6100"});
    EXPECT_EQ(login->ClearLoginFlags(0x4), 0);
    EXPECT_EQ(login->GetLoginFlags(&flags), 0);
    EXPECT_EQ(flags, 0x11);
}

TEST_F(PelkoOSLogin, AnotherObjectIsNotTheSameLoginAndAMissingRowIsReported)
{
    Held<IQZDBPelkoOSLogin> login;
    ASSERT_EQ(map->GetPelkoOSLogin(login.out(), u"Dora", 6200), 0);

    Foreign foreign;
    foreign.AddRef();
    EXPECT_EQ(login->IsSameLogin(&foreign), 0);

    CPelkoOSLogin gone(map, 32000);
    gone.AddRef();
    int32_t flags = 0;
    EXPECT_EQ(gone.GetLoginFlags(&flags), QZDB_E_LOGIN_NOT_FOUND);
}

TEST_F(PelkoOSLogin, EachPlaceThatMeetsAnotherLoginObjectWarnsOfItOnce)
{
    Held<IQZDBPelkoOSLogin> login;
    ASSERT_EQ(map->GetPelkoOSLogin(login.out(), u"Edda", 6300), 0);
    Foreign foreign;
    foreign.AddRef();
    Held<IQZDBRead> read;
    ASSERT_EQ(map->CreateRead(read.out(), nullptr), 0);

    const std::string trace = telu::test::MakeTempFolder("dyncast") + "/trace.log";
    CDBAccess::CloseTrace();
    CDBAccess::Login(3, CWideString::FromUtf8(trace).GetString(), false);
    // Its own objects are no reason for the line.
    EXPECT_EQ(login->IsSameLogin(login.get()), 1);
    EXPECT_EQ(read->SetPelkoOSLogin(login.get()), 0);
    CDBAccess::Log(0, u"-- foreign objects from here\n");
    EXPECT_EQ(login->IsSameLogin(&foreign), 0);
    EXPECT_EQ(read->SetPelkoOSLogin(&foreign), 0);
    IQZDBPelkoOSEntry* entry = nullptr;
    EXPECT_EQ(map->GetPelkoOSEntry(&entry, &foreign, 1, 1, TColumnSet(qzdbcolFileID)), QZDB_E_INVALIDARG);
    EXPECT_EQ(entry, nullptr);
    CDBAccess::CloseTrace();

    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const size_t split = all.find("-- foreign objects from here");
    ASSERT_NE(split, std::string::npos) << all;
    EXPECT_EQ(Count(all.substr(0, split), "CPelkoOSLogin : dyn_cast failed!"), 0u) << all;
    EXPECT_EQ(Count(all.substr(split), "CPelkoOSLogin : dyn_cast failed!"), 3u) << all;
}

TEST_F(PelkoOSLogin, FlatFormsReadTheUserIdFromText)
{
    Held<IQZDBPelkoOSLogin> byNumber;
    ASSERT_EQ(QZDBGetPelkoOSLogin(byNumber.out(), u"Eve", 42), 0);
    struct Case
    {
        const char* text;
        int32_t result;
    };
    for (const Case& c : {Case{"42", 0}, Case{"0x2A", 0}, Case{" 42", 0}, Case{"", QZDB_E_INVALIDARG},
                          Case{"abc", QZDB_E_INVALIDARG}})
    {
        SCOPED_TRACE(c.text);
        Held<IQZDBPelkoOSLogin> byText;
        EXPECT_EQ(QZDBGetPelkoOSLoginFromText(byText.out(), u"Eve", c.text), c.result);
        if (c.result == 0)
            EXPECT_EQ(byNumber->IsSameLogin(byText.get()), 1);
        else
            EXPECT_EQ(byText.get(), nullptr);
    }
    EXPECT_EQ(One(db(), u"SELECT COUNT(*) FROM T_PelkoOSLogin WHERE C_UserID=42"), "1");
}
