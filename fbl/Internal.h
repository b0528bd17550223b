#pragma once
// Small pieces the objects of the client layer share: raising a failure of
// the layer, how an attachment reaches the server, reference counts, the
// owner lists of attached objects, and the value conversions common to
// statement columns and array elements.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "fbl/Errors.h"

namespace fbl_internals {

inline constexpr const char* Incompatible = "Incompatible types.";
inline constexpr const char* OutOfRange = "Out of range numeric conversion !";

// Without this the client library may open a file named without a host
// in-process, bypassing the server and its authentication.
inline constexpr const char* RemoteOnlyConfig = "Providers=Remote,Loopback";
inline constexpr const char* LoopbackHost = "localhost";

[[noreturn]] inline void Fail(const char* context, const char* message)
{
    throw ExceptionImpl(context, "%s", message);
}

// The layer's own object behind an interface pointer; a null pointer or a
// foreign object fails with the given message.
template <class Impl, class Interface>
Impl* ImplOf(Interface* object, const char* context, const char* message)
{
    auto* impl = dynamic_cast<Impl*>(object);
    if (impl == nullptr)
        Fail(context, message);
    return impl;
}

// Drops the reference the holder had; the last one deletes the object.
template <class Impl, class Interface>
void ReleaseReference(Impl* self, int32_t& refs, Interface*& holder, const char* context)
{
    if (holder == nullptr || dynamic_cast<Impl*>(holder) != self)
        Fail(context, "Invalid Release()");
    holder = nullptr;
    if (--refs <= 0)
        delete self;
}

template <class T>
void RemoveFirst(std::vector<T*>& list, T* item)
{
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end())
        list.erase(it);
}

// Values in the client library's buffers may be unaligned.
template <class T>
T Load(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void Store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

inline double PowerOfTen(int places)
{
    static constexpr double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    if (places >= 0 && places < static_cast<int>(std::size(exact)))
        return exact[places];
    return std::pow(10.0, places);
}

// The value scaled to the given number of decimal places, rounded half up.
inline double Rounded(double value, int places) { return std::floor(value * PowerOfTen(places) + 0.5); }

// A rounded value outside the integer type's range would wrap silently (or be
// undefined for 64 bits): refuse it.
template <class T>
T CheckedFromDouble(double rounded, const char* context)
{
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    // 2^63 is exact as a double; the largest int64 is not.
    constexpr double high = -low;
    if (!(rounded >= low && rounded < high))
        Fail(context, OutOfRange);
    return static_cast<T>(rounded);
}

template <class T>
T CheckedInteger(int64_t value, const char* context)
{
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
        Fail(context, OutOfRange);
    return static_cast<T>(value);
}

// The first byte of a text read as a boolean.
inline bool TrueByte(unsigned char c) { return c == 't' || c == 'T' || c == 'y' || c == 'Y' || c == '1'; }

}  // namespace fbl_internals
