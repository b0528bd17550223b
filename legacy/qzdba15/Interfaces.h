#pragma once
// The legacy library's reference-counted base: AddRef and Release first,
// interlocked counts, the object deleting itself at 0. Objects start at 0 and
// are handed out with one reference. Text is narrow (the ANSI code page).
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "legacy/qzdba15/connection/ErrorStatus.h"

namespace drusk::qzdba15 {

class IQZDBA
{
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    virtual ~IQZDBA() = default;
};

// AddRef/Release of the legacy objects and of the adapters that cross to
// the program alike.
template <class Interface>
class CRefCounted : public Interface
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

protected:
    ~CRefCounted() override = default;

private:
    std::atomic<int32_t> m_refCount{0};
};

// A counted pointer to a legacy object: takes a reference, gives it back.
template <class T>
class CRef
{
public:
    CRef() = default;
    explicit CRef(T* p) : m_p(p)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    CRef(const CRef& other) : CRef(other.m_p) {}
    CRef& operator=(const CRef& other)
    {
        Reset(other.m_p);
        return *this;
    }
    ~CRef() { Reset(nullptr); }
    void Reset(T* p)
    {
        if (p != nullptr)
            p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old != nullptr)
            old->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// A new object with one reference in *out: 0, or 0x80000006 (out untouched)
// when it cannot be made.
template <class T, class... Args>
int32_t CreateCounted(T** out, Args&&... args)
{
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (object == nullptr)
        return QZDB_E_OUTOFMEMORY;
    object->AddRef();
    *out = object;
    return QZDB_OK;
}

}  // namespace drusk::qzdba15
