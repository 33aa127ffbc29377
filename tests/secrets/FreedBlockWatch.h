// Looks into every heap block the calling thread frees while it watches, for a copy of a secret.
// The program replaces the global allocation functions for this, so it is a test program of its own.
#pragma once

#include <cstddef>

namespace Ovrel {
namespace Testing {

// Starts watching on the calling thread for blocks freed with the given bytes in them (borrowed:
// they must outlive the watch).
void WatchFreedBlocksFor(const void* secret, std::size_t length);

// Ends the calling thread's watch; answers how many freed blocks held a copy.
int StopWatchingFreedBlocks();

// The number of blocks that the call freed on this thread with a copy of the secret in them.
template <class Call>
int FreedBlocksHolding(const void* secret, std::size_t length, Call&& call)
{
    WatchFreedBlocksFor(secret, length);
    call();
    return StopWatchingFreedBlocks();
}

} // namespace Testing
} // namespace Ovrel
