#pragma once
// File-name extensions of the catalogue: one T_Extension row per extension
// with its watched bit and its media-type mask, and the list of all rows
// that the folder watcher builds its set of watched extensions from.
#include <cstdint>

#include "fbl/GDS.h"
#include "foundation/WideString.h"
#include "qzdba/Interfaces.h"
#include "qzdba/connection/DBAccess.h"
#include "qzdba/connection/ErrorStatus.h"
#include "qzdba/connection/ValueHelpers.h"

namespace qzdba {

// Bits of the extension flags; no other bit has a meaning, all are kept.
enum TExtensionFlags : int32_t
{
    qzdbefWatched = 0x1,
};

class IQZDBExtension : public IQZDBABase
{
public:
    virtual int32_t GetName(CWideString* out) = 0;
    // 0x80000000 while the object has no id yet.
    virtual int32_t GetID(int32_t* out) = 0;
    virtual int32_t GetExtensionFlags(int32_t* out) = 0;
    virtual int32_t SetExtensionFlags(int32_t flags) = 0;
    virtual int32_t GetMediatypeFlags(int32_t* out) = 0;
    virtual int32_t SetMediatypeFlags(int32_t flags) = 0;
    virtual int32_t Commit() = 0;
};

class IQZDBExtensions : public IQZDBABase
{
public:
    virtual int32_t Execute() = 0;
    virtual int32_t Fetch(IQZDBExtension** out) = 0;
};

// Runs `body` on `connection` under the library's retry rule: the
// connection's handling decides after an engine error whether to give up
// (its code comes back) or run the body again, at most 20 more times.
template <class Body>
int32_t RetryOnConnection(CDBAccess* connection, Body&& body)
{
    CErrorStatus status(QZDB_E_FAIL);
    for (;;)
    {
        try
        {
            return body();
        }
        catch (const FBL::Exception& e)
        {
            if (!connection->HandleException(e, status))
                return FailedStatus(status);
            if (!status.CanRetry())
            {
                status.EnsureFailure();
                connection->StoreErrorText(status);
                return status.GetStatus();
            }
        }
    }
}

class CExtension : public CRefCounted<IQZDBExtension>
{
public:
    // Names longer than this do not fit the lookup procedure's parameter.
    static constexpr int kMaxNameLength = 252;

    CExtension(CDBAccess* connection, const char16_t* name);
    ~CExtension() override;
    CExtension(const CExtension&) = delete;
    CExtension& operator=(const CExtension&) = delete;

    // A row of the list: name, id, extension flags, media-type flags.
    static CExtension* FromRow(CDBAccess* connection, FBL::IStatement* row);

    int32_t GetName(CWideString* out) override;
    int32_t GetID(int32_t* out) override;
    int32_t GetExtensionFlags(int32_t* out) override;
    int32_t SetExtensionFlags(int32_t flags) override;
    int32_t GetMediatypeFlags(int32_t* out) override;
    int32_t SetMediatypeFlags(int32_t flags) override;
    int32_t Commit() override;

private:
    int32_t Commit_intern();

    CWideString m_name;
    CNullable<int32_t> m_id;
    CNullable<int32_t> m_extensionFlags;
    // Null until read or set, so that a commit never overwrites a stored
    // mask that this object never knew.
    CNullable<int32_t> m_mediatypeFlags;
    CDBAccess* m_connection;
};

class CExtensions : public CRefCounted<IQZDBExtensions>
{
public:
    explicit CExtensions(CDBAccess* connection);
    ~CExtensions() override;
    CExtensions(const CExtensions&) = delete;
    CExtensions& operator=(const CExtensions&) = delete;

    int32_t Execute() override;
    int32_t Fetch(IQZDBExtension** out) override;

private:
    CDBAccess* m_connection;
    FBL::Transaction m_transaction;
    FBL::Statement m_statement;
    // The cursor closes at its end; a further fetch must not reach it.
    bool m_done = false;
};

// What the access map's GetExtension and GetExtensions run on the calling
// thread's connection: a new object handed out with one reference.
int32_t CreateExtensionOnConnection(CDBAccess* connection, IQZDBExtension** out, const char16_t* name);
int32_t CreateExtensionsOnConnection(CDBAccess* connection, IQZDBExtensions** out);

}  // namespace qzdba
