#include "legacy/qzdba15/session/QZDB15Access.h"

#include <unistd.h>

#include <mutex>
#include <new>

#include "legacy/qzdba15/connection/DBAccess.h"
#include "legacy/qzdba15/connection/DBAccessMap.h"
#include "legacy/qzdba15/session/Adapters.h"
#include "legacy/qzdba15/text/AnsiCodePage.h"

namespace drusk::qzdba15 {
namespace {

int32_t (*g_logout)() = nullptr;

uint64_t CallingThread() { return static_cast<uint64_t>(gettid()); }

// The legacy factory's object wrapped in an adapter that takes its own
// reference; the factory's reference is given back.
template <class Legacy, class Out>
int32_t Wrapped(int32_t created, Legacy* object, int32_t (*wrap)(Legacy*, Out**), Out** out)
{
    // The caller creates first and passes the object afterwards: an
    // argument list would not order the two.
    if (created < 0)
        return created;
    if (object == nullptr)
        return QZDB_E_FAIL;
    const int32_t made = wrap(object, out);
    object->Release();
    return made < 0 ? made : created;
}

}  // namespace

CQZDBCol SessionReadColumns()
{
    CQZDBCol columns;
    for (int id = 0; id <= 70; ++id)
        columns.set(static_cast<size_t>(id));
    for (int id : {8, 46, 33, 60, 61, 62, 63, 65})
        columns.reset(static_cast<size_t>(id));
    return columns;
}

void SetSessionLogout(int32_t (*logout)()) { g_logout = logout; }

CQZDB15Access::CQZDB15Access() : m_loginThread(CallingThread()) {}

CQZDB15Access::~CQZDB15Access()
{
    if (CallingThread() == m_loginThread)
        CDBAccessMap::Instance().Logout();
    else
        CDBAccess::Log(1, "CQZDB15Access released on another thread than the login's: its connection stays");
    QZDBCloseTrace();
}

int32_t CQZDB15Access::Logout() { return g_logout != nullptr ? g_logout() : CDBAccessMap::Instance().Logout(); }

int32_t CQZDB15Access::GetDatabaseLocation(IQZDB15String** out)
{
    std::string folder;
    const int32_t status = CDBAccessMap::Instance().QZDBGetDatabaseLocation(folder);
    return MakeString(status, folder, out);
}

int32_t CQZDB15Access::CreateRead(IQZDB15Read** out)
{
    CRead* read = nullptr;
    const int32_t created = CRead::Create(nullptr, &read);
    if (created < 0)
        return created;
    const int32_t added = read->AddColumnOfInterest(SessionReadColumns(), 0);
    if (added < 0)
    {
        read->Release();
        return added;
    }
    return Wrapped(added, read, &WrapRead, out);
}

int32_t CQZDB15Access::GetCategoryList(IQZDB15CategoryList** out)
{
    CCategoryList* list = nullptr;
    const int32_t created = CCategoryList::Create(&list);
    return Wrapped(created, list, &WrapCategoryList, out);
}

int32_t CQZDB15Access::GetExtensions(IQZDB15Extensions** out)
{
    CExtensionList* list = nullptr;
    const int32_t created = CExtensionList::Create(&list);
    return Wrapped(created, list, &WrapExtensions, out);
}

int32_t CQZDB15Access::GetDirIterator(IQZDB15DirIterator** out)
{
    CDBDirIterator* iterator = nullptr;
    const int32_t created = CDBDirIterator::Create(0, qzdbfmNone, &iterator);
    return Wrapped(created, iterator, &WrapDirIterator, out);
}

int32_t CQZDB15Access::GetBackupIterator(IQZDB15BackupIterator** out)
{
    CBackupIterator* iterator = nullptr;
    const int32_t created = CBackupIterator::Create(&iterator);
    return Wrapped(created, iterator, &WrapBackupIterator, out);
}

int32_t CQZDB15Access::LogoutAndRemoveService()
{
    const int32_t status = Logout();
    if (status < 0)
        return status;
    if (CDBAccess::ShutdownServer() >= 0)
        CDBAccess::RemoveDBService();
    return status;
}

int32_t HandOutSession(int32_t loginStatus, IQZDB15Access** out)
{
    if (loginStatus < 0)
        return loginStatus;
    CQZDB15Access* access = new (std::nothrow) CQZDB15Access();
    if (access == nullptr)
    {
        *out = nullptr;
        return QZDB_E_OUTOFMEMORY;
    }
    *out = access;
    access->AddRef();
    return loginStatus;
}

}  // namespace drusk::qzdba15

extern "C" int32_t QZDBA15Login(int32_t traceLevel, const char16_t* traceFile, int32_t append,
                                IQZDB15Access** session)
{
    using namespace drusk::qzdba15;
    // Drusk's own copy of the code-page module takes the system's ANSI code
    // page before the first text is converted (not at load: the registry's
    // own statics may not be built yet then).
    static std::once_flag codePage;
    std::call_once(codePage, drusk::InitAnsiCodePage);
    return HandOutSession(CDBAccess::Login(traceLevel, traceFile, append), session);
}
