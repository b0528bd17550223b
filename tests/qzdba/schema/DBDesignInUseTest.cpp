// Verification against a database whose objects another attachment holds.
#include <gtest/gtest.h>

#include "qzdba/connection/DBAccess.h"
#include "qzdba/schema/DBDesign.h"
#include "tests/qzdba/DesignFixture.h"

using namespace qzdbatest;

TEST(DBDesignInUse, RecognisesTheInUseConflictByItsCodes)
{
    struct Case
    {
        int sql;
        int engine;
        const char16_t* message;
        bool expected;
    };
    const Case cases[] = {
        {-901, 335544345, u"lock conflict on no wait transaction\nunsuccessful metadata update\nobject INDEX "
                          u"\"UK_TVOLUME\" is in use",
         true},
        {-607, 335544351, u"unsuccessful metadata update\nobject TABLE \"T_FILES\" is in use", true},
        {-607, 335544351, u"UNSUCCESSFUL METADATA UPDATE\nOBJECT INDEX IS IN USE", true},
        // A lock conflict on rows, and other metadata failures, are not.
        {-901, 335544345, u"lock conflict on no wait transaction\ndeadlock\nupdate conflicts with concurrent update",
         false},
        {-607, 335544351, u"unsuccessful metadata update\nALTER TABLE T_FILES failed", false},
        {-803, 335544665, u"violation of PRIMARY or UNIQUE KEY constraint \"UK_TVOLUME\" is in use", false},
        {-607, 335544345, u"unsuccessful metadata update\nobject INDEX \"X\" is in use", false},
    };
    for (const Case& c : cases)
    {
        const FakeEngineError error(c.sql, c.engine, c.message, u"Transaction::Commit");
        EXPECT_EQ(qzdba::IsObjectInUseError(error), c.expected) << CWideString(c.message).ToUtf8();
    }
}

TEST(DBDesignInUse, SecondPassWithPartialCommitsThenGivesUp)
{
    const std::string path = CreateDatabase("in_use");
    qzdba::CDBDesign design;
    ConnectionHolder connection(&design, path);
    ASSERT_EQ(FailureOf([&] { design.VerifyDBObjects(connection.get()); }), "");
    Exec(connection->GetDatabase(),
         {u"COMMENT ON INDEX UK_TVolume IS NULL", u"INSERT INTO T_Volume (C_VolumeID, C_VolumeSerial, C_Location, "
                                                  u"C_UniqueVolume) VALUES (1, 7, 1, 'FIX:7')"});

    // Another attachment reads through the key that the upgrade re-creates.
    FBL::Database other = Connect(path);
    FBL::Transaction tx(FBL::TransactionFactory(other.intf()));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(other.intf(), tx.intf()));
    st->Execute(CWideString(u"SELECT C_VolumeID FROM T_Volume WHERE C_UniqueVolume='FIX:7'"));
    ASSERT_TRUE(st->Fetch());

    const std::string log = telu::test::MakeTempFolder("in_use_trace") + "/trace.log";
    qzdba::CDBAccess::CloseTrace();
    qzdba::CDBAccess::Login(3, CWideString::FromUtf8(log).GetString(), false);
    const std::string failure = FailureOf([&] { design.VerifyDBObjects(connection.get()); });
    qzdba::CDBAccess::CloseTrace();
    EXPECT_NE(failure.find("is in use"), std::string::npos) << failure;
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("CDBDesign::VerifyDBObjects - object INDEX is in use - try again with partial commits.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CDBDesign::VerifyDBObjects - 2nd tyr FAILED! - object INDEX is in use"), std::string::npos)
        << text;

    // Once the reader is gone the upgrade goes through.
    st.Clear();
    tx->Commit();
    EXPECT_EQ(FailureOf([&] { design.VerifyDBObjects(connection.get()); }), "");
    EXPECT_EQ(Single(connection->GetDatabase(), u"SELECT TRIM(CAST(RDB$DESCRIPTION AS VARCHAR(100))) FROM RDB$INDICES "
                                                u"WHERE RDB$INDEX_NAME='UK_TVOLUME'"),
              "VERSION(1)");
}
