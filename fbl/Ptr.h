#pragma once
// Counted holder for the objects of the client layer. The objects start with
// a count of 0; the first holder takes the first reference. Release goes
// through the holder variable, which the object checks and clears.
#include <utility>

namespace FBL {

template <class T>
class Ptr
{
public:
    Ptr() noexcept = default;
    Ptr(T* p) : m_p(p != nullptr ? p->AddRef() : nullptr) {}
    Ptr(const Ptr& other) : Ptr(other.m_p) {}
    Ptr(Ptr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~Ptr() { Clear(); }

    // The new object is referenced before the old one is let go, so assigning
    // the pointer already held is safe.
    Ptr& operator=(T* p)
    {
        T* next = p != nullptr ? p->AddRef() : nullptr;
        if (m_p != nullptr)
            m_p->Release(m_p);
        m_p = next;
        return *this;
    }
    Ptr& operator=(const Ptr& other) { return *this = other.m_p; }
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other)
        {
            Clear();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }

    void Clear()
    {
        if (m_p != nullptr)
            m_p->Release(m_p);
        m_p = nullptr;
    }

    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    T* intf() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace FBL
