#pragma once
// The session the export hands out: a reference-counted front for the
// legacy library's entry points, every operation on the calling thread's
// connection. It remembers the thread that logged in: released on another
// thread, it leaves that thread's connection alone.
#include <cstdint>

#include "legacy/DruskInterface.h"
#include "legacy/qzdba15/Interfaces.h"
#include "legacy/qzdba15/query/ColumnSet.h"

namespace drusk::qzdba15 {

// The columns of the session's file read: every column of the legacy set
// but 8, 46, 33, 60, 61, 62, 63 and 65 (63 columns).
CQZDBCol SessionReadColumns();

class CQZDB15Access : public CRefCounted<IQZDB15Access>
{
public:
    CQZDB15Access();
    int32_t Logout() override;
    int32_t GetDatabaseLocation(IQZDB15String** out) override;
    int32_t CreateRead(IQZDB15Read** out) override;
    int32_t GetCategoryList(IQZDB15CategoryList** out) override;
    int32_t GetExtensions(IQZDB15Extensions** out) override;
    int32_t GetDirIterator(IQZDB15DirIterator** out) override;
    int32_t GetBackupIterator(IQZDB15BackupIterator** out) override;
    int32_t LogoutAndRemoveService() override;

protected:
    ~CQZDB15Access() override;

private:
    uint64_t m_loginThread;
};

// The export's second half: after a login with this status, a session with
// one reference in *out (0 or more); a negative status leaves *out alone;
// null and 0x80000006 when no session can be made (the thread stays in).
int32_t HandOutSession(int32_t loginStatus, IQZDB15Access** out);

// Tests: the logout the session runs (null: the access map's).
void SetSessionLogout(int32_t (*logout)());

}  // namespace drusk::qzdba15

extern "C" __attribute__((visibility("default"))) int32_t QZDBA15Login(int32_t traceLevel, const char16_t* traceFile,
                                                                      int32_t append, IQZDB15Access** session);
