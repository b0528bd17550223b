#include "foundation/PasswordScrambler.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

// ---- the key

namespace {

constexpr uint8_t kMask = 0x5A;

// Key material as stored: each byte XOR-ed with kMask.
constexpr std::array<char, 61> MaskedKey()
{
    const char plain[] = "Q7m!xR2p#L"       // A
                         "k9Tz"             // B
                         "v3N&bH8q@Yw1$dF6jS4c%Ue0*gK5rP7a^Mz2XoLi";  // C
    std::array<char, 61> out{};
    for (size_t i = 0; i < 54; ++i)
        out[i] = static_cast<char>(plain[i] ^ kMask);
    return out;
}

constexpr std::array<char, 61> kMaskedKey = MaskedKey();

// Odd steps only: each makes the permutation of 2^k bit positions a bijection.
constexpr int32_t kSteps[22] = {37, -91, 113, 5, -27, 71, 199, -13, 59, 141, -233,
                                 17, 83, -45, 167, 29, -101, 213, 9, -77, 131, 247};

}  // namespace

void BuildScramblerParameters(TScramblerParameters& p)
{
    std::memset(p.storage, 0, sizeof(p.storage));
    // A, B and C each with a terminating (masked) NUL.
    std::memcpy(p.storage, kMaskedKey.data(), 10);
    p.storage[10] = static_cast<char>(kMask);
    std::memcpy(p.storage + 11, kMaskedKey.data() + 10, 4);
    p.storage[15] = static_cast<char>(kMask);
    std::memcpy(p.storage + 16, kMaskedKey.data() + 14, 40);
    p.storage[56] = static_cast<char>(kMask);
    p.keyA = p.storage;
    p.keyB = p.storage + 11;
    p.keyC = p.storage + 16;
    p.masked = 1;
    p.mask = kMask;
    p.lengthA = 10;
    p.lengthB = 4;
    p.lengthC = 40;
    p.mode = 1;
}

uint32_t Crc32(const uint8_t* data, int32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; i < length; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

namespace {

bool GetBit(const uint16_t* words, int32_t k)
{
    return ((words[k / 16] >> (k % 16)) & 1u) != 0;
}

void SetBit(uint16_t* words, int32_t k)
{
    words[k / 16] = static_cast<uint16_t>(words[k / 16] | (1u << (k % 16)));
}

int32_t Position(int32_t offset, int32_t i, int32_t step, int32_t n)
{
    const int64_t p = (static_cast<int64_t>(offset) + static_cast<int64_t>(i) * step) % n;
    return static_cast<int32_t>(p < 0 ? p + n : p);
}

void Permute(uint16_t* words, int32_t count, int32_t step, int32_t offset, bool inverse)
{
    const int32_t n = 16 * count;
    if (n <= 0)
        return;
    if (offset < 0)
        offset += 256;
    std::vector<uint16_t> scratch(static_cast<size_t>(count), 0);
    for (int32_t i = 0; i < n; ++i)
    {
        const int32_t p = Position(offset, i, step, n);
        if (!inverse && GetBit(words, i))
            SetBit(scratch.data(), p);
        if (inverse && GetBit(words, p))
            SetBit(scratch.data(), i);
    }
    std::copy(scratch.begin(), scratch.end(), words);
}

std::vector<uint16_t> ToWords(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return words;
}

void FromWords(const std::vector<uint16_t>& words, std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < words.size(); ++i)
    {
        bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
}

void PermuteBlock(std::vector<uint8_t>& block, int32_t step, int32_t offset, bool inverse)
{
    std::vector<uint16_t> words = ToWords(block);
    Permute(words.data(), static_cast<int32_t>(words.size()), step, offset, inverse);
    FromWords(words, block);
}

// X ^= F(Y): the CRC-32 of Y, little-endian, repeated over X.
void MixHalf(uint8_t* x, const uint8_t* y, int32_t half)
{
    const uint32_t crc = Crc32(y, half);
    for (int32_t j = 0; j < half; ++j)
        x[j] = static_cast<uint8_t>(x[j] ^ ((crc >> (8 * (j % 4))) & 0xFF));
}

void KeyHalf(uint8_t* x, int32_t half, const TScramblerParameters& p, int32_t round)
{
    for (int32_t j = 0; j < half; ++j)
        x[j] = static_cast<uint8_t>(x[j] ^ static_cast<uint8_t>(p.keyC[(j + round) % p.lengthC]));
}

}  // namespace

void CPasswordScrambler::PermuteBits(uint16_t* words, int32_t count, int32_t step, int32_t offset)
{
    Permute(words, count, step, offset, false);
}

void CPasswordScrambler::UnpermuteBits(uint16_t* words, int32_t count, int32_t step, int32_t offset)
{
    Permute(words, count, step, offset, true);
}

void CPasswordScrambler::ToggleKeyMask(TScramblerParameters& p)
{
    if (p.masked != 0)
    {
        for (int32_t i = 0; i < p.lengthA; ++i)
            p.keyA[i] = static_cast<char>(p.keyA[i] ^ p.mask);
        for (int32_t i = 0; i < p.lengthB; ++i)
            p.keyB[i] = static_cast<char>(p.keyB[i] ^ p.mask);
        for (int32_t i = 0; i < p.lengthC; ++i)
            p.keyC[i] = static_cast<char>(p.keyC[i] ^ p.mask);
    }
    else
        p.lengthC = static_cast<int32_t>(std::strlen(p.keyC));
}

namespace {

// What both directions share: the checks, the key unmasked for the call, and
// the rounds (`backwards` for decoding) on a copy that replaces the buffer
// once all of them ran. Each round works on half x keyed by half y.
template <class Round>
int RunRounds(uint8_t* buffer, int32_t length, TScramblerParameters* p, bool backwards, Round round)
{
    if (buffer == nullptr || length <= 0 || length % 2 != 0 || p == nullptr)
        return 0;
    CPasswordScrambler::ToggleKeyMask(*p);
    int result = 0;
    if (p->mode == 1 && p->lengthC > 0)
    {
        std::vector<uint8_t> copy(buffer, buffer + length);
        const int32_t half = length / 2;
        for (int32_t i = 0; i < p->lengthC; ++i)
        {
            const int32_t r = backwards ? p->lengthC - 1 - i : i;
            uint8_t* x = r % 2 == 0 ? copy.data() : copy.data() + half;
            const uint8_t* y = r % 2 == 0 ? copy.data() + half : copy.data();
            round(copy, x, y, half, r);
        }
        std::copy(copy.begin(), copy.end(), buffer);
        result = 1;
    }
    CPasswordScrambler::ToggleKeyMask(*p);
    return result;
}

}  // namespace

int CPasswordScrambler::Encode(uint8_t* buffer, int32_t length, TScramblerParameters* p)
{
    return RunRounds(buffer, length, p, false,
                     [p](std::vector<uint8_t>& copy, uint8_t* x, const uint8_t* y, int32_t half, int32_t r) {
                         PermuteBlock(copy, kSteps[r % 22], static_cast<signed char>(p->keyC[r % p->lengthC]), false);
                         MixHalf(x, y, half);
                         KeyHalf(x, half, *p, r);
                     });
}

int CPasswordScrambler::Decode(uint8_t* buffer, int32_t length, TScramblerParameters* p)
{
    return RunRounds(buffer, length, p, true,
                     [p](std::vector<uint8_t>& copy, uint8_t* x, const uint8_t* y, int32_t half, int32_t r) {
                         KeyHalf(x, half, *p, r);
                         MixHalf(x, y, half);
                         PermuteBlock(copy, kSteps[r % 22], static_cast<signed char>(p->keyC[r % p->lengthC]), true);
                     });
}

bool CPasswordScrambler::Encode32(uint8_t buffer[32])
{
    TScramblerParameters parameters;
    BuildScramblerParameters(parameters);
    CPasswordScrambler scrambler;
    return scrambler.Encode(buffer, 32, &parameters) == 1;
}

bool CPasswordScrambler::Decode32(uint8_t buffer[32])
{
    TScramblerParameters parameters;
    BuildScramblerParameters(parameters);
    CPasswordScrambler scrambler;
    return scrambler.Decode(buffer, 32, &parameters) == 1;
}

bool ScrambleStoredPassword(uint8_t buffer[32])
{
    return CPasswordScrambler::Encode32(buffer);
}

bool UnscrambleStoredPassword(uint8_t buffer[32])
{
    return CPasswordScrambler::Decode32(buffer);
}

// ---- generated passwords

bool IsPasswordCharacter(int c)
{
    return c >= 33 && c <= 126 && c != '"' && c != '\'' && c != '-' && c != '?';
}

void GeneratePasswordBuffer(uint8_t buffer[32])
{
    // The system's random source: a password seeded from a clock could be
    // guessed from the time the service started.
    bool used[128] = {};
    int position = 30;
    uint8_t pool[64];
    size_t available = 0;
    size_t next = 0;
    while (position >= 0)
    {
        if (next == available)
        {
            ssize_t got = getrandom(pool, sizeof(pool), 0);
            available = got > 0 ? static_cast<size_t>(got) : 0;
            next = 0;
            if (available == 0)
                continue;
        }
        const uint8_t r = pool[next++];
        if (r >= 188)  // 2 * 94: keeps the draw unbiased
            continue;
        const int c = 33 + r % 94;
        if (!IsPasswordCharacter(c) || used[c])
            continue;
        used[c] = true;
        buffer[position--] = static_cast<uint8_t>(c);
    }
    buffer[31] = 0;
}


bool ScrambleStoredPasswordChecked(const uint8_t password[32], uint8_t scrambled[32])
{
    std::memcpy(scrambled, password, 32);
    ScrambleStoredPassword(scrambled);
    uint8_t check[32];
    std::memcpy(check, scrambled, 32);
    UnscrambleStoredPassword(check);
    return std::memcmp(check, password, 32) == 0;
}
