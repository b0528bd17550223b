#pragma once
// Small value types and writers: the region of interest of a category
// assignment, file-time comparisons, SQL string literals, nullable holders,
// flag-word operators and the volume clause of file paths.
#include <cstdint>
#include <type_traits>

#include "foundation/WideString.h"

namespace platform {
struct FILETIME;
struct SYSTEMTIME;
}  // namespace platform

namespace FBL {
class Timestamp;
}

namespace qzdba {

// One T_CatAssignDesc row: the rectangle's corners (X1 <= X2, Y1 <= Y2 for a
// proper rectangle), an angle and the assignment's flags.
struct TAssignROI
{
    float X1 = 0;
    float Y1 = 0;
    float X2 = 0;
    float Y2 = 0;
    float Angle = 0;
    int32_t AssignFlags = 0;

    void Clear() { *this = TAssignROI(); }
    void Set(float x1, float y1, float x2, float y2, float angle, int32_t flags)
    {
        X1 = x1;
        Y1 = y1;
        X2 = x2;
        Y2 = y2;
        Angle = angle;
        AssignFlags = flags;
    }
    int32_t GetAssignFlags() const { return AssignFlags; }
    float GetX1() const { return X1; }
    float GetY1() const { return Y1; }
    float GetX2() const { return X2; }
    float GetY2() const { return Y2; }

    // 1 when the point lies in the rectangle, borders included.
    int Contains(float x, float y) const;
    // 1 when the centres are closer than the smaller half-diagonal.
    int IsNear(const TAssignROI& other) const;
    // The overlap relative to the smaller width and height; 0 without one.
    float Overlap(const TAssignROI& other) const;
};

// -1 earlier, 0 equal, 1 later.
int CompareFileTimes(const platform::FILETIME& a, const platform::FILETIME& b);
platform::FILETIME CurrentFileTime();

// A value that may be null (flag 1 = null).
template <class T>
struct CNullable
{
    int32_t m_null = 1;
    T m_value{};

    void SetNull() { m_null = 1; }
    void Clear() { m_null = 0; }
    bool IsNull() const { return m_null == 1; }
    void Set(const T& value)
    {
        m_value = value;
        m_null = 0;
    }
};
using CNullableString = CNullable<CWideString>;

// Date and time of day of a timestamp; day of week and milliseconds 0.
void TimestampToSystemTime(platform::SYSTEMTIME* out, const FBL::Timestamp& timestamp);

// "'" text "'" with every apostrophe doubled.
void WriteSQLString(CWideString& sql, const CWideString& text);
// "null" for a null holder, else the literal.
void WriteSQLStringOrNull(CWideString& sql, const CNullableString& text);

// The volume clause of a file path: " C_Location=<n>" and the serial (local
// volumes) or the share root (network volumes); another location throws
// 0x8000000b.
void WriteVolumeCondition(CWideString& sql, int32_t location, uint32_t serial, const CWideString& drive);

// Flag words: |, &, ^, |= and ^= on a flag enumeration.
#define QZDB_FLAG_OPERATORS(E)                                                                         \
    inline constexpr E operator|(E a, E b)                                                             \
    {                                                                                                  \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) |                              \
                              static_cast<std::underlying_type_t<E>>(b));                              \
    }                                                                                                  \
    inline constexpr E operator&(E a, E b)                                                             \
    {                                                                                                  \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) &                              \
                              static_cast<std::underlying_type_t<E>>(b));                              \
    }                                                                                                  \
    inline constexpr E operator^(E a, E b)                                                             \
    {                                                                                                  \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) ^                              \
                              static_cast<std::underlying_type_t<E>>(b));                              \
    }                                                                                                  \
    inline constexpr E& operator|=(E& a, E b) { return a = a | b; }                                    \
    inline constexpr E& operator^=(E& a, E b) { return a = a ^ b; }

}  // namespace qzdba
