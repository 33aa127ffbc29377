// The replaced global allocation functions: every block freed by a watching thread is searched for
// its secret before it goes back to the allocator.
#include "FreedBlockWatch.h"

#include <cstdlib>
#include <new>

#include <malloc.h>
#include <string.h>

namespace {

// Only blocks freed by the watching thread while it watches are searched.
thread_local bool t_watching = false;
thread_local const void* t_secret = nullptr;
thread_local std::size_t t_secretLength = 0;
thread_local int t_blocksWithSecret = 0;

void Inspect(void* block)
{
    if (block == nullptr || !t_watching)
        return;
    if (memmem(block, malloc_usable_size(block), t_secret, t_secretLength) != nullptr)
        ++t_blocksWithSecret;
}

} // namespace

namespace Ovrel {
namespace Testing {

void WatchFreedBlocksFor(const void* secret, std::size_t length)
{
    t_secret = secret;
    t_secretLength = length;
    t_blocksWithSecret = 0;
    t_watching = true;
}

int StopWatchingFreedBlocks()
{
    t_watching = false;
    return t_blocksWithSecret;
}

} // namespace Testing
} // namespace Ovrel

void* operator new(std::size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept
{
    Inspect(block);
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    Inspect(block);
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Inspect(block);
    std::free(block);
}
