// Each repeat of the tests (--gtest_repeat) starts without the default
// catalogue the last one filled: the access-map suites write rows of fixed
// names into it and read them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/StateRoot.h"
#include "qzdba/connection/DBAccessMap.h"

namespace {

class DefaultCatalogueReset : public ::testing::EmptyTestEventListener
{
    void OnTestIterationEnd(const ::testing::UnitTest&, int) override
    {
        // Logged out, nothing holds it: the server closes a database at its
        // last detach, and the next login makes it afresh.
        qzdba::CDBAccessMap::LogoutGlobalMap();
        std::error_code ignored;
        std::filesystem::remove(platform::StatePath("ProgramData/Brenvo/Common/Database/brenvo.fdb"), ignored);
    }
};

[[maybe_unused]] const bool g_defaultCatalogueReset =
    (::testing::UnitTest::GetInstance()->listeners().Append(new DefaultCatalogueReset), true);

}  // namespace
