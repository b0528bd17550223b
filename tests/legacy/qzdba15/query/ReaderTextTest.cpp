// The legacy reader's SQL texts and values that need no database.
#include <gtest/gtest.h>

#include <sstream>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/library/DBDirectory.h"
#include "legacy/qzdba15/library/Filesys.h"
#include "legacy/qzdba15/query/Conditions.h"
#include "legacy/qzdba15/query/DataSet.h"
#include "legacy/qzdba15/query/Read.h"
#include "legacy/qzdba15/session/Adapters.h"
#include "legacy/qzdba15/session/QZDB15Access.h"
#include "platform/MessageQueue.h"

namespace {

using namespace drusk::qzdba15;

TEST(LegacyFileLookup, VolumeConditionByLocation)
{
    struct Case
    {
        int32_t location;
        uint32_t serial;
        const char* drive;
        const char* expected;
    };
    const Case cases[] = {
        {1, 1234, "", " C_Location=1 AND C_VolumeSerial=1234"},
        {3, 7, "E:", " C_Location=3 AND C_VolumeSerial=7"},
        {2, 0xF0000001u, "", " C_Location=2 AND C_VolumeSerial=-268435455"},
        {4, 0, "\\\\server\\share", " C_Location=4 AND C_Drive='\\\\server\\share\\'"},
        {4, 0, "\\\\server\\share\\", " C_Location=4 AND C_Drive='\\\\server\\share\\'"},
        {4, 0, "\\\\server\\share/", " C_Location=4 AND C_Drive='\\\\server\\share/'"},
    };
    for (const Case& c : cases)
    {
        std::ostringstream out;
        WriteVolumeCondition(out, c.location, c.serial, c.drive);
        EXPECT_EQ(c.expected, out.str());
    }
    for (int32_t bad : {0, 5, -1})
    {
        std::ostringstream out;
        try
        {
            WriteVolumeCondition(out, bad, 1, "C:");
            ADD_FAILURE() << "location " << bad << " was taken";
        }
        catch (const CFBLExtensionException& e)
        {
            EXPECT_STREQ("unexpected Locationtype!", e.ErrorMessage());
            EXPECT_STREQ("CDBFileInfo::GetFileID", e.Origin());
            EXPECT_EQ(static_cast<int32_t>(0x8000000b), e.GetStatus());
            EXPECT_EQ(-99999, e.SqlCode());
        }
        EXPECT_EQ(" C_Location=" + std::to_string(bad), out.str());
    }
}

TEST(LegacyConditions, TextAndSqlForms)
{
    CRef<CBaseCondition> condition(new CBaseCondition("C_FileID=1"));
    std::string text;
    EXPECT_EQ(0, condition->GetText(text));
    EXPECT_EQ("(C_FileID=1)", text);
    std::ostringstream bare;
    condition->WriteSQL(bare, nullptr);
    EXPECT_EQ("(C_FileID=1)", bare.str());

    // Quotes of a UNC path's directory and name are doubled.
    CRef<CLocalFileCnd> file(new CLocalFileCnd("\\\\srv\\share\\it's\\o'k.mp3"));
    file->GetText(text);
    EXPECT_EQ("(C_RefDirectoryID=(SELECT C_DirectoryID FROM T_Directory WHERE T_Directory.C_Directory='\\it''s\\' "
              "AND C_RefVolumeID=(SELECT C_VolumeID FROM T_Volume WHERE C_Location=4 AND "
              "C_Drive='\\\\srv\\share\\'))\t\t AND C_RefFilenameID=(SELECT C_FilenameID FROM T_Filename WHERE "
              "T_Filename.C_Filename='o''k.mp3'))",
              text);
    CQZDBCol ids;
    file->GetColumnIDs(ids);
    EXPECT_EQ(3u, ids.count());
    EXPECT_TRUE(ids.test(0) && ids.test(33) && ids.test(34));
}

TEST(LegacyConditions, WindowEventPostsTheKindOfTheEventName)
{
    std::vector<platform::Message> posted;
    const platform::WindowHandle window =
        platform::CreateMessageWindow([&](const platform::Message& m) { posted.push_back(m); });
    auto deliver = [] {
        platform::Message m;
        while (platform::PeekMessage(m, platform::PM_REMOVE))
            platform::DispatchMessage(m);
    };
    CWindowEvent event;
    event.HandleEvent(nullptr, "X_INS_Event", 1);
    event.SetTarget(window, 0, 5);
    event.HandleEvent(nullptr, "X_INS_Event", 1);
    deliver();
    EXPECT_TRUE(posted.empty()) << "no window, or message 0, posts nothing";
    event.SetTarget(window, 0x401, 5);
    const std::pair<const char*, uintptr_t> names[] = {
        {"DYN_SEL_0001_INS_Event", 1}, {"A_UPD_B_INS_C", 1}, {"T_UPD_EVENT_", 2}, {"T_DEL_", 4}, {"PLAIN", 0}};
    for (const auto& [name, kind] : names)
    {
        posted.clear();
        event.HandleEvent(nullptr, name, 3);
        deliver();
        ASSERT_EQ(1u, posted.size()) << name;
        EXPECT_EQ(kind, posted[0].wParam) << name;
        EXPECT_EQ(window, posted[0].window);
        EXPECT_EQ(0x401u, posted[0].message);
        EXPECT_EQ(5, posted[0].lParam);
    }
    platform::DestroyMessageWindow(window);
}

TEST(LegacyDataSet, UnpacksTheMediaCreationTime)
{
    const platform::SYSTEMTIME st = UnpackMediaCreationTime(200712312359590000LL);
    EXPECT_EQ(2007, st.wYear);
    EXPECT_EQ(12, st.wMonth);
    EXPECT_EQ(31, st.wDay);
    EXPECT_EQ(23, st.wHour);
    EXPECT_EQ(59, st.wMinute);
    EXPECT_EQ(59, st.wSecond);
    EXPECT_EQ(0, st.wMilliseconds);
    EXPECT_EQ(0, st.wDayOfWeek);
    const platform::SYSTEMTIME odd = UnpackMediaCreationTime(199901020304051236LL);
    EXPECT_EQ(123, odd.wMilliseconds);
    EXPECT_EQ(6, odd.wDayOfWeek);
}

TEST(LegacyDirIterator, EveryDirectoryConditionAndTheOtherModes)
{
    auto text = [](int32_t mask, TDirFlagsMatch match) {
        CDBDirIterator* it = nullptr;
        EXPECT_EQ(0, CDBDirIterator::Create(mask, match, &it));
        std::string s = it->Statement();
        it->Release();
        return s.substr(s.find(" WHERE "));
    };
    EXPECT_EQ(" WHERE bin_and(C_DirectoryFlags,'0')=0", text(0, qzdbfmNone));
    EXPECT_EQ(" WHERE bin_and(C_DirectoryFlags,'65536')!=0", text(65536, qzdbfmAny));
    EXPECT_EQ(" WHERE bin_and(C_DirectoryFlags,'3')='3'", text(3, qzdbfmAll));
}

TEST(LegacyAdapters, WideTextFollowsTheAnsiCodePage)
{
    const int saved = QzOSAL::GetAnsiCodePage();
    QzOSAL::SetAnsiCodePage(1252);
    IQZDB15String* s = nullptr;
    ASSERT_EQ(0, MakeString(0, "Caf\xC9 \x80", &s));
    EXPECT_EQ(std::u16string(u"Caf\u00C9 \u20AC"), s->GetWide());
    EXPECT_STREQ("Caf\xC9 \x80", s->GetAnsi());
    EXPECT_EQ(0, s->Release());
    ASSERT_EQ(0, MakeString(0, "", &s));
    EXPECT_EQ(std::u16string(), s->GetWide());
    s->Release();
    QzOSAL::SetAnsiCodePage(saved);
}

TEST(LegacyAdapters, StringsOnSoftStatusesOnlyInFormB)
{
    IQZDB15String* s = reinterpret_cast<IQZDB15String*>(0x1);
    EXPECT_EQ(static_cast<int32_t>(0x80000000), MakeString(static_cast<int32_t>(0x80000000), "x", &s));
    EXPECT_EQ(reinterpret_cast<IQZDB15String*>(0x1), s) << "a failure leaves the out parameter alone";
    EXPECT_EQ(static_cast<int32_t>(0x80000014), MakeString(static_cast<int32_t>(0x80000014), "D:\\", &s));
    ASSERT_NE(reinterpret_cast<IQZDB15String*>(0x1), s);
    EXPECT_STREQ("D:\\", s->GetAnsi());
    s->Release();
}

TEST(LegacySessionColumns, AreSixtyThree)
{
    const CQZDBCol columns = SessionReadColumns();
    EXPECT_EQ(63u, columns.count());
    for (int id : {8, 46, 33, 60, 61, 62, 63, 65})
        EXPECT_FALSE(columns.test(static_cast<size_t>(id))) << id;
}

}  // namespace

namespace {

using namespace drusk::qzdba15;

std::string Statement(std::initializer_list<int> ids, int distinct = 0, int statType = 0)
{
    CRead* read = nullptr;
    EXPECT_EQ(0, CRead::Create(nullptr, &read));
    CQZDBCol columns;
    for (int id : ids)
        columns.set(static_cast<size_t>(id));
    EXPECT_EQ(0, read->AddColumnOfInterest(columns, distinct));
    std::ostringstream out;
    read->GetStatement(out, statType);
    read->Release();
    return out.str();
}

TEST(LegacyReadBuilder, JoinsEachClauseOnceDirectoryBeforeVolume)
{
    EXPECT_EQ("SELECT C_Filename,C_Directory,C_Drive FROM  T_Files  LEFT JOIN T_Filename ON "
              "T_Filename.C_FilenameID=C_RefFilenameID  LEFT JOIN T_Directory ON "
              "T_Directory.C_DirectoryID=C_RefDirectoryID  LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID ;",
              Statement({col::Filename, col::Drive, col::Directory}));
    // Only a volume column: the directory's join still comes in, as the
    // volume's ON clause names a column of T_Directory.
    const std::string serial = Statement({col::VolumeSerial});
    EXPECT_EQ("SELECT C_Directory,C_VolumeSerial FROM  T_Files  LEFT JOIN T_Directory ON "
              "T_Directory.C_DirectoryID=C_RefDirectoryID  LEFT JOIN T_Volume ON T_Volume.C_VolumeID=C_RefVolumeID ;",
              serial);
    EXPECT_EQ("SELECT  DISTINCT SUM(C_FileID),SUM(C_Filesize) FROM  T_Files ;",
              Statement({col::FileID, col::Filesize}, 1, 1));
}

TEST(LegacyReadBuilder, RefusesIdsWithoutAColumn)
{
    for (int id : {8, 46})
    {
        CRead* read = nullptr;
        ASSERT_EQ(0, CRead::Create(nullptr, &read));
        EXPECT_EQ(static_cast<int32_t>(0x80000000), read->AddColumnOfInterest(Col(id), 0)) << id;
        std::ostringstream out;
        read->GetStatement(out, 0);
        EXPECT_EQ("SELECT  FROM  T_Files ;", out.str()) << "nothing was added";
        read->Release();
    }
}

TEST(LegacyReadBuilder, FetchBeforeExecuteAndWatchWithoutConditionFail)
{
    CRead* read = nullptr;
    ASSERT_EQ(0, CRead::Create(nullptr, &read));
    CDataSet* row = nullptr;
    EXPECT_EQ(static_cast<int32_t>(0x80000000), read->Fetch(&row));
    EXPECT_EQ(nullptr, row);
    EXPECT_EQ(static_cast<int32_t>(0x80000000), read->WatchEvent(7, 1, 0x400));
    read->Release();
}

}  // namespace

namespace {

using namespace drusk::qzdba15;

TEST(LegacyReadTrigger, BodiesPostTheirEventForMatchingRows)
{
    CRef<CBaseCondition> condition(new CBaseCondition("C_FileID=101"));
    CColCollection columns(Col(col::Title));
    columns.Include(Col(col::Artist));
    EXPECT_EQ("AFTER INSERT POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n\t\t\tFOR SELECT C_FileID "
              "FROM T_Files WHERE C_FileID=NEW.C_FileID AND ((C_FileID=101)) INTO :TEMP\n\t\t\tDO POST_EVENT "
              "'B_INS_Event';\n END;",
              CReadEventTrigger::Body(1, "B_INS_Event", *condition.get(), columns));
    EXPECT_EQ("BEFORE DELETE POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n\t\t\tFOR SELECT C_FileID "
              "FROM T_Files WHERE C_FileID=OLD.C_FileID AND ((C_FileID=101)) INTO :TEMP\n\t\t\tDO POST_EVENT "
              "'B_DEL_Event';\n END;",
              CReadEventTrigger::Body(4, "B_DEL_Event", *condition.get(), columns));
    // C_Artist lives in T_Artist: its key is compared instead.
    EXPECT_EQ("BEFORE UPDATE POSITION 8000 AS\n\t\tDECLARE VARIABLE TEMP INTEGER;\n\t\tBEGIN\n"
              "if( NEW.C_Title!=OLD.C_Title) THEN POST_EVENT 'B_UPD_Event';\n"
              "if( NEW.C_RefArtistID!=OLD.C_RefArtistID) THEN POST_EVENT 'B_UPD_Event';\n END;",
              CReadEventTrigger::Body(2, "B_UPD_Event", *condition.get(), columns));
}

}  // namespace

#include "legacy/qzdba15/text/AnsiCodePage.h"
#include "platform/Registry.h"

namespace {

TEST(LegacyAnsiCodePage, ComesFromTheSystemsValueElse1252)
{
    const char16_t* path = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, path, platform::KEY_ALL_ACCESS, key));
    key.DeleteValue(u"ACP");
    EXPECT_EQ(1252, drusk::ReadSystemAnsiCodePage()) << "no value";
    key.SetString(u"ACP", u"1250");
    EXPECT_EQ(1250, drusk::ReadSystemAnsiCodePage());
    key.SetDword(u"ACP", 932);
    EXPECT_EQ(932, drusk::ReadSystemAnsiCodePage());
    key.SetString(u"ACP", u"99999");
    EXPECT_EQ(1252, drusk::ReadSystemAnsiCodePage()) << "a code page nobody converts";
    key.DeleteValue(u"ACP");
}

}  // namespace
