// Extensions and categories handed out by a logged-in access map through
// its factory slots.
#include <gtest/gtest.h>

#include "qzdba/library/Category.h"
#include "qzdba/library/Extension.h"
#include "tests/qzdba/AccessMapSupport.h"
#include "tests/qzdba/ReadFixture.h"

namespace {

using qzdbatest::FreshServerTest;
using qzdbatest::Held;
using qzdbatest::MapHolder;

class CategoryThroughAccessMap : public FreshServerTest
{
};

}  // namespace

TEST_F(CategoryThroughAccessMap, SlotsWorkOnTheThreadsConnection)
{
    MapHolder map;
    ASSERT_EQ(map->Login(0, nullptr, false), 0);

    Held<qzdba::IQZDBExtension> extension;
    ASSERT_EQ(map->GetExtension(extension.out(), u"mk'v"), 0);
    extension->SetExtensionFlags(qzdba::qzdbefWatched);
    ASSERT_EQ(extension->Commit(), 0);
    Held<qzdba::IQZDBExtensions> list;
    ASSERT_EQ(map->GetExtensions(list.out()), 0);
    ASSERT_EQ(list->Execute(), 0);
    bool found = false;
    for (;;)
    {
        Held<qzdba::IQZDBExtension> row;
        if (list->Fetch(row.out()) != 0)
            break;
        CWideString name;
        row->GetName(&name);
        found = found || name.ToUtf8() == "mk'v";
    }
    EXPECT_TRUE(found);

    Held<qzdba::IQZDBCategory> first;
    ASSERT_EQ(map->CreateCategory(first.out(), u"Mapped", nullptr, nullptr, 0), 0);
    Held<qzdba::IQZDBCategory> second;
    ASSERT_EQ(map->CreateCategory(second.out(), u"Mapped", nullptr, nullptr, 0), qzdba::QZDB_S_ALREADY_EXISTS);
    EXPECT_EQ(first->GetID(), second->GetID());
    EXPECT_EQ(map->CreateCategory(nullptr, u"", nullptr, nullptr, 0), qzdba::QZDB_E_INVALIDARG);
    EXPECT_EQ(map->Logout(), 0);
}
