#pragma once
// The legacy 71-bit column set: one id (0 to 70) per column of the older
// file model, kept as three 32-bit words (id n is bit n mod 32 of word n / 32).
#include <bitset>
#include <cstdint>

namespace drusk::qzdba15 {

template <size_t N>
class CQZDBFlag : public std::bitset<N>
{
public:
    CQZDBFlag() = default;
    explicit CQZDBFlag(const std::bitset<N>& bits) : std::bitset<N>(bits) {}
};

class CQZDBCol : public CQZDBFlag<71>
{
public:
    CQZDBCol() = default;
    // The set of one id; 71 or more raises std::out_of_range.
    static CQZDBCol Of(size_t id)
    {
        CQZDBCol c;
        c.set(id);
        return c;
    }
    explicit CQZDBCol(const std::bitset<71>& bits) : CQZDBFlag<71>(bits) {}

    uint32_t Word(int index) const
    {
        uint32_t w = 0;
        for (size_t b = 0; b < 32; ++b)
        {
            const size_t id = static_cast<size_t>(index) * 32 + b;
            if (id < 71 && test(id))
                w |= 1u << b;
        }
        return w;
    }
    CQZDBCol& Include(const CQZDBCol& other)
    {
        *this |= other;
        return *this;
    }
    // The lowest id in the set, -1 for the empty set.
    int Lowest() const
    {
        for (size_t i = 0; i < 71; ++i)
            if (test(i))
                return static_cast<int>(i);
        return -1;
    }
};

}  // namespace drusk::qzdba15
