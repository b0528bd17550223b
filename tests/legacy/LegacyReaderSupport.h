#pragma once
// The legacy reader's tests on the test instance: the loader pointed at the
// instance, empty WIN1252 databases, and counts read from the system tables.
#include <gtest/gtest.h>

#include <string>

#include "foundation/CodePage.h"
#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/schema/DBDesign.h"
#include "tests/legacy/LegacySupport.h"
#include "tests/support/FirebirdFixture.h"

namespace legacytest {

namespace qz = drusk::qzdba15;

inline const char16_t* ConfigKeyPath = u"Software\\Brenvo\\Common\\Database\\Config";

inline std::string InstanceServer()
{
    return "localhost/" + std::to_string(telu::test::Firebird().port);
}

// Points "DefaultInstance" at a folder, keeping the other values.
inline void SetInstallFolder(const std::string& folder)
{
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, KeyPath, platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetString(u"DefaultInstance", CWideString::FromUtf8(folder)));
}

// The loader on the instance's client library, the ANSI code page 1252.
inline void UseInstance()
{
    const auto& fb = telu::test::Firebird();
    QzOSAL::SetAnsiCodePage(QzOSAL::CodePage1252);
    if (GDS::LoadedPath() != fb.folder + "/bin/libfbclient.so.2")
    {
        SetDefaultInstance((fb.folder + "/").c_str());
        LoadOnly({});
    }
    else
        SetInstallFolder(fb.folder + "/");
}

inline void SetConfigString(const char16_t* name, const CWideString& value)
{
    platform::RegKey key;
    ASSERT_EQ(0u, platform::RegKey::Create(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_ALL_ACCESS, key));
    ASSERT_EQ(0u, key.SetString(name, value));
}

inline void DeleteConfigValue(const char16_t* name)
{
    platform::RegKey key;
    if (platform::RegKey::Open(platform::RegRoot::LocalMachine, ConfigKeyPath, platform::KEY_ALL_ACCESS, key) == 0)
        key.DeleteValue(name);
}

// An empty WIN1252 dialect-3 database made by the administrator.
inline std::string CreateEmptyDatabase(const std::string& prefix, const std::string& user = "SYSDBA",
                                       const std::string& password = "lanternox")
{
    const std::string path = telu::test::MakeTempFolder(prefix) + "/old.fdb";
    FBL::Database db = FBL::DatabaseFactory(InstanceServer(), path, user, password, "", "",
                                            "PAGE_SIZE 4096 DEFAULT CHARACTER SET WIN1252");
    db->Create(3);
    return path;
}

inline FBL::Database AttachAdmin(const std::string& path, const std::string& password = "lanternox")
{
    FBL::Database db = FBL::DatabaseFactory(InstanceServer(), path, "SYSDBA", password, "", "WIN1252", "");
    db->Connect();
    return db;
}

// The first column of the first row as an integer (-1 without a row).
inline int64_t Scalar(FBL::IDatabase* db, const std::string& sql)
{
    FBL::Transaction t = FBL::TransactionFactory(db, 1, 0, 1, 0);
    t->Start();
    FBL::Statement s = FBL::StatementFactory(db, t.intf());
    s->Execute(sql);
    int64_t value = -1;
    if (s->Fetch())
        s->Get(1, value);
    t->Commit();
    return value;
}

inline void RunSql(FBL::IDatabase* db, const std::string& sql)
{
    Raised r = RaisedBy([&] {
        FBL::Transaction t = FBL::TransactionFactory(db, 0, 3, 1, 0);
        t->Start();
        FBL::Statement s = FBL::StatementFactory(db, t.intf());
        s->ExecuteImmediate(sql);
        t->Commit();
    });
    EXPECT_FALSE(r.any) << sql << "\n" << r.text;
}

}  // namespace legacytest
