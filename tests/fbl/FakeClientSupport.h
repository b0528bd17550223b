#pragma once
// Access to the fake client library from the tests: its recorded calls and
// scripted answers, and a loader bound to it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fbl/Database.h"
#include "fbl/GDSImpl.h"
#include "tests/fbl/Failures.h"
#include "tests/fbl/fakeclient/FakeClient.h"

namespace fbltest {

inline fakeclient::State& Fake()
{
    static fakeclient::State* state = [] {
        void* module = ::dlopen(FBL_FAKE_CLIENT, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (module == nullptr)
            throw std::runtime_error(::dlerror());
        auto get = reinterpret_cast<fakeclient::State* (*)()>(::dlsym(module, "fake_state"));
        return get();
    }();
    return *state;
}

// Bytes as the fake recorded them or as a test expects them.
using B = std::vector<uint8_t>;

inline B Bytes(const char* data, int length)
{
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    return B(p, p + length);
}

// A loader on the fake library, with the fake's record cleared.
class FakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Fake().Reset();
        gds = FBL::GDSFactory(CWideString::FromUtf8(FBL_FAKE_CLIENT));
    }

    fbl_internals::GDSImpl& Impl() { return *dynamic_cast<fbl_internals::GDSImpl*>(gds.intf()); }

    FBL::IDatabase* NewDatabase(const char16_t* server = u"", const char16_t* path = u"/data/x.fdb",
                                const char16_t* user = u"SYSDBA", const char16_t* password = u"pw",
                                const char16_t* role = u"", const char16_t* params = u"")
    {
        return gds->DatabaseFactory(CWideString(server), CWideString(path), CWideString(user),
                                    CWideString(password), CWideString(role), CWideString(params));
    }

    FBL::GDS gds;
};

}  // namespace fbltest
