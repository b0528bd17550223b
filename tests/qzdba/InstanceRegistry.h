#pragma once
// The registry values that point the library at the test program's server
// instance. Free of the test framework, so that the benchmarks use them too.
#include "platform/Registry.h"
#include "qzdba/connection/DBAccessMap.h"
#include "tests/support/FirebirdFixture.h"

namespace qzdbatest {

inline platform::RegKey MachineKey(const char16_t* path)
{
    platform::RegKey key;
    platform::RegKey::Create(platform::RegRoot::LocalMachine, CWideString(path), platform::KEY_ALL_ACCESS, key);
    return key;
}

// The instance's install folder under the library's default instance name.
inline void RegisterInstance()
{
    MachineKey(qzdba::kDatabaseKey).SetString(qzdba::kDefaultInstanceName,
                                              CWideString::FromUtf8(telu::test::Firebird().folder));
}

}  // namespace qzdbatest
