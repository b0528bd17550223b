#pragma once
// What a database or a transaction needs of the statements, blobs and arrays
// that work in it. Those objects implement these and attach themselves; the
// lists that hold them carry no references.

namespace fbl_internals {

class DatabaseImpl;
class TransactionImpl;

class AttachedObject
{
public:
    // The transaction ended: give up the open cursor. May raise FBL::Exception.
    virtual void ReleaseCursor() {}
    // Close (ignoring errors), forget the owner and call its Detach operation
    // for this object. May raise FBL::Exception.
    virtual void DetachFromDatabase(DatabaseImpl* database) = 0;
    virtual void DetachFromTransaction(TransactionImpl* transaction) = 0;
    // The owner goes away without having been able to detach this object:
    // drop the pointer to it, call nothing.
    virtual void ForgetDatabase(DatabaseImpl* database) noexcept = 0;
    virtual void ForgetTransaction(TransactionImpl* transaction) noexcept = 0;

protected:
    ~AttachedObject() = default;
};

class StatementLink : public AttachedObject
{
protected:
    ~StatementLink() = default;
};

class BlobLink : public AttachedObject
{
protected:
    ~BlobLink() = default;
};

class ArrayLink : public AttachedObject
{
protected:
    ~ArrayLink() = default;
};

}  // namespace fbl_internals
