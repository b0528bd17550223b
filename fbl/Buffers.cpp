#include "fbl/Buffers.h"

#include <cstring>

#include "fbl/Errors.h"
#include "fbl/Text.h"

namespace fbl_internals {
namespace {

constexpr int GrowthStep = 128;

void RequireByteLength(std::string_view text, size_t limit, const char* context)
{
    if (text.size() > limit)
        throw ExceptionImpl(context, "Text of %zu bytes does not fit a %zu-byte item.", text.size(), limit);
}

}  // namespace

void ByteBlock::Reset()
{
    m_buffer.reset();
    m_used = 0;
    m_capacity = 0;
}

void ByteBlock::Grow(int n)
{
    int extra = (m_buffer == nullptr && m_version >= 0) ? 1 : 0;
    if (m_capacity < n + extra + m_used)
    {
        int step = ((n + extra) / GrowthStep + 1) * GrowthStep;
        auto bigger = std::make_unique<uint8_t[]>(static_cast<size_t>(m_capacity + step));
        if (m_used > 0)
            std::memcpy(bigger.get(), m_buffer.get(), static_cast<size_t>(m_used));
        m_buffer = std::move(bigger);
        m_capacity += step;
        if (extra != 0)
        {
            m_buffer[0] = static_cast<uint8_t>(m_version);
            m_used = 1;
        }
    }
}

void ByteBlock::Put(std::string_view bytes)
{
    if (!bytes.empty())
        std::memcpy(m_buffer.get() + m_used, bytes.data(), bytes.size());
    m_used += static_cast<int>(bytes.size());
}

void DPB::AddText(uint8_t tag, std::string_view text)
{
    RequireByteLength(text, 255, "DPB::Insert");
    Grow(2 + static_cast<int>(text.size()));
    Put(tag);
    Put(static_cast<uint8_t>(text.size()));
    Put(text);
}

void DPB::Add16(uint8_t tag, int16_t value)
{
    Grow(4);
    Put(tag);
    Put(2);
    Put(static_cast<uint8_t>(value & 0xFF));
    Put(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void DPB::AddFlag(uint8_t tag, bool value)
{
    AddByte(tag, value ? 1 : 0);
}

void DPB::AddByte(uint8_t tag, uint8_t value)
{
    Grow(3);
    Put(tag);
    Put(1);
    Put(value);
}

void ByteBlock::Add32(uint8_t tag, int32_t value)
{
    Grow(6);
    Put(tag);
    Put(4);
    auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        Put(static_cast<uint8_t>((u >> (8 * i)) & 0xFF));
}

void SPB::AddByte(uint8_t byte)
{
    Grow(1);
    Put(byte);
}

void SPB::AddTwo(uint8_t tag, uint8_t byte)
{
    Grow(2);
    Put(tag);
    Put(byte);
}

void SPB::AddInt(uint8_t tag, int32_t value)
{
    Grow(5);
    Put(tag);
    auto u = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        Put(static_cast<uint8_t>((u >> (8 * i)) & 0xFF));
}

void SPB::AddText(uint8_t tag, int lengthWidth, const CWideString& text)
{
    if (lengthWidth != 1 && lengthWidth != 2)
        throw ExceptionImpl("IISPB::IISPB", "Invalid length parameter");
    std::string utf8 = ToUtf8(text);
    RequireByteLength(utf8, lengthWidth == 1 ? 255 : 65535, "IISPB::IISPB");
    Grow(1 + lengthWidth + static_cast<int>(utf8.size()));
    Put(tag);
    Put(static_cast<uint8_t>(utf8.size() & 0xFF));
    if (lengthWidth == 2)
        Put(static_cast<uint8_t>((utf8.size() >> 8) & 0xFF));
    Put(utf8);
}

void TPB::AddByte(uint8_t byte)
{
    Grow(1);
    Put(byte);
}

void TPB::AddCounted(std::string_view text)
{
    RequireByteLength(text, 255, "TPB::Insert");
    Grow(1 + static_cast<int>(text.size()));
    Put(static_cast<uint8_t>(text.size()));
    Put(text);
}

RB::RB(GDSImpl* gds, int size) : m_gds(gds), m_size(size > 0 && size <= 32767 ? size : 1024)
{
    Reset();
}

void RB::Reset()
{
    m_buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(m_size));
    std::memset(m_buffer.get(), 0xFF, static_cast<size_t>(m_size));
}

int RB::ClusterLength(int at) const
{
    return m_buffer[at + 1] | (m_buffer[at + 2] << 8);
}

int RB::Find(uint8_t tag, int begin, int end) const
{
    int at = begin;
    while (at + 3 <= end)
    {
        uint8_t t = m_buffer[at];
        if (t == isc_info_end || t == isc_info_truncated || t == isc_info_error)
            return -1;
        int length = ClusterLength(at);
        if (at + 3 + length > end)
            return -1;
        if (t == tag)
            return at;
        at += 3 + length;
    }
    return -1;
}

int64_t RB::ReadInteger(int at, int length) const
{
    if (length <= 0)
        return 0;
    const char* p = reinterpret_cast<const char*>(m_buffer.get() + at);
    if (length <= 4)
        return (*m_gds).Call().isc_vax_integer(p, static_cast<short>(length));
    // Larger numbers come as 8 little-endian bytes.
    int n = length < 8 ? length : 8;
    uint64_t value = 0;
    for (int i = 0; i < n; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return static_cast<int64_t>(value);
}

int64_t RB::GetValue(uint8_t tag, const char* context)
{
    int at = Find(tag, 0, m_size);
    if (at < 0)
        throw ExceptionImpl(context, "Token not found.");
    return ReadInteger(at + 3, ClusterLength(at));
}

int64_t RB::GetValue(uint8_t tag, uint8_t subtag)
{
    int at = Find(tag, 0, m_size);
    int sub = at < 0 ? -1 : Find(subtag, at + 3, at + 3 + ClusterLength(at));
    if (sub < 0)
        throw ExceptionImpl("RB::GetValue", "Token/Subtoken not found.");
    return ReadInteger(sub + 3, ClusterLength(sub));
}

int64_t RB::GetCountValue(uint8_t tag)
{
    int at = Find(tag, 0, m_size);
    if (at < 0)
        throw ExceptionImpl("RB::GetCountValue", "Token not found.");
    int length = ClusterLength(at);
    int64_t sum = 0;
    // Entries of a 2-byte table id and a 4-byte count; only whole entries count.
    for (int entry = at + 3; entry + 6 <= at + 3 + length; entry += 6)
        sum += ReadInteger(entry + 2, 4);
    return sum;
}

bool RB::GetBool(uint8_t tag)
{
    return GetValue(tag, "RB::GetBool") != 0;
}

int RB::GetString(uint8_t tag, CWideString& out)
{
    int at = Find(tag, 0, m_size);
    if (at < 0)
        throw ExceptionImpl("RB::GetString", "Token not found.");
    int length = ClusterLength(at);
    out = FromCodePage(reinterpret_cast<const char*>(m_buffer.get() + at + 3), length, CodePageUtf8);
    return length;
}

}  // namespace fbl_internals
