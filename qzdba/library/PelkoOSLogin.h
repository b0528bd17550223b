#pragma once
// Logins of the online upload service: one T_PelkoOSLogin row per account,
// found by the service's user id. The object holds only the login id and
// its access map and reads or writes the row at every call on the calling
// thread's connection.
#include <cstdint>

#include "fbl/Statement.h"
#include "fbl/Transaction.h"
#include "platform/Time.h"
#include "qzdba/Interfaces.h"

namespace qzdba {

class CDBAccessMap;

class IQZDBPelkoOSLogin : public IQZDBABase
{
public:
    // 1 when both are logins of this library with the same login id.
    virtual int32_t IsSameLogin(IQZDBPelkoOSLogin* other) = 0;
    virtual int32_t GetLastChangeTime(int64_t* value) = 0;
    virtual int32_t SetLastChangeTime(int64_t value) = 0;
    // When an upload entry last lost its file (UTC).
    virtual int32_t GetLastFileChange(platform::FILETIME* time) = 0;
    virtual int32_t GetLoginFlags(int32_t* flags) = 0;
    virtual int32_t SetLoginFlags(int32_t mask) = 0;
    virtual int32_t ClearLoginFlags(int32_t mask) = 0;
};

class CPelkoOSLogin : public CRefCounted<IQZDBPelkoOSLogin>
{
public:
    CPelkoOSLogin(CDBAccessMap* map, int32_t loginId);
    ~CPelkoOSLogin() override;
    CPelkoOSLogin(const CPelkoOSLogin&) = delete;
    CPelkoOSLogin& operator=(const CPelkoOSLogin&) = delete;

    int32_t IsSameLogin(IQZDBPelkoOSLogin* other) override;
    int32_t GetLastChangeTime(int64_t* value) override;
    int32_t SetLastChangeTime(int64_t value) override;
    int32_t GetLastFileChange(platform::FILETIME* time) override;
    int32_t GetLoginFlags(int32_t* flags) override;
    int32_t SetLoginFlags(int32_t mask) override;
    int32_t ClearLoginFlags(int32_t mask) override;

    int32_t GetLoginID() const { return m_loginId; }
    CDBAccessMap* GetMap() const { return m_map; }

    // Reads one column of the login row into the holders: 0 with the
    // statement on the row, 0x80000032 without a row, or the failure.
    int32_t GetLastPelkoOSChangeTimeUTC(const char16_t* column, FBL::Transaction& transaction,
                                        FBL::Statement& statement);
    // Runs the update text with the row's key appended.
    int32_t Write(const CWideString& sql);

    // The login behind an interface pointer; null (with a warning in the
    // log) for any other object.
    static CPelkoOSLogin* FromInterface(IQZDBPelkoOSLogin* login);

private:
    template <class T>
    int32_t ReadValue(const char16_t* column, T& value);

    CDBAccessMap* m_map;
    int32_t m_loginId;
};

// What the map's GetPelkoOSLogin runs.
int32_t GetPelkoOSLoginOnMap(CDBAccessMap& map, IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId);

// Over the process-wide map. The text form reads the user id as a C
// integer (decimal, 0x hexadecimal or 0 octal); no number gives 0x8000000b.
int32_t QZDBGetPelkoOSLogin(IQZDBPelkoOSLogin** out, const char16_t* userName, int64_t userId);
int32_t QZDBGetPelkoOSLoginFromText(IQZDBPelkoOSLogin** out, const char16_t* userName, const char* userId);

}  // namespace qzdba
