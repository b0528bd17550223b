#include "legacy/fbl/Internals.h"

namespace drusk::fbl_internals {
namespace {
constexpr const char* NotOpen = "The Blob is not opened";
constexpr const char* BadSegment = "Invalid segment size (max 64Kb-1)";
}  // namespace

BlobImpl::BlobImpl(FBL::IDatabase* database, FBL::ITransaction* transaction)
{
    auto* db = dynamic_cast<DatabaseImpl*>(database);
    if (db == nullptr)
        Fail("Blob::AttachDatabase", "Can't attach a 0 Database object.");
    m_database = db;
    db->AttachBlob(this);
    if (transaction != nullptr)
    {
        auto* t = dynamic_cast<TransactionImpl*>(transaction);
        if (t == nullptr)
        {
            db->DetachBlob(this);
            Fail("Blob::AttachTransaction", "Can't attach a 0 Transaction object.");
        }
        m_transaction = t;
        t->AttachBlob(this);
    }
}

BlobImpl::~BlobImpl()
{
    // Destruction never raises: a failing cancel or close is dropped.
    if (m_handle != 0)
    {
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
    }
    try
    {
        if (m_transaction != nullptr)
            m_transaction->DetachBlob(this);
        if (m_database != nullptr)
            m_database->DetachBlob(this);
    }
    catch (const FBL::Exception&)
    {
    }
}

FBL::IBlob* BlobImpl::AddRef()
{
    ++m_refs;
    return this;
}

int BlobImpl::Release(FBL::IBlob*& holder)
{
    if (dynamic_cast<BlobImpl*>(holder) != this)
        Fail("Blob::Release", "Invalid Release()");
    holder = nullptr;
    const int refs = --m_refs;
    if (refs <= 0)
        delete this;
    return refs;
}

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

void BlobImpl::RequireReadyToOpen(const char* context)
{
    if (m_handle != 0)
        Fail(context, "Blob already opened.");
    if (m_database == nullptr)
        Fail(context, "No Database is attached.");
    if (m_transaction == nullptr)
        Fail(context, "No Transaction is attached.");
}

void BlobImpl::Create()
{
    const char* context = "Blob::Create";
    RequireReadyToOpen(context);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    ISC_QUAD id{};
    gds.Entries().isc_create_blob2(status, m_database->Handle(), m_transaction->Handle(), &m_handle, &id, 0,
                                   nullptr);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, "isc_create_blob failed.");
    }
    m_id = id;
    m_idAssigned = true;
    m_writeMode = true;
}

void BlobImpl::Open()
{
    const char* context = "Blob::Open";
    RequireReadyToOpen(context);
    if (!m_idAssigned)
        Fail(context, "Blob Id is not assigned.");
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_open_blob2(status, m_database->Handle(), m_transaction->Handle(), &m_handle, &m_id, 0,
                                 nullptr);
    if (status.Errors())
    {
        m_handle = 0;
        throw ExceptionImpl(status, context, "isc_open_blob2 failed.");
    }
    m_writeMode = false;
}

void BlobImpl::RequireOpen(const char* context)
{
    if (m_handle == 0)
        Fail(context, NotOpen);
}

void BlobImpl::Close()
{
    const char* context = "Blob::Close";
    RequireOpen(context);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_close_blob(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_close_blob failed.");
    m_handle = 0;
}

void BlobImpl::Cancel()
{
    const char* context = "Blob::Cancel";
    RequireOpen(context);
    if (!m_writeMode)
        Fail(context, "Can't cancel a Blob opened for read");
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_cancel_blob(status, &m_handle);
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_cancel_blob failed.");
    m_handle = 0;
    m_idAssigned = false;
}

int BlobImpl::Read(void* buffer, int size)
{
    const char* context = "Blob::Read";
    RequireOpen(context);
    if (m_writeMode)
        Fail(context, "Can't read from Blob opened for write");
    if (size < 1 || size > 65535)
        Fail(context, BadSegment);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    unsigned short got = 0;
    const ISC_STATUS rc = gds.Entries().isc_get_segment(status, &m_handle, &got, static_cast<unsigned short>(size),
                                                       static_cast<char*>(buffer));
    if (rc == isc_segstr_eof)
        return 0;
    if (rc == isc_segment)
        return got;
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_get_segment failed.");
    return got;
}

void BlobImpl::Write(const void* buffer, int size)
{
    const char* context = "Blob::Write";
    RequireOpen(context);
    if (!m_writeMode)
        Fail(context, "Can't write to Blob opened for read");
    if (size < 1 || size > 65535)
        Fail(context, BadSegment);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    gds.Entries().isc_put_segment(status, &m_handle, static_cast<unsigned short>(size),
                                  static_cast<const char*>(buffer));
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_put_segment failed.");
}

void BlobImpl::GetInfo(int* totalSize, int* largestSegment, int* segments)
{
    const char* context = "Blob::GetInfo";
    RequireOpen(context);
    GDS& gds = GDS::Call();
    GDSLock lock(gds);
    StatusVector status;
    const char items[] = {isc_info_blob_total_length, isc_info_blob_max_segment, isc_info_blob_num_segments};
    ::fbl_internals::RB rb(&gds.Impl(), 100);
    gds.Entries().isc_blob_info(status, &m_handle, sizeof items, items, rb.Size(), rb.Self());
    if (status.Errors())
        throw ExceptionImpl(status, context, "isc_blob_info failed.");
    Translated([&] {
        if (totalSize != nullptr)
            *totalSize = static_cast<int>(rb.GetValue(isc_info_blob_total_length));
        if (largestSegment != nullptr)
            *largestSegment = static_cast<int>(rb.GetValue(isc_info_blob_max_segment));
        if (segments != nullptr)
            *segments = static_cast<int>(rb.GetValue(isc_info_blob_num_segments));
    });
}

void BlobImpl::SetId(const ISC_QUAD* id)
{
    const char* context = "BlobImpl::SetId";
    if (m_handle != 0)
        Fail(context, "Can't set Id on an opened BlobImpl.");
    if (id == nullptr)
        Fail(context, "0 Id reference detected.");
    m_id = *id;
    m_idAssigned = true;
}

void BlobImpl::GetId(ISC_QUAD* id) const
{
    const char* context = "BlobImpl::GetId";
    if (m_handle != 0)
        Fail(context, "Can't get Id on an opened BlobImpl.");
    if (!m_writeMode)
        Fail(context, "Can only get Id of a newly created Blob.");
    if (id == nullptr)
        Fail(context, "0 Id reference detected.");
    *id = m_id;
}

void BlobImpl::DetachDatabase()
{
    if (m_database == nullptr)
        Fail("Blob::DetachDatabase", "No Database was attached.");
    m_database->DetachBlob(this);
    m_database = nullptr;
}

void BlobImpl::DetachTransaction()
{
    if (m_transaction == nullptr)
        Fail("Blob::DetachTransaction", "No Transaction was attached.");
    m_transaction->DetachBlob(this);
    m_transaction = nullptr;
}

}  // namespace drusk::fbl_internals
