#pragma once

#include <cstddef>
#include <mutex>

// A pool of equal-sized elements carved from blocks taken from the heap. Memory
// goes back to the heap only through FreeAll (or the destructor).
class CFixedBlockAlloc
{
public:
    CFixedBlockAlloc(size_t elementSize, size_t elementsPerBlock);
    ~CFixedBlockAlloc();
    CFixedBlockAlloc(const CFixedBlockAlloc&) = delete;
    CFixedBlockAlloc& operator=(const CFixedBlockAlloc&) = delete;

    // Throws std::bad_alloc when the heap refuses a new block; the lock is not
    // held afterwards.
    void* Alloc();
    void Free(void* element);
    void FreeAll();

    size_t GetElementSize() const { return m_elementSize; }
    size_t GetElementsPerBlock() const { return m_elementsPerBlock; }

private:
    struct Link
    {
        Link* next;
    };

    size_t m_elementSize;
    size_t m_elementsPerBlock;
    Link* m_freeList = nullptr;
    Link* m_blocks = nullptr;
    std::mutex m_lock;
};
