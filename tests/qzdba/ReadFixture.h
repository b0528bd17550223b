#pragma once
// A small library of files for the read, data-set and change-notification
// tests: one verified database per test file, a connection with the schema
// design on it, and holders that release what the library hands out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qzdba/query/Conditions.h"
#include "qzdba/query/DataSet.h"
#include "qzdba/query/Read.h"
#include "tests/qzdba/SchemaCodeFixture.h"

namespace qzdbatest {

// Releases a library object at the end of the scope.
template <class T>
struct Held
{
    T* p = nullptr;
    Held() = default;
    explicit Held(T* object) : p(object) {}
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void Reset()
    {
        if (p != nullptr)
            p->Release();
        p = nullptr;
    }
    T** out()
    {
        Reset();
        return &p;
    }
    T* operator->() const { return p; }
    T* get() const { return p; }
};

// Files of one folder, with the values the tests expect back.
struct ReadLibrary
{
    explicit ReadLibrary(const std::string& name) : database(name)
    {
        FBL::IDatabase* db = database.db();
        dir = DirId(db, u"\\music\\read\\", 1, 4242);
        otherDir = DirId(db, u"\\music\\other\\", 1, 4242);
        const std::u16string artist = u", C_RefArtistID";
        one = NewFile(db, dir, u"one.mp3", 0x1, u", C_Title, C_TrackNr, C_Filesize" + artist,
                      u", 'Alpha', 3, 1000, (SELECT result FROM SP_GET_ARTISTID('Zed'))");
        two = NewFile(db, dir, u"two.mp3", 0x1, u", C_Title" + artist,
                      u", 'Beta', (SELECT result FROM SP_GET_ARTISTID('Zed'))");
        three = NewFile(db, dir, u"three.mp3", 0x1, u", C_Title" + artist,
                        u", 'Gamma', (SELECT result FROM SP_GET_ARTISTID('Amy'))");
        // No title; its own cover.
        clock = NewFile(db, dir, u"o'clock.mp3", 0x2000000 | 0x1, artist,
                        u", (SELECT result FROM SP_GET_ARTISTID('Amy'))");
        elsewhere = NewFile(db, otherDir, u"elsewhere.mp3", 0x1, u", C_Title", u", 'Omega'");
        Sql(db, {u"UPDATE T_Files SET C_LastWriteTime=C_FileID*1000+7"});
    }

    qzdba::CDBAccess* connection() const { return database.connection.get(); }
    FBL::IDatabase* db() const { return database.db(); }

    // The files of the read folder only.
    qzdba::CBaseCondition* InFolder() const
    {
        return new qzdba::CBaseCondition(CWideString(u"C_RefDirectoryID=") + qzdba::Decimal(dir),
                                         qzdba::TColumnSet(qzdba::qzdbcolRefDirectoryID));
    }

    VerifiedDatabase database;
    int dir = 0;
    int otherDir = 0;
    int one = 0;
    int two = 0;
    int three = 0;
    int clock = 0;
    int elsewhere = 0;
};

// A read on the library's connection; the condition (if any) is the read's.
inline qzdba::CRead* NewRead(const ReadLibrary& library, qzdba::CBaseCondition* condition)
{
    if (condition != nullptr)
        condition->AddRef();
    auto* read = new qzdba::CRead(library.connection(), condition);
    read->AddRef();
    if (condition != nullptr)
        condition->Release();
    return read;
}

// Fetches every row; each row's file id, and the status that ended it.
inline std::vector<int32_t> FetchIds(qzdba::IQZDBRead* read, int32_t* end = nullptr)
{
    std::vector<int32_t> ids;
    for (;;)
    {
        Held<qzdba::IQZDBDataSet> row;
        const int32_t status = read->Fetch(row.out());
        if (status != 0)
        {
            if (end != nullptr)
                *end = status;
            return ids;
        }
        int32_t id = -1;
        row->GetFileID(&id);
        ids.push_back(id);
    }
}

// The base of a suite whose tests share one library of files.
template <const char* Name>
class ReadLibrarySuite : public SuiteShared<ReadLibrary, Name>
{
public:
    static ReadLibrary& Library() { return SuiteShared<ReadLibrary, Name>::Shared(); }
};

}  // namespace qzdbatest
