#include "foundation/FixedBlockAlloc.h"

#include <cstdlib>
#include <new>

CFixedBlockAlloc::CFixedBlockAlloc(size_t elementSize, size_t elementsPerBlock)
    // Every element must be able to hold the free-list link and keep it aligned.
    : m_elementSize((elementSize < sizeof(Link) ? sizeof(Link) : elementSize + sizeof(Link) - 1) /
                    sizeof(Link) * sizeof(Link)),
      m_elementsPerBlock(elementsPerBlock == 0 ? 1 : elementsPerBlock)
{
}

CFixedBlockAlloc::~CFixedBlockAlloc() { FreeAll(); }

void* CFixedBlockAlloc::Alloc()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_freeList)
    {
        auto* block = static_cast<Link*>(std::malloc(sizeof(Link) + m_elementsPerBlock * m_elementSize));
        if (!block)
            throw std::bad_alloc();
        block->next = m_blocks;
        m_blocks = block;
        // Thread in reverse so that the block's first element is handed out first.
        char* first = reinterpret_cast<char*>(block + 1);
        for (size_t i = m_elementsPerBlock; i-- > 0;)
        {
            auto* element = reinterpret_cast<Link*>(first + i * m_elementSize);
            element->next = m_freeList;
            m_freeList = element;
        }
    }
    Link* element = m_freeList;
    m_freeList = element->next;
    return element;
}

void CFixedBlockAlloc::Free(void* element)
{
    if (!element)
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    auto* link = static_cast<Link*>(element);
    link->next = m_freeList;
    m_freeList = link;
}

void CFixedBlockAlloc::FreeAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    while (m_blocks)
    {
        Link* next = m_blocks->next;
        std::free(m_blocks);
        m_blocks = next;
    }
    m_freeList = nullptr;
}
