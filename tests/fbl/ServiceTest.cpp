// The service-manager object without a server: the bytes of every action,
// the user-list reader, and the checks made before anything is sent.
#include <functional>

#include "fbl/Errors.h"
#include "fbl/ServiceImpl.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

namespace Blocks = fbl_internals::ServiceBlocks;
using fbl_internals::SPB;

// Readable byte strings: text runs as they are, other bytes as \xNN.
B Of(std::initializer_list<std::string> parts)
{
    B bytes;
    for (const std::string& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}
std::string Hex(const B& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes)
    {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}

B BlockOf(const std::function<void(SPB&)>& build)
{
    SPB spb(nullptr);
    build(spb);
    return Bytes(spb.Data(), spb.Length());
}

const CWideString Db(u"/d/x.fdb");  // 8 bytes
const CWideString Bk(u"/d/x.fbk");

TEST(ServiceBlocks, EveryActionSendsItsItemsAndNothingElse)
{
    // 6A 08 00 "/d/x.fdb": the database item every database action starts with.
    const std::string db = std::string("\x6A\x08\x00", 3) + "/d/x.fdb";
    const std::string bk = std::string("\x05\x08\x00", 3) + "/d/x.fbk";
    struct Case
    {
        const char* what;
        std::function<void(SPB&)> build;
        B expected;
    };
    const Case cases[] = {
        {"add user, no names", [](SPB& s) { Blocks::AddUser(s, u"bob", u"pw", u"", u"", u""); },
         Of({{"\x04\x07\x03\x00", 4}, "bob", {"\x08\x02\x00", 3}, "pw"})},
        {"add user, all names", [](SPB& s) { Blocks::AddUser(s, u"bob", u"pw", u"B", u"M", u"Ö"); },
         Of({{"\x04\x07\x03\x00", 4}, "bob", {"\x08\x02\x00", 3}, "pw", {"\x0A\x01\x00", 3}, "B",
             {"\x0B\x01\x00", 3}, "M", {"\x0C\x02\x00", 3}, "\xC3\x96"})},
        {"modify user, no password", [](SPB& s) { Blocks::ModifyUser(s, u"bob", u"", u"", u"", u"L"); },
         Of({{"\x06\x07\x03\x00", 4}, "bob", {"\x0C\x01\x00", 3}, "L"})},
        {"modify user, password", [](SPB& s) { Blocks::ModifyUser(s, u"bob", u"pw", u"", u"", u""); },
         Of({{"\x06\x07\x03\x00", 4}, "bob", {"\x08\x02\x00", 3}, "pw"})},
        {"remove user", [](SPB& s) { Blocks::RemoveUser(s, u"bob"); }, Of({{"\x05\x07\x03\x00", 4}, "bob"})},
        {"page buffers", [](SPB& s) { Blocks::SetPageBuffers(s, Db, 0x1234); },
         Of({"\x08", db, {"\x05\x34\x12\x00\x00", 5}})},
        {"sweep interval", [](SPB& s) { Blocks::SetSweepInterval(s, Db, 20000); },
         Of({"\x08", db, {"\x06\x20\x4E\x00\x00", 5}})},
        {"sync writes", [](SPB& s) { Blocks::SetSyncWrite(s, Db, true); }, Of({"\x08", db, "\x0C\x26"})},
        {"async writes", [](SPB& s) { Blocks::SetSyncWrite(s, Db, false); }, Of({"\x08", db, "\x0C\x25"})},
        {"read only", [](SPB& s) { Blocks::SetReadOnly(s, Db, true); }, Of({"\x08", db, "\x0D\x27"})},
        {"read write", [](SPB& s) { Blocks::SetReadOnly(s, Db, false); }, Of({"\x08", db, "\x0D\x28"})},
        {"reserve space", [](SPB& s) { Blocks::SetReserveSpace(s, Db, true); }, Of({"\x08", db, "\x0B\x24"})},
        {"use full pages", [](SPB& s) { Blocks::SetReserveSpace(s, Db, false); }, Of({"\x08", db, "\x0B\x23"})},
        {"shutdown", [](SPB& s) { Blocks::Shutdown(s, Db, 0, 5); }, Of({"\x08", db, {"\x07\x05\x00\x00\x00", 5}})},
        {"deny transactions", [](SPB& s) { Blocks::Shutdown(s, Db, 1, 5); },
         Of({"\x08", db, {"\x0A\x05\x00\x00\x00", 5}})},
        {"deny attachments", [](SPB& s) { Blocks::Shutdown(s, Db, 2, 5); },
         Of({"\x08", db, {"\x09\x05\x00\x00\x00", 5}})},
        {"unknown shutdown mode", [](SPB& s) { Blocks::Shutdown(s, Db, 3, 5); }, Of({"\x08", db})},
        {"restart", [](SPB& s) { Blocks::Restart(s, Db); }, Of({"\x08", db, {"\x6C\x00\x02\x00\x00", 5}})},
        {"sweep", [](SPB& s) { Blocks::Sweep(s, Db); }, Of({"\x03", db, {"\x6C\x02\x00\x00\x00", 5}})},
        {"mend", [](SPB& s) { Blocks::Repair(s, Db, 0x1); }, Of({"\x03", db, {"\x6C\x04\x00\x00\x00", 5}})},
        {"full validation wins", [](SPB& s) { Blocks::Repair(s, Db, 0x6); },
         Of({"\x03", db, {"\x6C\x81\x00\x00\x00", 5}})},
        {"mend, ignore checksums, kill shadows", [](SPB& s) { Blocks::Repair(s, Db, 0x604); },
         Of({"\x03", db, {"\x6C\xE1\x00\x00\x00", 5}})},
        {"verbose backup", [](SPB& s) { Blocks::Backup(s, Db, Bk, FBL::bkVerbose); }, Of({"\x01", db, bk, "\x6B"})},
        {"backup options", [](SPB& s) { Blocks::Backup(s, Db, Bk, FBL::bkMetadataOnly | FBL::bkIgnoreChecksums); },
         Of({"\x01", db, bk, {"\x6C\x05\x00\x00\x00", 5}})},
        {"restore creates", [](SPB& s) { Blocks::Restore(s, Bk, Db, 0, 0); },
         Of({"\x02", bk, db, {"\x6C\x00\x20\x00\x00", 5}})},
        {"verbose restore replaces, page size",
         [](SPB& s) { Blocks::Restore(s, Bk, Db, 16384, FBL::rsReplace | FBL::rsVerbose); },
         Of({"\x02", bk, db, "\x6B", {"\x0A\x00\x40\x00\x00", 5}, {"\x6C\x00\x10\x00\x00", 5}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex(BlockOf(c.build)), Hex(c.expected)) << c.what;
}

TEST(ServiceBlocks, FlagSetsMapToTheServersOptionWords)
{
    struct Case
    {
        int (*map)(int);
        int flags;
        int options;
    };
    const Case cases[] = {
        {Blocks::BackupOptions, 0, 0},
        {Blocks::BackupOptions, FBL::bkVerbose, 0},
        {Blocks::BackupOptions, 0x3F00, 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40},
        {Blocks::RestoreOptions, 0, 0x2000},
        {Blocks::RestoreOptions, FBL::rsReplace, 0x1000},
        {Blocks::RestoreOptions, 0x3F0001, 0x1000 | 0x100 | 0x200 | 0x400 | 0x800 | 0x4000},
        {Blocks::RepairOptions, FBL::rpValidatePages, 0x01},
        {Blocks::RepairOptions, FBL::rpValidatePages | FBL::rpMendRecords | FBL::rpCheckOnly, 0x11},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.map(c.flags), c.options) << std::hex << c.flags;

    EXPECT_EQ(MessageOf([] { Blocks::RepairOptions(FBL::rpCheckOnly); }),
              LogicText("Service::Repair", "One of rpMendRecords, rpValidatePages, rpValidateFull is required."));
}

TEST(ServiceBlocks, AttachGoesOverLoopbackAndRefusesTextsLongerThanALengthByte)
{
    EXPECT_EQ(Blocks::ServiceName(CWideString()), "localhost:service_mgr");
    EXPECT_EQ(Blocks::ServiceName(CWideString(u"localhost/3051")), "localhost/3051:service_mgr");

    const std::string config = "Providers=Remote,Loopback";
    EXPECT_EQ(Hex(BlockOf([](SPB& s) { Blocks::Attach(s, u"SYSDBA", u"pw"); })),
              Hex(Of({"\x02\x02\x1C\x06", "SYSDBA", "\x1D\x02", "pw", "\x7B\x19", config, {"\x76\x00", 2}})));

    struct Case
    {
        std::u16string user;
        std::u16string password;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {std::u16string(255, u'u'), u"pw", nullptr},
        {std::u16string(256, u'u'), u"pw", "User name is longer than 255 bytes."},
        {u"u", std::u16string(128, u'ä'), "User password is longer than 255 bytes."},  // 256 bytes
        {u"u", std::u16string(127, u'ä'), nullptr},
    };
    for (const Case& c : cases)
    {
        std::string raised = MessageOf([&] {
            SPB spb(nullptr);
            Blocks::Attach(spb, CWideString(std::u16string_view(c.user)), CWideString(std::u16string_view(c.password)));
        });
        EXPECT_EQ(raised, c.message ? LogicText("Service::Connect", c.message) : NothingRaised)
            << c.user.size() << "/" << c.password.size();
    }
}

// One user as the server lists it, with the items in the server's order.
B User(const std::string& name, bool admin = false)
{
    B bytes = Of({"\x07", {static_cast<char>(name.size()), '\0'}, name, {"\x0A\x05\x00", 3}, "First",
                  {"\x0B\x00\x00\x0C\x00\x00", 6}, {"\x05\x00\x00\x00\x00\x06\x00\x00\x00\x00", 10}});
    if (admin)
        bytes.insert(bytes.end(), {0x0D, 0x01, 0x00, 0x00, 0x00});
    return bytes;
}

B Join(std::initializer_list<B> parts)
{
    B bytes;
    for (const B& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

TEST(UserList, ReadsEveryUserWhateverItemsFollowIt)
{
    struct Case
    {
        const char* what;
        B answer;
        std::vector<std::string> users;
    };
    const Case cases[] = {
        {"plain", Join({User("SYSDBA"), User("ALICE"), User("BOB")}), {"SYSDBA", "ALICE", "BOB"}},
        // The admin flag's 0x01 would be taken for the end by a 2-byte walk.
        {"admin flag", Join({User("SYSDBA", true), User("BRENVO"), User("BOB", true)}), {"SYSDBA", "BRENVO", "BOB"}},
        {"empty name skipped", Join({User(""), User("ÄRGER")}), {"ÄRGER"}},
        {"end item stops", Join({User("A"), B{1}, User("B")}), {"A"}},
        {"nothing", B{}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<CWideString> users;
        ASSERT_TRUE(fbl_internals::ParseUserList(c.answer.data(), c.answer.size(), users)) << c.what;
        std::vector<std::string> names;
        for (const CWideString& u : users)
            names.push_back(u.ToUtf8());
        EXPECT_EQ(names, c.users) << c.what;
    }
}

TEST(UserList, RefusesAnswersThatRunPastTheirEndOrCarryUnknownItems)
{
    B whole = User("ALICE", true);
    const std::vector<std::pair<const char*, B>> cases = {
        {"cut inside a name", B(whole.begin(), whole.begin() + 5)},
        {"cut inside a length", B(whole.begin(), whole.begin() + 2)},
        {"cut inside the admin flag", B(whole.begin(), whole.end() - 2)},
        {"unknown item", Join({User("A"), B{0x63, 0, 0}})},
    };
    for (const auto& [what, answer] : cases)
    {
        std::vector<CWideString> users;
        EXPECT_FALSE(fbl_internals::ParseUserList(answer.data(), answer.size(), users)) << what;
    }
}

class ServiceFake : public FakeTest
{
protected:
    FBL::IService* NewService(const char16_t* user = u"SYSDBA", const char16_t* password = u"pw")
    {
        return gds->ServiceFactory(CWideString(u"localhost/3051"), CWideString(user), CWideString(password));
    }
};

TEST_F(ServiceFake, MissingCredentialsAreRefusedWithoutContactingTheServer)
{
    FBL::Service noPassword = NewService(u"SYSDBA", u"");
    EXPECT_EQ(MessageOf([&] { noPassword->Connect(); }), LogicText("Service::Connect", "Unspecified user password."));
    FBL::Service noUser = NewService(u"", u"pw");
    EXPECT_EQ(MessageOf([&] { noUser->Connect(); }), LogicText("Service::Connect", "Unspecified user name."));
    EXPECT_EQ(Fake().CountOf("isc_service_attach"), 0);
}

TEST_F(ServiceFake, OperationsOfAnUnconnectedServiceAreRefusedBeforeAnyCall)
{
    FBL::Service service = NewService();
    FBL::IService* s = service.intf();
    struct Case
    {
        std::function<void()> call;
        const char* context;
        const char* message;
    };
    const char* plain = "Service is not connected.";
    const Case cases[] = {
        {[&] { s->Disconnect(); }, "Service::Disconnect", plain},
        {[&] { CWideString v; s->GetVersion(v); }, "Service::GetVersion", plain},
        {[&] { s->AddUser(u"u", u"p", u"", u"", u""); }, "Service::AddUser", "Service\tis not connected."},
        {[&] { s->ModifyUser(u"u", u"p", u"", u"", u""); }, "Service::ModifyUser", "Service\tis not connected."},
        {[&] { s->RemoveUser(u"u"); }, "Service::RemoveUser", plain},
        {[&] { std::vector<CWideString> u; s->ListUsers(u); }, "Service::ListUsers", plain},
        {[&] { s->SetPageBuffers(Db, 100); }, "Service::SetPageBuffers", plain},
        {[&] { s->SetSweepInterval(Db, 100); }, "Service::SetSweepInterval", plain},
        {[&] { s->SetSyncWrite(Db, true); }, "Service::SetSyncWrite", plain},
        {[&] { s->SetReadOnly(Db, true); }, "Service::SetReadOnly", plain},
        {[&] { s->SetReserveSpace(Db, true); }, "Service::SetReserveSpace", plain},
        {[&] { s->Shutdown(Db, 0, 1); }, "Service::Shutdown", plain},
        {[&] { s->Restart(Db); }, "Service::Restart", plain},
        {[&] { s->Sweep(Db); }, "Service::Sweep", plain},
        {[&] { s->Repair(Db, FBL::rpMendRecords); }, "Service::Repair", plain},
        {[&] { s->Backup(Db, Bk, 0); }, "Service::Backup", plain},
        {[&] { s->Restore(Bk, Db, 0, 0); }, "Service::Restore", plain},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageOf(c.call), LogicText(c.context, c.message));
    EXPECT_TRUE(Fake().Names().empty());
}

// A connect timeout goes last, as four bytes; none is sent for 0.
TEST_F(ServiceFake, ConnectSendsTheConnectTimeoutItWasGiven)
{
    const B attach = Of({"\x02\x02\x1C\x06", "SYSDBA", "\x1D\x02", "pw", "\x7B\x19", "Providers=Remote,Loopback",
                         {"\x76\x00", 2}});
    struct Case
    {
        int timeout;
        B item;
    };
    const Case cases[] = {{0, {}}, {-5, {}}, {1, {57, 4, 1, 0, 0, 0}}, {300, {57, 4, 0x2C, 0x01, 0, 0}}};
    for (const Case& c : cases)
    {
        Fake().Reset();
        FBL::Service service = NewService();
        service->SetConnectTimeout(c.timeout);
        service->Connect();
        EXPECT_TRUE(service->Connected());
        EXPECT_EQ(Hex(Fake().serviceAttachBlock), Hex(Join({attach, c.item}))) << c.timeout;
    }
}

TEST_F(ServiceFake, FailedAttachLeavesTheServiceUnconnected)
{
    Fake().failures["isc_service_attach"] = {{335544472}};
    FBL::Service service = NewService();
    try
    {
        service->Connect();
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(e.EngineCode(), 335544472);
        EXPECT_NE(Utf8(e.ErrorMessage()).find("Context: Service::Connect\nMessage: isc_service_attach failed\n"),
                  std::string::npos);
    }
    EXPECT_FALSE(service->Connected());
}


TEST_F(ServiceFake, ActionWaitsForThePreviousOneInsteadOfFailingAsBusy)
{
    FBL::Service service = NewService();
    service->Connect();
    // Busy twice, then accepted: one action, no failure.
    Fake().failures["isc_service_start"] = {{335544716}, {335544716}};
    EXPECT_EQ(MessageOf([&] { service->RemoveUser(u"someone"); }), NothingRaised);
    EXPECT_EQ(Fake().CountOf("isc_service_start"), 3);

    // Any other refusal is the caller's at once.
    Fake().failures["isc_service_start"] = {{335544472}};
    int code = 0;
    MessageOf([&] { service->RemoveUser(u"someone"); }, &code);
    EXPECT_EQ(code, 335544472);
    EXPECT_EQ(Fake().CountOf("isc_service_start"), 4);
}

}  // namespace
}  // namespace fbltest
