#pragma once
// A blob of the database, created for writing or opened for reading, moved
// in segments of at most 65535 bytes.
#include "fbl/GDS.h"

namespace FBL {

class IBlob
{
public:
    virtual IDatabase* GetDatabase() = 0;
    virtual ITransaction* GetTransaction() = 0;
    virtual void Create() = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Drops a blob being written.
    virtual void Cancel() = 0;
    // One segment, or the rest of one, into the buffer: the bytes delivered,
    // 0 at the end of the blob.
    virtual int Read(void* buffer, int size) = 0;
    virtual void Write(const void* buffer, int size) = 0;
    // Each out pointer is written only when it is not null.
    virtual void GetInfo(int* totalSize, int* largestSegment, int* segments) = 0;
    virtual IBlob* AddRef() = 0;
    virtual void Release(IBlob*& holder) = 0;
    virtual ~IBlob() = default;
};

// A new blob, neither created nor opened; the transaction may be null.
IBlob* BlobFactory(IDatabase* database, ITransaction* transaction);

}  // namespace FBL
