// The conversion end to end: an old catalogue made and filled by the real
// conversion library's own login and schema procedures, converted by the
// program's keyword, read back through the current library and compared with
// what was seeded; then rolled back, converted again and committed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "qzdba/FlatFunctions.h"
#include "qzdba/connection/DBAccessMap.h"
#include "qzdba/connection/ValueHelpers.h"
#include "qzdba/library/Category.h"
#include "qzdba/library/DBDirectory.h"
#include "qzdba/library/Extension.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "qzdba/schema/ColumnIDs.h"
#include "service/Conversion.h"
#include "tests/legacy/SeedScripts.h"
#include "tests/legacy/SessionSupport.h"
#include "tests/service/ConversionSupport.h"
#include "tests/service/ProgramSupport.h"

using namespace telutest;
using platform::RegRoot;

namespace {

constexpr int kBulkFiles = 1000;

CWideString Win(const std::string& hostPath)
{
    std::string path = "C:" + hostPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return CWideString::FromUtf8(path);
}

std::u16string From1252(const std::string& s)
{
    std::u16string out;
    for (unsigned char c : s)
        out.push_back(c == 0x80 ? u'\u20AC' : static_cast<char16_t>(c));
    return out;
}

// More of the old catalogue: a third level of categories with its own icon,
// a file in three categories, and a volume-less network folder with NULL
// flags (the seed has one already).
std::string NestedCategoriesScript()
{
    return R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE p INT; DECLARE c INT; DECLARE r INT;
BEGIN
  SELECT C_CategoryID FROM T_Category WHERE C_Category = 'Strand' INTO :p;
  INSERT INTO T_Category (C_Category, C_ParentID, C_CategoryFlags, C_CategoryIcon)
    VALUES ('Sonne', :p, 1, x'0102030405') RETURNING C_CategoryID INTO :c;
  SELECT result FROM SP_INS_FACE_DESC2(0.5, 0.5, 1.0, 1.0, 90.0, 1) INTO :r;
  INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID, C_RefCatAssignDescID) VALUES (:c, 1000, :r);
  INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID) VALUES (:p, 1000);
  INSERT INTO T_CatAssign (C_RefCategoryID, C_RefFileID)
    SELECT C_CategoryID, 1000 FROM T_Category WHERE C_ParentID IS NULL;
END^
SET TERM ; ^
COMMIT;
)";
}

// The program with a keyword. Drusk's process-wide state is freed with the
// library's unloading, after which the leak checker of a sanitizer build
// reports it: the program's own runs leave that check to Drusk's tests.
telu::test::ProgramResult RunKeyword(const std::string& keyword)
{
    return telu::test::RunProgram({Program(), keyword}, {}, {"ASAN_OPTIONS=detect_leaks=0"});
}

class ConversionProgram : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_own.Start();
        s_folder = telu::test::MakeTempFolder("catalogue");
        legacytest::Machine(qzdba::kConfigKey).SetString(u"DBLocation", CWideString::FromUtf8(s_folder));
        s_database = s_folder + "/brenvo.fdb";

        // The old catalogue, made by the conversion library beside the program,
        // in a process of its own: the library's process-wide state outlives
        // a session, and a repeated run's second login would meet it.
        const std::string library = std::filesystem::path(Program()).parent_path().string() + "/Drusk.dll";
        const telu::test::ProgramResult made =
            telu::test::RunProgram({MAKE_OLD_CATALOGUE, library, s_folder + "/seed.log"});
        if (made.exitCode != 0)
        {
            s_failure = "old catalogue: " + made.output;
            return;
        }
        for (const std::string& script : {legacytest::SeedScript(), legacytest::BulkSeedScript(kBulkFiles),
                                          NestedCategoriesScript()})
        {
            const auto seeded = s_own.RunSeed(s_database, script);
            if (seeded.exitCode != 0)
                s_failure += "seed: " + seeded.output;
        }
    }
    static void TearDownTestSuite() { s_own.Stop(); }
    void SetUp() override { ASSERT_EQ("", s_failure); }

    static bool RollbackValue(const char16_t* name, CWideString& out)
    {
        platform::RegKey key;
        return platform::RegKey::Open(RegRoot::LocalMachine, CWideString(telu::kConvRollbackKey), platform::KEY_READ,
                                      key) == 0 &&
               key.GetString(name, out) == 0;
    }

    static inline conversiontest::OwnInstance s_own;
    static inline std::string s_folder, s_database, s_failure;
};

TEST_F(ConversionProgram, ConvertKeepsEveryObjectRollbackRestoresCommitRemovesTheOld)
{
    const std::string oldBytes = ReadWhole(s_database);
    const telu::test::ProgramResult converted = RunKeyword("-convert");
    ASSERT_EQ(0, converted.exitCode) << converted.output;
    EXPECT_EQ(0, EventCount("Convert15to21:")) << ReadWhole(platform::EventLogPath(u"Telu")) << conversiontest::ConversionLogs();
    ASSERT_TRUE(std::filesystem::exists(s_folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/_tmp_conv_dst.fdb"));
    CWideString temp, regular;
    ASSERT_TRUE(RollbackValue(u"TempBackup", temp));
    ASSERT_TRUE(RollbackValue(u"RegularPath", regular));
    EXPECT_EQ(Win(s_folder + "/BRENVO_OLD_1_5.fdb"), temp);
    EXPECT_EQ(Win(s_database), regular);

    {
        // The one server both generations use still runs: the current
        // library logs in to the new catalogue.
        conversiontest::Catalogue catalogue;
        ASSERT_GE(catalogue.status, 0) << catalogue.text;
        const auto files = catalogue.Files();
        // The file in a file-entry folder whose base file is not in the
        // catalogue is malformed: skipped, not failed.
        EXPECT_EQ(static_cast<size_t>(kBulkFiles + 2), files.size());
        for (int n = 0; n < kBulkFiles; ++n)
        {
            const std::u16string key = u"\\Bulk\\track" + CWideString::FromUtf8(std::to_string(n)).ToU16String() + u".ogg";
            const auto found = files.find(key);
            ASSERT_NE(files.end(), found) << n;
            EXPECT_EQ(n * 1000, found->second.size) << n;
            EXPECT_EQ(130000000000000000ull + static_cast<uint64_t>(n), found->second.lastWrite) << n;
            EXPECT_EQ(u"Title " + CWideString::FromUtf8(std::to_string(n)).ToU16String(), found->second.title);
        }
        const std::u16string music = From1252("\\Music\\Caf\xC9\\");
        const auto first = files.find(music + From1252("Chanson \xE9t\xE9.mp3"));
        ASSERT_NE(files.end(), first);
        EXPECT_EQ(123456789012, first->second.size);
        EXPECT_EQ(132223334445556667ull, first->second.lastWrite);
        EXPECT_EQ(u"Titre \u20AC \u00C9", first->second.title);
        EXPECT_EQ(files.end(), files.find(u"\\Stick\\bare.mp3"));
        // The backup record: the original carries the time of its backup.
        EXPECT_NE(files.end(), files.find(music + From1252("Chanson \xE9t\xE9.mp3.bak")));
        EXPECT_EQ(132300000000000000ull, first->second.backupTime);

        // Extensions with their flags.
        std::map<std::u16string, std::pair<int32_t, int32_t>> extensions;
        qzdba::IQZDBExtensions* extensionList = nullptr;
        ASSERT_GE(catalogue.access->GetExtensions(&extensionList), 0);
        ASSERT_GE(extensionList->Execute(), 0);
        qzdba::IQZDBExtension* extension = nullptr;
        while (extensionList->Fetch(&extension) >= 0 && extension != nullptr)
        {
            CWideString name;
            int32_t flags = 0, media = 0;
            extension->GetName(&name);
            extension->GetExtensionFlags(&flags);
            extension->GetMediatypeFlags(&media);
            extensions[name.ToU16String()] = {flags, media};
            extension->Release();
            extension = nullptr;
        }
        extensionList->Release();
        EXPECT_EQ((std::pair<int32_t, int32_t>{1, 4}), extensions[u"mp3"]);
        EXPECT_EQ(1u, extensions.count(u"ogg"));

        // Categories: three levels, icons and regions, on file 1000 and 101.
        qzdba::IQZDBCategoryList* list = nullptr;
        ASSERT_GE(qzdba::QZDBCreateCategoryList(nullptr, &list), 0);
        ASSERT_GE(list->Execute(1), 0);
        std::map<std::u16string, qzdba::IQZDBCategory*> categories;
        qzdba::IQZDBCategory* category = nullptr;
        while (list->Fetch(&category) >= 0 && category != nullptr)
        {
            categories[category->GetName()] = category;
            category = nullptr;
        }
        ASSERT_EQ(3u, categories.size());
        qzdba::IQZDBCategory* top = categories[u"Urlaub \u00C4"];
        qzdba::IQZDBCategory* middle = categories[u"Strand"];
        qzdba::IQZDBCategory* leaf = categories[u"Sonne"];
        ASSERT_TRUE(top && middle && leaf);
        EXPECT_EQ(0, top->GetParentID());
        EXPECT_EQ(top->GetID(), middle->GetParentID());
        EXPECT_EQ(middle->GetID(), leaf->GetParentID());
        EXPECT_EQ(2, middle->GetFlags());
        EXPECT_EQ(1, leaf->GetFlags());
        for (const auto& [c, bytes] : {std::pair{top, std::string("\x00\xFF\x10\x42\x0D\x0A\x1A", 7)},
                                       std::pair{leaf, std::string("\x01\x02\x03\x04\x05", 5)}})
        {
            qzdba::IQZDBBuffer* icon = nullptr;
            ASSERT_GE(c->GetIcon(&icon), 0);
            ASSERT_NE(nullptr, icon);
            EXPECT_EQ(bytes, std::string(static_cast<const char*>(icon->GetData()), icon->GetSize()));
            icon->Release();
        }
        const int32_t file101 = first->second.id;
        const int32_t file1000 = files.at(u"\\Bulk\\track0.ogg").id;
        qzdba::TAssignROI roi;
        ASSERT_GE(middle->GetAssignROI(file101, &roi), 0);
        EXPECT_FLOAT_EQ(0.125f, roi.X1);
        EXPECT_FLOAT_EQ(0.75f, roi.Y2);
        EXPECT_FLOAT_EQ(30.0f, roi.Angle);
        EXPECT_EQ(3, roi.AssignFlags);
        ASSERT_GE(leaf->GetAssignROI(file1000, &roi), 0);
        EXPECT_FLOAT_EQ(90.0f, roi.Angle);
        EXPECT_EQ(1, roi.AssignFlags);
        // Assigned without a region: it arrives without one, never as a
        // region of zeros.
        EXPECT_EQ(static_cast<int32_t>(0x80000021), top->GetAssignROI(file1000, &roi));
        for (auto& [name, c] : categories)
            c->Release();
        list->Release();

        // The watched folder keeps its flag.
        qzdba::IQZDBDirIterator* watched = nullptr;
        ASSERT_GE(catalogue.access->GetDirsWithFlags(&watched, 0x10000, qzdba::qzdbfmAll), 0);
        ASSERT_GE(watched->Execute(), 0);
        qzdba::IQZDBDirectory* directory = nullptr;
        int count = 0;
        CWideString text;
        while (watched->Fetch(&directory) >= 0 && directory != nullptr)
        {
            ++count;
            directory->GetDirectory(text);
            directory->Release();
            directory = nullptr;
        }
        watched->Release();
        EXPECT_EQ(1, count);
        EXPECT_EQ(music, text.ToU16String());

        // Backups of the converted catalogue, written before the rollback
        // under the names the older generation's backups carry: this
        // library's own, which no later conversion lists.
        ASSERT_EQ(0, qzdba::QZDBAutoBackup(0, 0));
        ASSERT_EQ(0, qzdba::QZDBBackupTo(Win(s_folder + "/DBBackup/BRENVO_3.FBK").GetString()));
    }
    const std::vector<std::string> convertedPeriod = {s_folder + "/DBBackup/BRENVO_1.FBK",
                                                      s_folder + "/DBBackup/BRENVO_3.FBK"};
    std::map<std::string, std::string> convertedBytes;
    for (const std::string& backup : convertedPeriod)
    {
        ASSERT_TRUE(std::filesystem::exists(backup)) << backup;
        convertedBytes[backup] = ReadWhole(backup);
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();

    // Rollback: the old catalogue comes back under its name.
    ASSERT_EQ(0, RunKeyword("-RollbackConvert").exitCode);
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/UninstalledDB21.FDB"));
    EXPECT_FALSE(RollbackValue(u"TempBackup", temp));
    {
        // The file under the database's name is the old catalogue again:
        // the current library refuses it as the older generation.
        conversiontest::Catalogue old;
        EXPECT_EQ(static_cast<int32_t>(0x80000029), old.status) << old.text;
    }
    qzdba::CDBAccessMap::LogoutGlobalMap();

    // Again, then commit: the kept file, the record and the old
    // generation's backups go; the backups of the first converted period,
    // and one written after the swap, stay.
    std::filesystem::create_directories(s_folder + "/DBBackup");
    std::ofstream(s_folder + "/DBBackup/BRENVO_5.FBK") << "old generation";
    std::ofstream(s_folder + "/DBBackup/BRENVO_2007_01_01_0.FBK") << "old generation";
    std::filesystem::last_write_time(s_folder + "/DBBackup/BRENVO_5.FBK",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::filesystem::last_write_time(s_folder + "/DBBackup/BRENVO_2007_01_01_0.FBK",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const telu::test::ProgramResult again = RunKeyword("-convert");
    ASSERT_EQ(0, again.exitCode) << again.output;
    ASSERT_TRUE(std::filesystem::exists(s_folder + "/BRENVO_OLD_1_5.fdb"))
        << again.output << ReadWhole(platform::EventLogPath(u"Telu")) << conversiontest::ConversionLogs();
    std::filesystem::create_directories(s_folder + "/DBBackup");
    std::ofstream(s_folder + "/DBBackup/BRENVO_2.FBK") << "current generation";
    std::filesystem::last_write_time(s_folder + "/DBBackup/BRENVO_2.FBK",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    ASSERT_EQ(0, RunKeyword("-CommitConvert").exitCode);
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/BRENVO_OLD_1_5.fdb"));
    EXPECT_TRUE(std::filesystem::exists(s_database));
    EXPECT_FALSE(RollbackValue(u"TempBackup", temp));
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/DBBackup/BRENVO_5.FBK"));
    EXPECT_FALSE(std::filesystem::exists(s_folder + "/DBBackup/BRENVO_2007_01_01_0.FBK"));
    EXPECT_TRUE(std::filesystem::exists(s_folder + "/DBBackup/BRENVO_2.FBK"));
    for (const std::string& backup : convertedPeriod)
        EXPECT_TRUE(std::filesystem::exists(backup) && convertedBytes[backup] == ReadWhole(backup))
            << backup << " of the first converted period is gone or changed";
    EXPECT_NE(oldBytes, ReadWhole(s_database));
}

}  // namespace
