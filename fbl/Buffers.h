#pragma once
// Parameter blocks sent to the client library and the result buffer its
// information replies are read from.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fbl/GDSImpl.h"
#include "foundation/WideString.h"

namespace fbl_internals {

// A growing byte block: steps of 128 bytes, an optional version byte first.
class ByteBlock
{
public:
    explicit ByteBlock(int versionByte) : m_version(versionByte) {}
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;

    const char* Data() const { return reinterpret_cast<const char*>(m_buffer.get()); }
    int Length() const { return m_used; }
    int Capacity() const { return m_capacity; }
    bool Empty() const { return m_buffer == nullptr; }
    void Reset();
    // Tag, length byte 4, the value: a number of a database's or a service
    // manager's attach.
    void Add32(uint8_t tag, int32_t value);

protected:
    // Room for n more bytes; the version byte goes in first when the block is new.
    void Grow(int n);
    void Put(uint8_t byte) { m_buffer[m_used++] = byte; }
    void Put(std::string_view bytes);

private:
    std::unique_ptr<uint8_t[]> m_buffer;
    int m_used = 0;
    int m_capacity = 0;
    int m_version;  // -1: none
};

// Database parameter block: version 1, then tag, length byte, value.
class DPB : public ByteBlock
{
public:
    explicit DPB(GDSImpl* gds) : ByteBlock(1), m_gds(gds) {}
    // Raises rather than write a length byte that cannot hold the text.
    void AddText(uint8_t tag, std::string_view text);
    void Add16(uint8_t tag, int16_t value);
    void AddFlag(uint8_t tag, bool value);
    void AddByte(uint8_t tag, uint8_t value);

private:
    GDSRef m_gds;
};

// Service parameter block: no implicit version byte.
class SPB : public ByteBlock
{
public:
    explicit SPB(GDSImpl* gds) : ByteBlock(-1), m_gds(gds) {}
    void AddByte(uint8_t byte);
    void AddTwo(uint8_t tag, uint8_t byte);
    void AddInt(uint8_t tag, int32_t value);
    // The UTF-8 length as 1 or 2 bytes; a text too long for that width raises.
    void AddText(uint8_t tag, int lengthWidth, const CWideString& text);

private:
    GDSRef m_gds;
};

// Transaction parameter block: version 3, single-byte options and counted texts.
class TPB : public ByteBlock
{
public:
    TPB() : ByteBlock(3) {}
    void AddByte(uint8_t byte);
    void AddCounted(std::string_view text);
};

// An information reply: clusters of tag, 2-byte length, value, ended by tag 1.
// Every walk stays inside the buffer and stops at the end, truncation and
// error tags, so a short or garbled reply cannot run it off the end.
class RB
{
public:
    explicit RB(GDSImpl* gds, int size = 1024);
    RB(const RB&) = delete;
    RB& operator=(const RB&) = delete;

    char* Self() { return reinterpret_cast<char*>(m_buffer.get()); }
    short Size() const { return static_cast<short>(m_size); }
    void Reset();

    int64_t GetValue(uint8_t tag, const char* context = "RB::GetValue");
    int64_t GetValue(uint8_t tag, uint8_t subtag);
    int64_t GetCountValue(uint8_t tag);
    bool GetBool(uint8_t tag);
    int GetString(uint8_t tag, CWideString& out);

private:
    // Offset of the cluster with this tag in [begin, end), or -1.
    int Find(uint8_t tag, int begin, int end) const;
    int ClusterLength(int at) const;
    int64_t ReadInteger(int at, int length) const;

    GDSRef m_gds;
    std::unique_ptr<uint8_t[]> m_buffer;
    int m_size;
};

}  // namespace fbl_internals
