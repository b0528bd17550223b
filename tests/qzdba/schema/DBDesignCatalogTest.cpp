// The catalogue as data: stored versions, name lookup, which constraints and
// indexes stand on a column, and the DDL a column writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fbl/Exception.h"
#include "qzdba/schema/DBDesign.h"

namespace {

std::string Utf8(const CWideString& s) { return s.ToUtf8(); }

}  // namespace

TEST(ObjectVersion, ReadsStoredTexts)
{
    struct Case
    {
        std::string bytes;
        int expected;
    };
    const Case cases[] = {
        {"VERSION(2)", 2},
        {"VERSION(12)", 12},
        {std::string("VERSION(3)") + std::string(70, ' '), 3},
        {std::string("VERSION(4)") + std::string(70, '\0'), 4},
        {"VERSION(", 0},                  // short
        {"VERSION(x)", 0},                // no number
        {"VERSION()  ", 0},               // empty number
        {"version(5)", 0},                // prefix is case-sensitive
        {"garbage text here", 0},         //
        {"", 0},                          //
        {"VERSION(7", 0},                 // short
        {std::string(100, 'V'), 0},       // longer than a version ever is
    };
    for (const Case& c : cases)
        EXPECT_EQ(qzdba::ParseObjectVersion(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected)
            << "'" << c.bytes << "'";
    EXPECT_EQ(qzdba::ParseObjectVersion(nullptr, 0), 0);
}

TEST(ObjectVersion, WrittenTextReadsBack)
{
    for (int version : {0, 1, 2, 12, 123456})
    {
        const std::string text = qzdba::FormatObjectVersion(version);
        EXPECT_EQ(text.size(), 80u);
        EXPECT_EQ(qzdba::ParseObjectVersion(text.data(), static_cast<int>(text.size())), version);
    }
}

TEST(NamedObjects, FindsMembersWithoutCaseAndKeepsTheFirstOfTwoNames)
{
    qzdba::CDBDesign design;
    qzdba::CColumnsAndTables& tables = design.m_columnsAndTables;
    ASSERT_NE(tables.Find(u"T_FILES"), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(CWideString(tables.Find(u"T_FILES")->GetName()).ToUtf8().c_str()),
                 "T_Files");
    EXPECT_EQ(tables.Find(u"t_files"), tables.Find(u"T_Files"));
    EXPECT_EQ(tables.Find(u"T_FILESX"), nullptr);
    EXPECT_EQ(design.m_functions.Find(u"BIN_AND"), design.m_functions.Find(u"bin_and"));

    // Registration order is creation order.
    const auto& members = tables.Members();
    ASSERT_EQ(members.size(), 30u);
    EXPECT_EQ(Utf8(members.front()->GetName()), "T_Files");
    EXPECT_EQ(Utf8(members[16]->GetName()), "VT_CatAssignCount");
    EXPECT_EQ(Utf8(members.back()->GetName()), "T_PelkoOS");
    EXPECT_EQ(design.m_generators.Members().size(), 19u);
    EXPECT_EQ(design.m_exceptions.Members().size(), 11u);
    EXPECT_EQ(design.m_functions.Members().size(), 6u);
    EXPECT_EQ(design.m_constraints.Members().size(), 76u);
    EXPECT_EQ(design.m_indexes.Members().size(), 12u);
}

TEST(NamedObjects, DropWithoutItsOwnFormFails)
{
    qzdba::CDBDesign design;
    try
    {
        design.m_generators.Members().front()->Drop(nullptr);
        ADD_FAILURE() << "no exception";
    }
    catch (const FBL::Exception& e)
    {
        EXPECT_EQ(Utf8(e.Origin()), "NamedObject::Drop");
        EXPECT_EQ(Utf8(e.ErrorMessage()), "not overridden");
        EXPECT_EQ(static_cast<uint32_t>(e.EngineCode()), 0x80000000u);
        EXPECT_EQ(e.SqlCode(), -99999);
    }
}

TEST(Constraints, ReferencesColumn)
{
    qzdba::CDBDesign design;
    struct Case
    {
        const char16_t* object;
        const char16_t* table;
        const char16_t* column;
        bool expected;
    };
    const Case constraintCases[] = {
        {u"UK_TDirectory", u"T_DIRECTORY", u"C_Directory", true},
        {u"UK_TDirectory", u"T_Directory", u"C_DIRECTORY", false},  // columns compare with case
        {u"UK_TDirectory", u"T_Directory", u"C_RefVolumeID", true},
        {u"UK_TDirectory", u"T_Files", u"C_Directory", false},
        {u"UK_TDirectory", u"T_Directory", u"C_Dir", false},
        {u"FK_CATPARENTID", u"T_Category", u"C_ParentID", true},
        {u"FK_CATPARENTID", u"T_Category", u"C_CategoryID", true},  // references its own table
        {u"FK_CAT_CATID", u"T_CatAssign", u"C_CategoryID", false},  // references another table
        {u"FK_CAT_CATID", u"T_CatAssign", u"C_RefCategoryID", true},
        {u"PK_TFavouriteSongs", u"T_FavouriteSongs", u"C_FAVOURITEID", true},
        {u"CC_AmountOfUse", u"T_UsageHistory", u"C_AmountOfUse", true},
    };
    for (const Case& c : constraintCases)
    {
        auto* constraint = static_cast<qzdba::CConstraint*>(design.m_constraints.Find(c.object));
        ASSERT_NE(constraint, nullptr) << Utf8(c.object);
        EXPECT_EQ(constraint->ReferencesColumn(c.table, c.column), c.expected)
            << Utf8(c.object) << " " << Utf8(c.table) << "." << Utf8(c.column);
    }
    const Case indexCases[] = {
        {u"I_Drive", u"T_Volume", u"C_Drive", true},
        {u"I_Drive", u"T_Volume", u"C_VolumeSerial", false},
        {u"I_UnqPelkoOSUploadID", u"T_PelkoOS", u"C_UploadID", true},
        {u"I_UnqPelkoOSUploadID", u"T_PelkoOS", u"C_RefLoginID", true},
        {u"I_UnqPelkoOSUploadID", u"T_PelkoOS", u"C_RefPelkoOSFileID", false},
    };
    for (const Case& c : indexCases)
    {
        auto* index = static_cast<qzdba::CIndex*>(design.m_indexes.Find(c.object));
        ASSERT_NE(index, nullptr) << Utf8(c.object);
        EXPECT_EQ(index->ReferencesColumn(c.table, c.column), c.expected)
            << Utf8(c.object) << " " << Utf8(c.table) << "." << Utf8(c.column);
    }

    // What a collation change of C_Filename drops.
    std::vector<qzdba::CConstraint*> found;
    design.m_constraints.FindByColumn(u"T_Filename", u"C_Filename", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Utf8(found[0]->GetName()), "UK_TFilename");
}

TEST(Columns, WriteTheirDefinition)
{
    qzdba::CDBDesign design;
    struct Case
    {
        const char16_t* table;
        const char16_t* column;
        bool withAdd;
        const char* expected;
    };
    const Case cases[] = {
        {u"T_Files", u"C_FileID", false, "C_FileID INT NOT NULL"},
        {u"T_Files", u"C_LastUseTm", true, "ADD C_LastUseTm TIMESTAMP"},
        {u"T_Files", u"C_DBInsertTm", false, "C_DBInsertTm TIMESTAMP DEFAULT 'now' NOT NULL"},
        {u"T_Files", u"C_Year", false, "C_Year INT COMPUTED BY (C_MediaCreationTm/100000000000000)"},
        {u"T_Files", u"C_Title", false, "C_Title VARCHAR(250) CHARACTER SET UTF8"},
        {u"T_Filename", u"C_Filename", true,
         "ADD C_Filename VARCHAR(256) CHARACTER SET UTF8 NOT NULL COLLATE UTF8_FILESYS_QZ"},
        {u"T_UsageHistory", u"C_AmountOfUse", false, "C_AmountOfUse SMALLINT DEFAULT 100 NOT NULL"},
        {u"T_Category", u"C_CategoryIcon", false, "C_CategoryIcon BLOB SEGMENT SIZE 80"},
    };
    for (const Case& c : cases)
    {
        qzdba::CTable* table = design.m_columnsAndTables.FindTable(c.table);
        ASSERT_NE(table, nullptr);
        qzdba::CColumn* column = table->FindColumn(c.column);
        ASSERT_NE(column, nullptr);
        CWideString text;
        column->GetDefinition(text, c.withAdd, CWideString(u"UTF8"));
        EXPECT_EQ(Utf8(text), c.expected);
    }
}
