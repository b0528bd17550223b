// The legacy catalogue's pieces without a server: the column set's writers
// and positions, the description record, the collation look-ups, the
// null-enabled unique update's columns and the generated password.
#include <cstring>
#include <set>
#include <sstream>

#include "foundation/PasswordScrambler.h"
#include "tests/legacy/LegacyReaderSupport.h"

namespace legacytest {
namespace {

qz::CQZDBCol Ids(std::initializer_list<size_t> ids)
{
    qz::CQZDBCol set;
    for (size_t id : ids)
        set.set(id);
    return set;
}

std::string Columns(std::initializer_list<size_t> ids, int kind)
{
    std::ostringstream out;
    qz::CColCollection(Ids(ids)).GetColumnString(out, kind);
    return out.str();
}

std::string Joins(std::initializer_list<size_t> ids)
{
    std::ostringstream out;
    qz::CColCollection(Ids(ids)).GetJoinString(out);
    return out.str();
}

TEST(LegacyColumns, SelectListsJoinsAndPositions)
{
    EXPECT_EQ("SUM(C_FileID),SUM(C_Filesize)", Columns({0, 9}, 1));
    EXPECT_EQ("C_FileID,C_Filename,C_Year,CAST(C_Tempo AS INT),C_Count", Columns({0, 1, 36, 64, 65}, 0));
    EXPECT_EQ("MAX(C_LocAudioID2)", Columns({68}, 3));
    const std::string directory = " LEFT JOIN T_Directory ON T_Directory.C_DirectoryID=C_RefDirectoryID ";
    const std::string volume = " LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID ";
    // The directory comes before the volume that is reached through it.
    EXPECT_EQ(directory + volume, Joins({3}));
    EXPECT_EQ(directory + volume, Joins({2, 3}));
    EXPECT_EQ(directory + volume, Joins({3, 5, 35, 45}));
    EXPECT_EQ(" LEFT JOIN T_StreamInfo ON T_StreamInfo.C_RefFileID=C_FileID", Joins({16, 17, 64}));
    EXPECT_EQ("", Joins({0, 9, 36, 65}));

    for (size_t missing : {8, 46})
    {
        std::ostringstream out;
        Raised r = RaisedBy([&] { qz::CColCollection(Ids({0, missing})).GetColumnString(out, 0); });
        EXPECT_EQ("CColCollection::GetColumnString", r.origin);
        EXPECT_EQ("Fatal error: could not get column for Flag", r.text);
    }
    std::ostringstream out;
    Raised r = RaisedBy([&] { qz::CColCollection(Ids({0})).GetColumnString(out, 5); });
    EXPECT_EQ(qz::QZDB_E_INVALIDARG, r.engineCode);

    const qz::CColCollection set(Ids({0, 1, 9}));
    EXPECT_EQ(3, set.GetPosition(Ids({9})));
    EXPECT_EQ(1, set.GetPosition(Ids({0})));
    EXPECT_EQ(-1, set.GetPosition(Ids({10})));

    const qz::CPredefinedTabs& tabs = qz::CPredefinedTabs::Instance();
    EXPECT_EQ(nullptr, tabs.Lookup(Ids({0, 9}))) << "two bits name no column";
    ASSERT_NE(nullptr, tabs.Lookup(Ids({70})));
    EXPECT_EQ("C_AudioID2Version", tabs.Lookup(Ids({70}))->Name());
    EXPECT_TRUE(tabs.IsKnownSet(Ids({0, 1, 2, 3, 67, 70})));
    EXPECT_FALSE(tabs.IsKnownSet(Ids({0, 8})));
    size_t known = 0;
    for (size_t id = 0; id < 71; ++id)
        known += tabs.Lookup(Ids({id})) != nullptr ? 1 : 0;
    EXPECT_EQ(69u, known) << "every id but 8 and 46";
}

TEST(LegacyCatalogue, DescriptionRecordAndCollationLookups)
{
    qz::CStoredProcedure procedure(7, "SP_X", std::string(120, 'c'), " AS BEGIN END");
    const std::string record = procedure.DescriptionBytes();
    ASSERT_EQ(104u, record.size());
    EXPECT_EQ(std::string("\x68\0\0\0\x07\0\0\0", 8), record.substr(0, 8));
    EXPECT_EQ(std::string(95, 'c') + std::string(1, '\0'), record.substr(8));

    qz::CCollations collations;
    EXPECT_EQ(15u, collations.Count());
    EXPECT_EQ("QZ_WIN1252_NC", collations.GetByACP(1252)->Name());
    EXPECT_EQ("QZ_WIN932_NC", collations.GetByACP(932)->Name());
    Raised r = RaisedBy([&] { collations.GetByACP(437); });
    EXPECT_EQ(qz::QZDB_E_NO_COLLATION_FOR_ACP, r.engineCode);
    EXPECT_EQ("could not get an collation for current codepage 437", r.text);
    EXPECT_EQ("QZ_WIN1252_FS_NOCASE", collations.GetByCollationID(250)->Name());
    r = RaisedBy([&] { collations.GetByCollationID(1); });
    EXPECT_EQ("Unknown collation of ID 1 requested!", r.text);
    EXPECT_EQ(-99999, r.sqlCode);
    EXPECT_EQ("QZ_WIN1250_NC", collations.GetByName("qz_win1250_nc")->Name());

    qz::CUnqConstraintOnNullEnabled unique("UK_X", 1, "T_X", "(a,b)");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), unique.GetColumns());

    qz::CIndexes indexes;
    qz::CConstraints constraints;
    qz::CTriggers triggers;
    qz::CStoredProcedures procedures;
    qz::CUserDefinedFunctions functions;
    qz::CDBExceptions exceptions;
    qz::CGenerators generators;
    EXPECT_EQ(6u, indexes.Count());
    EXPECT_EQ(60u, constraints.Count());
    EXPECT_EQ(20u, triggers.Count());
    EXPECT_EQ(29u, procedures.Count());
    EXPECT_EQ(5u, functions.Count());
    EXPECT_EQ(9u, exceptions.Count());
    EXPECT_EQ(16u, generators.Count());
    EXPECT_EQ(22u, qz::CPredefinedTabs::Instance().Count());
    EXPECT_NE(nullptr, constraints.Find("pk_tfiles")) << "names match without case";
}

TEST(LegacyAccounts, GeneratedPasswordsAndTheirStoredForm)
{
    for (int round = 0; round < 50; ++round)
    {
        uint8_t password[32];
        qz::CDBAccessMap::GeneratePassword(password);
        ASSERT_EQ(0, password[31]);
        std::set<uint8_t> seen(password, password + 31);
        EXPECT_EQ(31u, seen.size());
        for (int i = 0; i < 31; ++i)
            EXPECT_TRUE(IsPasswordCharacter(password[i])) << password[i];
        uint8_t stored[32];
        std::memcpy(stored, password, 32);
        ASSERT_TRUE(ScrambleStoredPassword(stored));
        EXPECT_NE(0, std::memcmp(stored, password, 32));
        ASSERT_TRUE(UnscrambleStoredPassword(stored));
        EXPECT_EQ(0, std::memcmp(stored, password, 32));
    }
}

}  // namespace
}  // namespace legacytest

#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

namespace legacytest {
namespace {

TEST(LegacyAccessMap, PathCollationMustMatchTheCodePage)
{
    qz::CDBAccessMap& map = qz::CDBAccessMap::Instance();
    map.ResetForTests();
    QzOSAL::SetAnsiCodePage(QzOSAL::CodePage1252);
    EXPECT_EQ("", map.GetCollation_intern(0));
    SetConfigString(u"Collation 1", u"qz_win1252_nc");
    EXPECT_EQ(" COLLATE qz_win1252_nc ", map.GetCollation_intern(1));

    map.ResetForTests();
    SetConfigString(u"Collation 1", u"QZ_WIN1250_NC");
    Raised r = RaisedBy([&] { map.GetCollation_intern(1); });
    EXPECT_EQ(qz::QZDB_E_CODEPAGE_MISMATCH, r.engineCode);
    EXPECT_EQ("CDBAccessMap::GetCollation_intern", r.origin);
    EXPECT_NE(std::string::npos, r.text.find("does not match current codepage 1252 leading to collation QZ_WIN1252_NC"))
        << r.text;
    map.ResetForTests();
    DeleteConfigValue(u"Collation 1");
}

TEST(LegacyTrace, ThreadsWriteWholeLinesAndCloseStopsTheLog)
{
    const std::string path = telu::test::MakeTempFolder("trace") + "/trace.log";
    const std::u16string wide = QzOSAL::Utf8ToUtf16(path);
    qz::QZDBCloseTrace();
    qz::CDBAccess::OpenTrace(4, wide.c_str(), 0);
    qz::CDBAccess::OpenTrace(2, wide.c_str(), 0);  // a lower level keeps the higher one
    EXPECT_EQ(4, qz::CDBAccess::TraceLevel());
    const std::string line(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                qz::CDBAccess::Log(3, line);
        });
    for (auto& thread : threads)
        thread.join();
    qz::QZDBCloseTrace();
    EXPECT_EQ(-1, qz::CDBAccess::TraceLevel());
    qz::CDBAccess::Log(0, "after close");

    std::ifstream in(path);
    std::string text;
    int lines = 0;
    bool whole = true;
    while (std::getline(in, text))
    {
        if (text == line)
            ++lines;
        else if (text != "CDBAccess::Login tracefile already exists")
            whole = false;
    }
    EXPECT_EQ(2000, lines);
    EXPECT_TRUE(whole);
}

// The service converts as root, tracing in a folder the Local group writes
// in: a link planted under the trace's name is never written through.
TEST(LegacyTrace, APlantedLinkIsNeverFollowed)
{
    const std::string folder = telu::test::MakeTempFolder("trace-link");
    const std::string target = folder + "/root-only";
    std::ofstream(target) << "root's own\n";
    const std::string path = folder + "/trace.log";
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    const std::u16string wide = QzOSAL::Utf8ToUtf16(path);
    for (int32_t append : {0, 1})
    {
        qz::CDBAccess::CloseTrace();
        qz::CDBAccess::OpenTrace(4, wide.c_str(), append);
        qz::CDBAccess::Log(0, "redirected");
        qz::CDBAccess::CloseTrace();
    }
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
}

}  // namespace
}  // namespace legacytest
