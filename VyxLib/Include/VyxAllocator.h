// The allocation interface through which buffer pools obtain their large buffers, so that an
// application can supply memory of its own for received images and live view frames.
#pragma once

#include <cstddef>

namespace Ovrel {
namespace Vyx {

// Allocate answers a block of at least size elements and throws (std::bad_alloc or another
// exception) when it cannot; Free gives back a block that Allocate answered and must accept null.
// A buffer pool calls both under its own lock, possibly from several threads over its life, so an
// implementation that keeps state guards it itself.
template <class T>
class IAllocator {
public:
    virtual T* Allocate(std::size_t size) = 0;
    virtual void Free(T* pointer) = 0;
    virtual ~IAllocator() = default;
};

} // namespace Vyx
} // namespace Ovrel
