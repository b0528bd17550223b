#pragma once
// The keyed, reversible scrambler of the stored passwords ("Password",
// "Returnvalue") and the generator of those passwords: one implementation
// for the current access library and the conversion library, which read and
// write the same registry values.
#include <cstdint>

struct TScramblerParameters
{
    char* keyA = nullptr;  // 10 characters
    char* keyB = nullptr;  // 4 characters
    char* keyC = nullptr;  // 40 characters: round keys and round offsets
    int32_t masked = 0;
    uint8_t mask = 0;
    int32_t lengthA = 0;
    int32_t lengthB = 0;
    int32_t lengthC = 0;
    int32_t mode = 0;
    // The key strings live in the block itself.
    char storage[61] = {};
};

// Fills the block from the library's masked key material.
void BuildScramblerParameters(TScramblerParameters& parameters);

class CPasswordScrambler
{
public:
    // 1 done, 0 refused (no buffer, a length that is not positive and even,
    // no parameters); a refused buffer is left as it was.
    int Encode(uint8_t* buffer, int32_t length, TScramblerParameters* parameters);
    int Decode(uint8_t* buffer, int32_t length, TScramblerParameters* parameters);
    static void PermuteBits(uint16_t* words, int32_t count, int32_t step, int32_t offset);
    static void UnpermuteBits(uint16_t* words, int32_t count, int32_t step, int32_t offset);
    static void ToggleKeyMask(TScramblerParameters& parameters);

    // The 32-byte form the access maps store, with the library's parameters.
    static bool Encode32(uint8_t buffer[32]);
    static bool Decode32(uint8_t buffer[32]);

private:
    int32_t m_reserved[2] = {0, 0};
};

// The scrambler with the library's own parameters, on a 32-byte buffer.
bool ScrambleStoredPassword(uint8_t buffer[32]);
bool UnscrambleStoredPassword(uint8_t buffer[32]);
// The stored form of a password, checked by reading it back: false when the
// scrambled form does not give the password again.
bool ScrambleStoredPasswordChecked(const uint8_t password[32], uint8_t scrambled[32]);

// The standard CRC-32 (reflected 0xEDB88320, initial and final complement).
uint32_t Crc32(const uint8_t* data, int32_t length);

// Whether a character may stand in a generated password.
bool IsPasswordCharacter(int c);

// 31 distinct password characters at positions 30 down to 0 and a NUL, drawn
// from the system's random source.
void GeneratePasswordBuffer(uint8_t buffer[32]);
