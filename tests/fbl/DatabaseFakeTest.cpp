// The database object against the fake client library: exact requests,
// refusals before any call, and the error paths.
#include "fbl/DatabaseImpl.h"
#include "fbl/Errors.h"
#include "fbl/Transaction.h"
#include "tests/fbl/FakeClientSupport.h"

namespace fbltest {
namespace {

B Text(uint8_t tag, const std::string& s)
{
    B out(2 + s.size());
    out[0] = tag;
    out[1] = static_cast<uint8_t>(s.size());
    std::copy(s.begin(), s.end(), out.begin() + 2);
    return out;
}

TEST_F(FakeTest, ConnectSendsNameAndParameterBlock)
{
    // A connect timeout goes last, as four bytes; none is sent for 0.
    struct Case { const char16_t* server; const char16_t* role; const char* name; int timeout; } cases[] = {
        {u"localhost/3051", u"", "localhost/3051:/data/x.fdb", 0},
        {u"", u"", "/data/x.fdb", 0},
        {u"127.0.0.1", u"ADMIN", "127.0.0.1:/data/x.fdb", 0},
        {u"localhost/3051", u"", "localhost/3051:/data/x.fdb", 300},
    };
    for (const auto& c : cases)
    {
        Fake().Reset();
        FBL::Database db = NewDatabase(c.server, u"/data/x.fdb", u"SYSDBA", u"pässword", c.role);
        db->SetConnectTimeout(c.timeout);
        db->Connect();
        EXPECT_TRUE(db->Connected());
        EXPECT_EQ(db->ODSMajor(), 12);
        EXPECT_EQ(db->Dialect(), 3);
        EXPECT_EQ(Fake().attachName, c.name);

        B dpb{1};
        for (const B& item : {Text(28, "SYSDBA"), Text(29, "p\xC3\xA4ssword")})
            dpb.insert(dpb.end(), item.begin(), item.end());
        if (*c.role != 0)
        {
            B role = Text(60, "ADMIN");
            dpb.insert(dpb.end(), role.begin(), role.end());
        }
        for (const B& item : {Text(48, "UTF8"), Text(77, ""), Text(87, "Providers=Remote,Loopback")})
            dpb.insert(dpb.end(), item.begin(), item.end());
        if (c.timeout != 0)
            dpb.insert(dpb.end(), {57, 4, static_cast<uint8_t>(c.timeout & 0xFF), static_cast<uint8_t>(c.timeout >> 8), 0, 0});
        EXPECT_EQ(Fake().attachDpb, dpb) << c.name;
        EXPECT_EQ(Fake().infoItems, (B{isc_info_ods_version, isc_info_db_sql_dialect, isc_info_end}));
    }
}

TEST_F(FakeTest, ConnectRefusesBeforeAnyCall)
{
    struct Case { const char16_t* path; const char16_t* user; const char* message; } cases[] = {
        {u"", u"SYSDBA", "Unspecified database name."},
        {u"/x.fdb", u"", "Unspecified user name."},
    };
    for (const auto& c : cases)
    {
        FBL::Database db = NewDatabase(u"h", c.path, c.user);
        EXPECT_EQ(MessageOf([&] { db->Connect(); }), LogicText("Database::Connect", c.message));
        EXPECT_EQ(MessageOf([&] { db->Create(3); }), LogicText("Database::Create", c.message));
    }
    FBL::Database db = NewDatabase();
    db->Connect();
    EXPECT_EQ(MessageOf([&] { db->Connect(); }), LogicText("Database::Connect", "Database is already connected."));
    EXPECT_EQ(MessageOf([&] { db->Create(3); }), LogicText("Database::Create", "Database is already connected."));
    EXPECT_EQ(Fake().CountOf("isc_attach_database"), 1);
}

TEST_F(FakeTest, OldStructureOrDialectIsDetachedAndRejected)
{
    struct Case { B reply; const char* message; int ods; int dialect; } cases[] = {
        {{isc_info_ods_version, 1, 0, 9, isc_info_db_sql_dialect, 1, 0, 3, isc_info_end},
         "Unsupported Server : wrong ODS version (9), at least '10' required.", 9, 3},
        {{isc_info_ods_version, 1, 0, 12, isc_info_db_sql_dialect, 1, 0, 2, isc_info_end},
         "Dialect 1 or 3 required", 12, 2},
    };
    for (const auto& c : cases)
    {
        Fake().Reset();
        Fake().infoReplies.push_back(c.reply);
        FBL::Database db = NewDatabase();
        EXPECT_EQ(MessageOf([&] { db->Connect(); }), LogicText("Database::Connect", c.message));
        EXPECT_FALSE(db->Connected());
        EXPECT_EQ(db->ODSMajor(), c.ods);
        EXPECT_EQ(db->Dialect(), c.dialect);
        EXPECT_EQ(Fake().CountOf("isc_detach_database"), 1);
    }
}

TEST_F(FakeTest, FailedAttachOrInformationRequestLeavesObjectReusable)
{
    Fake().failures["isc_attach_database"].push_back({335544472});
    FBL::Database db = NewDatabase();
    try
    {
        db->Connect();
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(e.EngineCode(), 335544472);
        EXPECT_EQ(Utf8(e.ErrorMessage()),
                  "*** FBL::Exception ***\nContext: Database::Connect\nMessage: isc_attach_database failed\n\n"
                  "Engine Code    : 335544472\nEngine Message :\nengine message 335544472\n");
    }
    EXPECT_FALSE(db->Connected());

    Fake().failures["isc_database_info"].push_back({335544721});
    try
    {
        db->Connect();
        FAIL() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(e.EngineCode(), 335544721);
        EXPECT_NE(Utf8(e.ErrorMessage()).find("Message: isc_database_info failed\n"), std::string::npos);
    }
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(Fake().CountOf("isc_detach_database"), 1);

    db->Connect();
    EXPECT_TRUE(db->Connected());
}

TEST_F(FakeTest, CreateBuildsStatementWithQuotedNamesAndDetaches)
{
    struct Case { const char16_t* server; const char16_t* path; const char16_t* password; const char16_t* params;
                  const char* sql; } cases[] = {
        {u"localhost/3051", u"/data/x.fdb", u"secret", u" PAGE_SIZE = 16384",
         "CREATE DATABASE 'localhost/3051:/data/x.fdb' USER 'SYSDBA' PASSWORD 'secret'  PAGE_SIZE = 16384"},
        {u"", u"/data/O'Brien's.fdb", u"", u"",
         "CREATE DATABASE 'localhost:/data/O''Brien''s.fdb' USER 'SYSDBA' "},
        {u"h", u"/d/x.fdb", u"it's", u"", "CREATE DATABASE 'h:/d/x.fdb' USER 'SYSDBA' PASSWORD 'it''s' "},
    };
    for (const auto& c : cases)
    {
        Fake().Reset();
        FBL::Database db = NewDatabase(c.server, c.path, u"SYSDBA", c.password, u"", c.params);
        db->Create(3);
        EXPECT_EQ(Fake().immediateSql, c.sql);
        EXPECT_EQ(Fake().immediateDialect, 3);
        EXPECT_FALSE(db->Connected());
        EXPECT_EQ(db->Dialect(), 3);
        EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"isc_dsql_execute_immediate", "isc_detach_database"}));
    }
}

TEST_F(FakeTest, CreateWithUnsupportedDialectCallsNothing)
{
    FBL::Database db = NewDatabase();
    EXPECT_EQ(MessageOf([&] { db->Create(2); }), LogicText("Database::Create", "Only dialects 1 and 3 are supported."));
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, OperationsNeedingAConnectionRefuseWithout)
{
    FBL::Database db = NewDatabase();
    std::vector<CWideString> users;
    struct Case { const char* context; std::function<void()> call; } cases[] = {
        {"Database::Disconnect", [&] { db->Disconnect(); }},
        {"Database::Drop", [&] { db->Drop(); }},
        {"Database::Info", [&] { db->Info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"Database::Statistics", [&] { db->Statistics(nullptr, nullptr, nullptr, nullptr); }},
        {"Database::Counts", [&] { db->Counts(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"Database::Users", [&] { db->Users(users); }},
        {"Database::Inactivate", [&] { db->Inactivate(); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.call), LogicText(c.context, "Database is not connected."));
    EXPECT_TRUE(Fake().Names().empty());
}

TEST_F(FakeTest, InformationRequestsWriteOnlyWhatIsAskedFor)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    const B reply{isc_info_ods_version, 1, 0, 12, isc_info_ods_minor_version, 1, 0, 0,
                  isc_info_page_size, 2, 0, 0x00, 0x40, isc_info_allocation, 2, 0, 0xC8, 0,
                  isc_info_num_buffers, 2, 0, 0x00, 0x08, isc_info_sweep_interval, 4, 0, 0x50, 0xC3, 0, 0,
                  isc_info_forced_writes, 1, 0, 1, isc_info_no_reserve, 1, 0, 0, isc_info_end};
    Fake().infoReplies.push_back(reply);
    int pageSize = -1;
    db->Info(nullptr, nullptr, &pageSize, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(pageSize, 16384);
    EXPECT_EQ(Fake().infoItems, (B{32, 33, 14, 21, 15, 31, 52, 34, 1}));

    Fake().infoReplies.push_back(reply);
    int ods, minor, pages, buffers, sweep;
    bool sync = false, reserve = false;
    db->Info(&ods, &minor, &pageSize, &pages, &buffers, &sweep, &sync, &reserve);
    EXPECT_EQ(ods, 12);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(pages, 200);
    EXPECT_EQ(buffers, 2048);
    EXPECT_EQ(sweep, 50000);
    EXPECT_TRUE(sync);
    EXPECT_TRUE(reserve);

    Fake().infoReplies.push_back({isc_info_insert_count, 12, 0, 128, 0, 3, 0, 0, 0, 129, 0, 4, 0, 0, 0,
                                  isc_info_update_count, 0, 0, isc_info_delete_count, 0, 0,
                                  isc_info_read_idx_count, 6, 0, 128, 0, 9, 0, 0, 0,
                                  isc_info_read_seq_count, 0, 0, isc_info_end});
    int inserts = 0, updates = -1, deletes = -1, indexReads = 0, seqReads = -1;
    db->Counts(&inserts, &updates, &deletes, &indexReads, &seqReads);
    EXPECT_EQ(Fake().infoItems, (B{25, 26, 27, 24, 23, 1}));
    EXPECT_EQ(inserts, 7);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(indexReads, 9);
    EXPECT_EQ(seqReads, 0);

    Fake().infoReplies.push_back({isc_info_fetches, 1, 0, 40, isc_info_marks, 1, 0, 2, isc_info_reads, 1, 0, 3,
                                  isc_info_writes, 1, 0, 4, isc_info_end});
    int fetches = 0, writes = 0;
    db->Statistics(&fetches, nullptr, nullptr, &writes);
    EXPECT_EQ(Fake().infoItems, (B{7, 8, 5, 6, 1}));
    EXPECT_EQ(fetches, 40);
    EXPECT_EQ(writes, 4);
}

TEST_F(FakeTest, UsersSkipsEmptyNamesAndStopsAtTheBufferEnd)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    Fake().infoReplies.push_back({53, 7, 0, 6, 'S', 'Y', 'S', 'D', 'B', 'A', 53, 1, 0, 0, 53, 4, 0, 3, 'J', 0xC3,
                                  0xBC, isc_info_end});
    std::vector<CWideString> users{CWideString(u"stale")};
    db->Users(users);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0], u"SYSDBA");
    EXPECT_EQ(users[1], u"Jü");

    // A reply that claims a name running past the buffer ends the walk.
    B truncated(8000, 0);
    for (size_t at = 0; at + 12 <= truncated.size(); at += 12)
    {
        B entry{53, 9, 0, 8, 'u', 's', 'e', 'r', 'n', 'a', 'm', 'e'};
        std::copy(entry.begin(), entry.end(), truncated.begin() + static_cast<long>(at));
    }
    truncated[7992] = 53;
    truncated[7995] = 200;
    Fake().infoReplies.push_back(truncated);
    db->Users(users);
    EXPECT_EQ(users.size(), 666u);

    Fake().failures["isc_database_info"].push_back({335544721});
    EXPECT_NE(MessageOf([&] { db->Users(users); }), NothingRaised);
    EXPECT_EQ(users.size(), 666u);  // cleared only after a successful request
}

TEST_F(FakeTest, FailedDetachKeepsTheAttachment)
{
    FBL::Database db = NewDatabase();
    db->Connect();
    Fake().failures["isc_detach_database"].push_back({335544721});
    EXPECT_NE(MessageOf([&] { db->Disconnect(); }).find("Context: Database::Disconnect\nMessage: isc_detach_database failed\n"),
              std::string::npos);
    EXPECT_TRUE(db->Connected());
    Fake().failures["isc_drop_database"].push_back({335544721});
    EXPECT_NE(MessageOf([&] { db->Drop(); }).find("Message: isc_drop_database failed\n"), std::string::npos);
    EXPECT_TRUE(db->Connected());
    db->Drop();
    EXPECT_FALSE(db->Connected());
}

TEST_F(FakeTest, DestroyingConnectedObjectWhoseServerIsGoneRaisesNothingAndKeepsLibraryLoaded)
{
    int32_t before = Impl().RefCount();
    {
        FBL::Database db = NewDatabase();
        db->Connect();
        Fake().failures["isc_detach_database"].push_back({335544741});
    }
    EXPECT_EQ(Impl().RefCount(), before + 1);
    // A clean destruction gives its reference back.
    {
        FBL::Database db = NewDatabase();
        db->Connect();
    }
    EXPECT_EQ(Impl().RefCount(), before + 1);
    EXPECT_EQ(Fake().CountOf("isc_detach_database"), 2);
    FBL::IGDS* kept = gds.intf();  // give the kept reference back so this loader can go
    gds->Release(kept);
}

TEST_F(FakeTest, ListOperationsRefuseNullObjects)
{
    FBL::Database db = NewDatabase();
    auto* impl = dynamic_cast<fbl_internals::DatabaseImpl*>(db.intf());
    struct Case { const char* context; const char* message; std::function<void()> call; } cases[] = {
        {"Database::AttachTransaction", "Transaction object is null.", [&] { impl->AttachTransaction(nullptr); }},
        {"Database::DetachTransaction", "ITransaction object is null.", [&] { impl->DetachTransaction(nullptr); }},
        {"Database::AttachStatement", "Can't attach a null Statement object.", [&] { impl->AttachStatement(nullptr); }},
        {"Database::DetachStatement", "Can't detach a null Statement object.", [&] { impl->DetachStatement(nullptr); }},
        {"Database::AttachBlob", "Can't attach a null Blob object.", [&] { impl->AttachBlob(nullptr); }},
        {"Database::DetachBlob", "Can't detach a null Blob object.", [&] { impl->DetachBlob(nullptr); }},
        {"Database::AttachArray", "Can't attach a null Array object.", [&] { impl->AttachArray(nullptr); }},
        {"Database::DetachArray", "Can't detach a null Array object.", [&] { impl->DetachArray(nullptr); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf(c.call), LogicText(c.context, c.message));
}

}  // namespace
}  // namespace fbltest
