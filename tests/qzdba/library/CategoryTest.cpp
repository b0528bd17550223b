// Categories against the real server: creation and its name rules,
// renaming, moving, deleting, icons, and files put into categories with
// their regions of interest.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fbl/Blob.h"
#include "platform/Drives.h"
#include "qzdba/connection/Volumes.h"
#include "qzdba/library/Category.h"
#include "tests/qzdba/ReadFixture.h"

namespace {

using namespace qzdba;
using qzdbatest::Held;
using qzdbatest::Num;
using qzdbatest::One;
using qzdbatest::Sql;
using qzdbatest::SuiteShared;
using qzdbatest::VerifiedDatabase;

// The tests write rows of fixed names: each run of a suite (a repeated one
// too) has a database of its own.
constexpr char kDatabaseName[] = "categories";
class CreateCategory : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};
class Category : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
};

VerifiedDatabase& Database() { return CreateCategory::Shared(); }

CDBAccess* Connection() { return Database().connection.get(); }
FBL::IDatabase* Db() { return Database().db(); }

// A new category with one reference (the status must be `expected`).
IQZDBCategory* Create(const std::u16string& name, IQZDBCategory* parent = nullptr, int32_t expected = 0,
                      IQZDBBuffer* icon = nullptr, int32_t flags = 0)
{
    IQZDBCategory* category = nullptr;
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), &category, name.c_str(), parent, icon, flags), expected)
        << CWideString(name).ToUtf8();
    return category;
}

std::string StoredName(int32_t id)
{
    return One(Db(), u"SELECT C_Category FROM T_Category WHERE C_CategoryID=" + Num(id));
}

int NewFile(const std::u16string& name, int flags = 0)
{
    return qzdbatest::NewFile(Db(), qzdbatest::DirId(Db(), u"\\pictures\\", 1, 77), name, flags);
}

std::string Assigned(int fileId)
{
    std::string ids;
    for (const std::string& row :
         Sql(Db(), {u"SELECT C_RefCategoryID FROM T_CatAssign WHERE C_RefFileID=" + Num(fileId) +
                    u" ORDER BY C_RefCategoryID"}))
        ids += row + " ";
    return ids;
}

// The bytes of a buffer.
std::vector<uint8_t> BytesOf(IQZDBBuffer* buffer)
{
    const auto* data = static_cast<const uint8_t*>(buffer->GetData());
    return std::vector<uint8_t>(data, data + buffer->GetSize());
}

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The stored category as a list would build it.
IQZDBCategory* Reread(int32_t id)
{
    Held<IQZDBCategoryList> list;
    EXPECT_EQ(CreateCategoryListOnConnection(Connection(), nullptr, list.out()), 0);
    EXPECT_EQ(list->Execute(1), 0);
    IQZDBCategory* category = nullptr;
    EXPECT_EQ(list->GetCategory(id, &category), 0);
    return category;
}

}  // namespace

TEST_F(CreateCategory, SecondCreationFindsTheFirstUnderTheSameParent)
{
    Held<IQZDBCategory> root(Create(u"Holidays"));
    ASSERT_NE(root.get(), nullptr);
    EXPECT_EQ(root->GetParentID(), 0);
    EXPECT_EQ(root->GetParent(), nullptr);
    Held<IQZDBCategory> again(Create(u"Holidays", nullptr, QZDB_S_ALREADY_EXISTS));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(again->GetID(), root->GetID());

    Held<IQZDBCategory> child(Create(u"Holidays", root.get(), 0, nullptr, 0x30));
    ASSERT_NE(child.get(), nullptr);
    EXPECT_NE(child->GetID(), root->GetID());
    EXPECT_EQ(child->GetParentID(), root->GetID());
    EXPECT_EQ(child->GetParent(), root.get()) << "the given parent is cached";
    EXPECT_EQ(child->GetFlags(), 0x30);
    EXPECT_EQ(child->GetFileState(), qzdbcfsHasFiles);
    Held<IQZDBCategory> childAgain(Create(u"Holidays", root.get(), QZDB_S_ALREADY_EXISTS));
    EXPECT_EQ(childAgain->GetID(), child->GetID());

    // Without out the status is the same.
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), nullptr, u"Holidays", nullptr, nullptr, 0),
              QZDB_S_ALREADY_EXISTS);
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), nullptr, u"", nullptr, nullptr, 0), QZDB_E_INVALIDARG);
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), nullptr, nullptr, nullptr, nullptr, 0), QZDB_E_INVALIDARG);
}

TEST_F(CreateCategory, LongNamesAreCutWithoutHalvingAnApostrophe)
{
    const struct
    {
        std::u16string name;
        std::u16string stored;
    } cases[] = {
        {std::u16string(185, u'a'), std::u16string(179, u'a')},
        // The column holds 180 characters: a name of exactly 180 is kept whole.
        {std::u16string(180, u'e'), std::u16string(180, u'e')},
        {std::u16string(181, u'f'), std::u16string(179, u'f')},
        {u"Al's" + std::u16string(176, u'g'), u"Al's" + std::u16string(174, u'g')},
        {u"b" + std::u16string(100, u'\''), u"b"},
        {u"Tom's" + std::u16string(174, u'c') + u"'x", u"Tom's" + std::u16string(173, u'c')},
        {u"it's", u"it's"},
    };
    for (const auto& c : cases)
    {
        Held<IQZDBCategory> category(Create(c.name));
        ASSERT_NE(category.get(), nullptr);
        EXPECT_EQ(StoredName(category->GetID()), CWideString(c.stored).ToUtf8());
        EXPECT_EQ(CWideString(category->GetName()).ToUtf8(), CWideString(c.stored).ToUtf8());
    }
}

TEST_F(Category, RenameCutsLongNamesAndRefusesASiblingsName)
{
    Held<IQZDBCategory> parent(Create(u"Family"));
    Held<IQZDBCategory> anna(Create(u"Anna", parent.get()));
    Held<IQZDBCategory> ben(Create(u"Ben", parent.get()));

    const std::u16string longName(200, u'n');
    EXPECT_EQ(anna->Rename(longName.c_str()), QZDB_S_NAME_SHORTENED);
    EXPECT_EQ(StoredName(anna->GetID()), std::string(179, 'n'));
    EXPECT_STREQ(CWideString(anna->GetName()).ToUtf8().c_str(), "Anna") << "the object keeps its snapshot";

    // A rename keeps at most 179 characters.
    EXPECT_EQ(anna->Rename(std::u16string(179, u'm').c_str()), 0);
    EXPECT_EQ(StoredName(anna->GetID()), std::string(179, 'm'));
    EXPECT_EQ(anna->Rename(std::u16string(180, u'k').c_str()), QZDB_S_NAME_SHORTENED);
    EXPECT_EQ(StoredName(anna->GetID()), std::string(179, 'k'));

    EXPECT_EQ(anna->Rename(u"Ben"), QZDB_E_NAME_EXISTS);
    EXPECT_EQ(anna->Rename(u"O'Neil"), 0);
    EXPECT_EQ(StoredName(anna->GetID()), "O'Neil");
    EXPECT_EQ(anna->Rename(u""), QZDB_E_INVALIDARG);
    EXPECT_EQ(anna->Rename(nullptr), QZDB_E_INVALIDARG);
}

TEST_F(Category, RelocateMovesTheRowButRefusesACycle)
{
    Held<IQZDBCategory> top(Create(u"Top"));
    Held<IQZDBCategory> middle(Create(u"Middle", top.get()));
    Held<IQZDBCategory> leaf(Create(u"Leaf", middle.get()));

    EXPECT_EQ(top->Relocate(leaf.get()), QZDB_E_INVALIDARG);
    EXPECT_EQ(top->Relocate(top.get()), QZDB_E_INVALIDARG);
    EXPECT_EQ(middle->Relocate(leaf.get()), QZDB_E_INVALIDARG);
    EXPECT_EQ(One(Db(), u"SELECT COALESCE(C_ParentID, 0) FROM T_Category WHERE C_CategoryID=" + Num(top->GetID())),
              "0");

    EXPECT_EQ(leaf->Relocate(nullptr), 0);
    EXPECT_EQ(One(Db(), u"SELECT C_ParentID FROM T_Category WHERE C_CategoryID=" + Num(leaf->GetID())), "<null>");
    EXPECT_EQ(leaf->GetParentID(), middle->GetID()) << "the object keeps its snapshot";
    EXPECT_EQ(top->Relocate(leaf.get()), 0);
    EXPECT_EQ(One(Db(), u"SELECT C_ParentID FROM T_Category WHERE C_CategoryID=" + Num(top->GetID())),
              std::to_string(leaf->GetID()));
}

TEST_F(Category, DeleteTakesSubcategoriesAndTheirAssignments)
{
    Held<IQZDBCategory> parent(Create(u"Old"));
    Held<IQZDBCategory> child(Create(u"Older", parent.get()));
    Held<IQZDBCategory> other(Create(u"Kept"));
    const int file = NewFile(u"delete.jpg");
    ASSERT_EQ(child->AssignFile(file, nullptr), 0);
    ASSERT_EQ(other->AssignFile(file, nullptr), 0);

    ASSERT_EQ(parent->Delete(), 0);
    EXPECT_EQ(One(Db(), u"SELECT COUNT(*) FROM T_Category WHERE C_CategoryID IN (" + Num(parent->GetID()) + u"," +
                            Num(child->GetID()) + u")"),
              "0");
    EXPECT_EQ(Assigned(file), std::to_string(other->GetID()) + " ");
}

TEST_F(Category, RegionOfAnAssignmentComesBackExactly)
{
    Held<IQZDBCategory> faces(Create(u"Faces"));
    const int file = NewFile(u"portrait.jpg", 0x3 | 0x100);
    TAssignROI region;
    region.Set(0.1f, 1234.5677f, -3.25e-7f, 1.0e20f, 359.99f, -17);
    ASSERT_EQ(faces->AssignFile(file, &region), 0);
    EXPECT_EQ(One(Db(), u"SELECT C_FileFlags FROM T_Files WHERE C_FileID=" + Num(file)), "256");

    TAssignROI read;
    ASSERT_EQ(faces->GetAssignROI(file, &read), 0);
    EXPECT_EQ(read.X1, region.X1);
    EXPECT_EQ(read.Y1, region.Y1);
    EXPECT_EQ(read.X2, region.X2);
    EXPECT_EQ(read.Y2, region.Y2);
    EXPECT_EQ(read.Angle, region.Angle);
    EXPECT_EQ(read.AssignFlags, -17);

    // The cached region goes with the assignment.
    ASSERT_EQ(faces->UnassignFile(file, 0), 0);
    EXPECT_EQ(faces->GetAssignROI(file, &read), QZDB_E_FAIL);
    ASSERT_EQ(faces->AssignFile(file, nullptr), 0);
    EXPECT_EQ(faces->GetAssignROI(file, &read), QZDB_E_INVALID_ROI);
    EXPECT_EQ(faces->GetAssignROI(file, &read), QZDB_E_INVALID_ROI) << "from the cache";
    EXPECT_EQ(faces->GetAssignROI(NewFile(u"never.jpg"), &read), QZDB_E_FAIL);
}

TEST_F(Category, RegionsThatSqlCannotCarryAreRefused)
{
    Held<IQZDBCategory> faces(Create(u"Odd regions"));
    const int file = NewFile(u"nan.jpg");
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    for (float value : bad)
    {
        TAssignROI region;
        region.Set(0, 0, value, 1, 0, 0);
        EXPECT_EQ(faces->AssignFile(file, &region), QZDB_E_INVALIDARG);
    }
    EXPECT_EQ(Assigned(file), "");
}

TEST_F(Category, RecursiveUnassignReachesDirectSubcategoriesOnly)
{
    Held<IQZDBCategory> top(Create(u"Trips"));
    Held<IQZDBCategory> child(Create(u"Rome", top.get()));
    Held<IQZDBCategory> grandchild(Create(u"Forum", child.get()));
    const int file = NewFile(u"trip.jpg");
    for (IQZDBCategory* category : {top.get(), child.get(), grandchild.get()})
        ASSERT_EQ(category->AssignFile(file, nullptr), 0);

    EXPECT_EQ(top->UnassignFile(file, 1), 0);
    EXPECT_EQ(Assigned(file), std::to_string(grandchild->GetID()) + " ");
    EXPECT_EQ(top->UnassignFile(file, 0), 0) << "removing a missing assignment is no error";
}

TEST_F(Category, IconsRoundTripByteForByte)
{
    const std::vector<uint8_t> bytes = Pattern(5000);
    Held<CBlobBuffer> icon(new CBlobBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
    icon->AddRef();
    Held<IQZDBCategory> withIcon(Create(u"Iconic", nullptr, 0, icon.get()));
    Held<IQZDBCategory> stored(Reread(withIcon->GetID()));
    Held<IQZDBBuffer> read;
    ASSERT_EQ(stored->GetIcon(read.out()), 0);
    EXPECT_EQ(BytesOf(read.get()), bytes);

    Held<IQZDBCategory> plain(Create(u"Plain"));
    EXPECT_EQ(plain->GetIcon(read.out()), QZDB_E_FAIL);
    EXPECT_EQ(plain->SetIcon(nullptr), QZDB_E_INVALIDARG);
    const std::vector<uint8_t> other = Pattern(65535);
    Held<CBlobBuffer> largest(new CBlobBuffer(other.data(), static_cast<uint32_t>(other.size())));
    largest->AddRef();
    ASSERT_EQ(plain->SetIcon(largest.get()), 0);
    ASSERT_EQ(plain->GetIcon(read.out()), 0);
    EXPECT_EQ(read.get(), largest.get());
    Held<IQZDBCategory> storedPlain(Reread(plain->GetID()));
    ASSERT_EQ(storedPlain->GetIcon(read.out()), 0);
    EXPECT_EQ(BytesOf(read.get()), other);

    const std::vector<uint8_t> tooLarge = Pattern(65536);
    Held<CBlobBuffer> huge(new CBlobBuffer(tooLarge.data(), static_cast<uint32_t>(tooLarge.size())));
    huge->AddRef();
    EXPECT_EQ(plain->SetIcon(huge.get()), QZDB_E_INVALIDARG);
    EXPECT_EQ(CreateCategoryOnConnection(Connection(), nullptr, u"Huge", nullptr, huge.get(), 0), QZDB_E_INVALIDARG);
}

TEST_F(Category, IconWrittenInManySegmentsIsReadWhole)
{
    Held<IQZDBCategory> category(Create(u"Segmented"));
    const std::vector<uint8_t> bytes = Pattern(1000);
    {
        FBL::Transaction tx(FBL::TransactionFactory(Db()));
        tx->Start();
        FBL::Blob blob(FBL::BlobFactory(Db(), tx.intf()));
        blob->Create();
        for (size_t at = 0; at < bytes.size(); at += 80)
            blob->Write(bytes.data() + at, static_cast<int>(std::min<size_t>(80, bytes.size() - at)));
        blob->Close();
        FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
        st->Prepare(CWideString(u"UPDATE T_Category SET C_CategoryIcon=? WHERE C_CategoryID=" +
                                Num(category->GetID())));
        st->Set(1, blob);
        st->Execute();
        st.Clear();
        tx->Commit();
    }
    Held<IQZDBCategory> stored(Reread(category->GetID()));
    Held<IQZDBBuffer> read;
    ASSERT_EQ(stored->GetIcon(read.out()), 0);
    EXPECT_EQ(BytesOf(read.get()), bytes);
}

TEST_F(Category, ParentIsLoadedOnceOnDemand)
{
    Held<IQZDBCategory> parent(Create(u"Loaded parent"));
    Held<IQZDBCategory> created(Create(u"Loaded child", parent.get()));
    // A category built from a row alone knows only its parent's id.
    FBL::Transaction tx(FBL::TransactionFactory(Db()));
    tx->Start();
    FBL::Statement st(FBL::StatementFactory(Db(), tx.intf()));
    st->Execute(CWideString(u"SELECT C_CategoryID,C_Category,C_ParentID,C_CategoryFlags,C_CategoryIcon FROM "
                            u"T_Category WHERE C_CategoryID=" + Num(created->GetID())));
    ASSERT_TRUE(st->Fetch());
    Held<CCategory> child(new CCategory(Connection(), st.intf()));
    child->AddRef();
    st.Clear();
    tx->Commit();

    IQZDBCategory* loaded = child->GetParent();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetID(), parent->GetID());
    EXPECT_STREQ(CWideString(loaded->GetName()).ToUtf8().c_str(), "Loaded parent");
    EXPECT_EQ(child->GetParent(), loaded);
}

namespace {

// A fixed drive K: over a temporary folder for the path forms.
class CategoryByPath : public SuiteShared<VerifiedDatabase, kDatabaseName>
{
protected:
    void SetUp() override
    {
        m_folder = telu::test::MakeTempFolder("categorypaths");
        auto map = std::make_shared<platform::DriveMap>(platform::DriveMap::Default());
        platform::VolumeConfig config;
        config.hostPath = m_folder;
        config.type = platform::DRIVE_FIXED;
        config.serial = 0x4b4b;
        config.label = CWideString(u"Vol");
        config.fileSystem = CWideString(u"NTFS");
        map->SetDrive(u'K', config);
        platform::SetDriveMapOverride(map);
        VolumeManager().InvalidateDrive(u"K:\\");
    }
    void TearDown() override
    {
        platform::SetDriveMapOverride(nullptr);
        VolumeManager().InvalidateDrive(u"K:\\");
    }
    // The file on disk below K:.
    void MakeFile(const std::string& relative)
    {
        std::filesystem::create_directories(std::filesystem::path(m_folder + "/" + relative).parent_path());
        std::ofstream(m_folder + "/" + relative) << "data";
    }
    std::string m_folder;
};

}  // namespace

TEST_F(CategoryByPath, PathFormsFindInsertAndRemoveTheFile)
{
    Held<IQZDBCategory> category(Create(u"By path"));
    MakeFile("albums/o'brien.jpg");
    const char16_t* path = u"K:\\albums\\o'brien.jpg";
    TAssignROI region;
    EXPECT_EQ(category->GetAssignROI(path, &region), QZDB_E_FAIL) << "no catalogue entry yet";
    EXPECT_EQ(category->UnassignFile(path, 0), 0);
    EXPECT_EQ(One(Db(), u"SELECT COUNT(*) FROM T_Filename WHERE C_Filename='o''brien.jpg'"), "0");

    region.Set(1, 2, 3, 4, 5, 6);
    ASSERT_EQ(category->AssignFile(path, &region), 0);
    const std::string fileId =
        One(Db(), u"SELECT C_RefFileID FROM T_CatAssign WHERE C_RefCategoryID=" + Num(category->GetID()));
    ASSERT_NE(fileId, "<none>");
    TAssignROI read;
    ASSERT_EQ(category->GetAssignROI(path, &read), 0);
    EXPECT_EQ(read.X2, 3.0f);
    EXPECT_EQ(read.AssignFlags, 6);

    EXPECT_EQ(category->UnassignFile(path, 0), 0);
    EXPECT_EQ(Assigned(std::stoi(fileId)), "");
    EXPECT_EQ(category->GetAssignROI(path, &read), QZDB_E_FAIL);
    EXPECT_EQ(category->AssignFile(static_cast<const char16_t*>(nullptr), nullptr), QZDB_E_INVALIDARG);
}
