#include "fbl/BlobImpl.h"

#include <memory>

#include "fbl/Buffers.h"
#include "fbl/DatabaseImpl.h"
#include "fbl/Internal.h"
#include "fbl/TransactionImpl.h"

namespace fbl_internals {
namespace {

constexpr const char* NotOpened = "The Blob is not opened";
constexpr const char* BadSegment = "Invalid segment size (max 64Kb-1)";

}  // namespace

BlobImpl::BlobImpl(DatabaseImpl* database, TransactionImpl* transaction) : m_gds(database->GetGDS())
{
    AttachDatabase(database);
    if (transaction != nullptr)
        AttachTransaction(transaction);
}

BlobImpl::~BlobImpl()
{
    DropHandle();
    if (m_transaction != nullptr)
        m_transaction->DetachBlob(this);
    if (m_database != nullptr)
        m_database->DetachBlob(this);
}

FBL::IBlob* BlobImpl::AddRef()
{
    ++m_refs;
    return this;
}

void BlobImpl::Release(FBL::IBlob*& holder) { ReleaseReference(this, m_refs, holder, "Blob::Release"); }

FBL::IDatabase* BlobImpl::GetDatabase()
{
    if (m_database == nullptr)
        Fail("Blob::GetDatabase", "No Database is attached.");
    return m_database;
}

FBL::ITransaction* BlobImpl::GetTransaction()
{
    if (m_transaction == nullptr)
        Fail("Blob::GetTransaction", "No Transaction is attached.");
    return m_transaction;
}

void BlobImpl::AttachDatabase(FBL::IDatabase* database)
{
    auto* db = ImplOf<DatabaseImpl>(database, "Blob::AttachDatabase", "Can't attach a 0 Database object.");
    if (m_database != nullptr)
        m_database->DetachBlob(this);
    m_database = db;
    m_database->AttachBlob(this);
}

void BlobImpl::DetachDatabase()
{
    if (m_database == nullptr)
        Fail("Blob::DetachDatabase", "No Database was attached.");
    DropHandle();
    m_database->DetachBlob(this);
    m_database = nullptr;
}

void BlobImpl::AttachTransaction(FBL::ITransaction* transaction)
{
    auto* tx = ImplOf<TransactionImpl>(transaction, "Blob::AttachTransaction", "Can't attach a 0 Transaction object.");
    if (m_transaction != nullptr)
        m_transaction->DetachBlob(this);
    m_transaction = tx;
    m_transaction->AttachBlob(this);
}

void BlobImpl::DetachTransaction()
{
    if (m_transaction == nullptr)
        Fail("Blob::DetachTransaction", "No Transaction was attached.");
    DropHandle();
    m_transaction->DetachBlob(this);
    m_transaction = nullptr;
}

void BlobImpl::DropHandle() noexcept
{
    if (!Opened())
        return;
    try
    {
        if (m_writeMode)
            Cancel();
        else
            Close();
    }
    catch (const FBL::Exception&)
    {
    }
    // A handle that could not be let go belongs to an attachment that is
    // gone or going; nothing else can be done with it.
    m_handle = 0;
}

void BlobImpl::DetachFromDatabase(DatabaseImpl*) { DetachDatabase(); }

void BlobImpl::DetachFromTransaction(TransactionImpl*) { DetachTransaction(); }

void BlobImpl::ForgetDatabase(DatabaseImpl* database) noexcept
{
    if (m_database == database)
    {
        m_database = nullptr;
        m_handle = 0;
    }
}

void BlobImpl::ForgetTransaction(TransactionImpl* transaction) noexcept
{
    if (m_transaction == transaction)
    {
        m_transaction = nullptr;
        m_handle = 0;
    }
}

void BlobImpl::SetId(const ISC_QUAD* id)
{
    if (Opened())
        Fail("BlobImpl::SetId", "Can't set Id on an opened BlobImpl.");
    if (id == nullptr)
        Fail("BlobImpl::SetId", "0 Id reference detected.");
    m_id = *id;
    m_idAssigned = true;
}

void BlobImpl::GetId(ISC_QUAD* id) const
{
    if (Opened())
        Fail("BlobImpl::GetId", "Can't get Id on an opened BlobImpl.");
    if (!m_writeMode)
        Fail("BlobImpl::GetId", "Can only get Id of a newly created Blob.");
    if (id == nullptr)
        Fail("BlobImpl::GetId", "0 Id reference detected.");
    *id = m_id;
}

void BlobImpl::Create()
{
    const char* context = "Blob::Create";
    if (Opened())
        Fail(context, "Blob already opened.");
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_create_blob2(status, m_database->GetHandle(), m_transaction->GetHandle(), &m_handle, &m_id,
                                   0, nullptr);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, context, "isc_create_blob failed.");
    }
    m_idAssigned = true;
    m_writeMode = true;
}

void BlobImpl::Open()
{
    const char* context = "Blob::Open";
    if (Opened())
        Fail(context, "Blob already opened.");
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
    if (!m_idAssigned)
        Fail(context, "Blob Id is not assigned.");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_open_blob2(status, m_database->GetHandle(), m_transaction->GetHandle(), &m_handle, &m_id, 0,
                                 nullptr);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(*m_gds, status, context, "isc_open_blob2 failed.");
    }
    m_writeMode = false;
}

void BlobImpl::Close()
{
    if (!Opened())
        Fail("Blob::Close", NotOpened);
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_close_blob(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Blob::Close", "isc_close_blob failed.");
    m_handle = 0;
}

void BlobImpl::Cancel()
{
    if (!Opened())
        Fail("Blob::Cancel", NotOpened);
    if (!m_writeMode)
        Fail("Blob::Cancel", "Can't cancel a Blob opened for read");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_cancel_blob(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, "Blob::Cancel", "isc_cancel_blob failed.");
    m_handle = 0;
    m_idAssigned = false;
}

int BlobImpl::Read(void* buffer, int size)
{
    const char* context = "Blob::Read";
    if (!Opened())
        Fail(context, NotOpened);
    if (m_writeMode)
        Fail(context, "Can't read from Blob opened for write");
    if (size < 1 || size > MaxSegment)
        Fail(context, BadSegment);
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    unsigned short delivered = 0;
    StatusVector status;
    GDSLock lock(*m_gds);
    ISC_STATUS result = m_gds->Call().isc_get_segment(status, &m_handle, &delivered, static_cast<unsigned short>(size),
                                                      static_cast<char*>(buffer));
    if (result == isc_segstr_eof)
        return 0;
    // isc_segment: the buffer was shorter than the segment; the rest follows.
    if (result != isc_segment && status.Errors())
        throw ExceptionImpl(*m_gds, status, context, "isc_get_segment failed.");
    return delivered;
}

void BlobImpl::Write(const void* buffer, int size)
{
    const char* context = "Blob::Write";
    if (!Opened())
        Fail(context, NotOpened);
    if (!m_writeMode)
        Fail(context, "Can't write to Blob opened for read");
    if (size < 1 || size > MaxSegment)
        Fail(context, BadSegment);
    if (buffer == nullptr)
        Fail(context, "Null pointer detected");
    StatusVector status;
    GDSLock lock(*m_gds);
    m_gds->Call().isc_put_segment(status, &m_handle, static_cast<unsigned short>(size),
                                  static_cast<const char*>(buffer));
    if (status.Errors())
        throw ExceptionImpl(*m_gds, status, context, "isc_put_segment failed.");
}

void BlobImpl::GetInfo(int* totalSize, int* largestSegment, int* segments)
{
    const char* context = "Blob::GetInfo";
    if (!Opened())
        Fail(context, NotOpened);
    const char items[] = {isc_info_blob_total_length, isc_info_blob_max_segment, isc_info_blob_num_segments};
    RB result(m_gds.get(), 100);
    StatusVector status;
    {
        GDSLock lock(*m_gds);
        m_gds->Call().isc_blob_info(status, &m_handle, sizeof items, items, result.Size(), result.Self());
        if (status.Errors())
            throw ExceptionImpl(*m_gds, status, context, "isc_blob_info failed.");
    }
    if (totalSize != nullptr)
        *totalSize = static_cast<int>(result.GetValue(isc_info_blob_total_length, context));
    if (largestSegment != nullptr)
        *largestSegment = static_cast<int>(result.GetValue(isc_info_blob_max_segment, context));
    if (segments != nullptr)
        *segments = static_cast<int>(result.GetValue(isc_info_blob_num_segments, context));
}

}  // namespace fbl_internals

namespace FBL {

IBlob* BlobFactory(IDatabase* database, ITransaction* transaction)
{
    using namespace fbl_internals;
    auto* db = ImplOf<DatabaseImpl>(database, "Blob::AttachDatabase", "Can't attach a 0 Database object.");
    TransactionImpl* tx = nullptr;
    if (transaction != nullptr)
        tx = ImplOf<TransactionImpl>(transaction, "Blob::AttachTransaction", "Can't attach a 0 Transaction object.");
    return new BlobImpl(db, tx);
}

}  // namespace FBL
