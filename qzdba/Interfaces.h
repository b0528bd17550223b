#pragma once
// The interfaces that clients of the access library call, and the
// interfaces of the media-library objects and of the service host that the
// access map hands out or calls. Objects behind them are built elsewhere.
#include <atomic>
#include <cstdint>

#include "foundation/Path.h"
#include "foundation/WideString.h"

namespace qzdba {

using QzOSAL::QzPath;

class TColumnSet;
class CErrorStatus;

// Every object handed to a client: AddRef and Release answer the new count;
// Release deletes the object at 0.
class IQZDBABase
{
public:
    virtual ~IQZDBABase() = default;
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
};

// Shared interlocked reference counting for the library's objects.
template <class Base>
class CRefCounted : public Base
{
public:
    int32_t AddRef() override { return ++m_refCount; }
    int32_t Release() override
    {
        const int32_t left = --m_refCount;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t RefCount() const { return m_refCount.load(); }

protected:
    std::atomic<int32_t> m_refCount{0};
};

class IQZDBBuffer : public IQZDBABase
{
public:
    virtual const void* GetData() = 0;
    virtual uint32_t GetSize() = 0;
};

// The media-library objects (filled by their own subsystems).
class IQZDBCondition;
class IQZDBCategory;
class IQZDBExtension;
class IQZDBExtensions;
class IQZDBDirectory;
class IQZDBDirIterator;
class IQZDBRead;
class IQZDBWrite;
class IQZDBVolume;
class IQZDBUsageIterator;
class IQZDBPelkoOSLogin;
class IQZDBPelkoOSEntry;
class IQZDBPelkoOSIterator;

// How directory flag bits are matched.
enum TDirFlagsMatch : int32_t
{
    qzdbfmAny = 0,
    qzdbfmAll = 1,
    qzdbfmNone = 2,
};

// What clients call.
class IQZDBAccess : public IQZDBABase
{
public:
    // Logs the calling thread out: 0, or 6 when it had no connection.
    virtual int32_t Logout() = 0;
    virtual void GetLastErrorText(CWideString& out) = 0;
    virtual int32_t LocalFileChange(const char16_t* oldPath, const char16_t* newPath, int32_t moveFlag) = 0;
    virtual int32_t FileChange(int32_t volumeId, const char16_t* oldPath, const char16_t* newPath,
                               int32_t moveFlag) = 0;
    virtual int32_t GetDatabaseGUID(CWideString& out) = 0;
    virtual int32_t GetDatabaseFilePath(QzPath& out) = 0;
    virtual int32_t CreateCategory(IQZDBCategory** out, const char16_t* name, IQZDBCategory* parent,
                                   IQZDBBuffer* icon, int32_t flags) = 0;
    virtual int32_t GetExtension(IQZDBExtension** out, const char16_t* name) = 0;
    virtual int32_t ConstructDir(IQZDBDirectory** out, const char16_t* path, int32_t location,
                                 uint32_t serial) = 0;
    virtual int32_t CreateDir(IQZDBDirectory** out, const char16_t* directory, int32_t location,
                              const char16_t* volumeName, const char16_t* fileSystemName, uint32_t serial,
                              const char16_t* drive, int32_t directoryType) = 0;
    virtual int32_t CreateRead(IQZDBRead** out, IQZDBCondition* condition) = 0;
    virtual int32_t CreateWrite(IQZDBWrite** out) = 0;
    virtual int32_t GetExtensions(IQZDBExtensions** out) = 0;
    virtual int32_t GetDirsWithFlags(IQZDBDirIterator** out, uint32_t flags, TDirFlagsMatch match) = 0;
};

// What only the service calls; reached by a cast from the map's IQZDBAccess.
class IQZDBAccess_TELU
{
public:
    virtual int32_t ShutdownServer() = 0;
    virtual int32_t QZDBCheckDBDesign() = 0;
    virtual int32_t QZDBAutoBackup(int32_t dated, int32_t allUsers) = 0;
    virtual int32_t PostFileChangedEvent() = 0;

protected:
    ~IQZDBAccess_TELU() = default;
};

// The service host's class object as the access library uses it: asking
// for it starts the service when it is not running.
class IQzTELU
{
public:
    virtual ~IQzTELU() = default;
    virtual int32_t StartWatchingFileChanges() = 0;
    virtual int32_t AutoBackup() = 0;
    virtual int32_t NotifyWatchDirChanged() = 0;
};

// Makes the service's class object; null when it cannot be made. A program
// may install a factory of its own; without one the object is asked for
// through COM.
using TeluClientFactory = IQzTELU* (*)();
TeluClientFactory SetTeluClientFactory(TeluClientFactory factory);
IQzTELU* CreateTeluClient();

// The name of the service host's service.
inline constexpr char16_t kTeluServiceName[] = u"Telu";

}  // namespace qzdba
