#include "foundation/FixedBlockAlloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

TEST(FixedBlockAlloc, HandsOutABlockInOrderAndReusesFreedElements)
{
    CFixedBlockAlloc pool(144, 4);
    EXPECT_EQ(pool.GetElementSize(), 144u);
    std::vector<char*> elements;
    for (int i = 0; i < 4; ++i)
        elements.push_back(static_cast<char*>(pool.Alloc()));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(elements[i] - elements[i - 1], 144) << "the block's first element comes first";
    for (char* e : elements)
        std::memset(e, 0xAB, 144); // the whole element is usable

    char* fifth = static_cast<char*>(pool.Alloc()); // a second block
    EXPECT_EQ(std::set<char*>(elements.begin(), elements.end()).count(fifth), 0u);

    pool.Free(elements[2]);
    EXPECT_EQ(pool.Alloc(), elements[2]); // last freed, first reused
    pool.Free(nullptr);
    pool.FreeAll();
    // After FreeAll the pool starts over with fresh blocks.
    EXPECT_NE(pool.Alloc(), nullptr);
}

TEST(FixedBlockAlloc, ElementsCanHoldTheLink)
{
    CFixedBlockAlloc tiny(1, 8);
    EXPECT_GE(tiny.GetElementSize(), sizeof(void*));
    void* a = tiny.Alloc();
    void* b = tiny.Alloc();
    EXPECT_NE(a, b);
    tiny.Free(a);
    tiny.Free(b);
}
