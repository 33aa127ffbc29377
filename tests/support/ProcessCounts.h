// What the process holds, for tests that check that nothing is left behind once a component is
// gone: its threads, its open descriptors and its heap bytes in use.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

#include <dirent.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVREL_PROCESS_COUNTS_SANITIZED 1
// The sanitizers' allocators count the bytes in use; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Heap that may come and go between two measurements without counting as growth: what is set up
// lazily on the first use of a path that only a later phase takes.
constexpr long long kHeapSlackBytes = 16 * 1024;

// Entries of a directory, "." and ".." aside.
inline std::size_t CountEntries(const char* directory)
{
    DIR* dir = ::opendir(directory);
    if (dir == nullptr)
        return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count;
}

inline long long HeapInUse()
{
#ifdef OVREL_PROCESS_COUNTS_SANITIZED
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

struct ProcessCounts {
    std::size_t threads = 0;
    std::size_t descriptors = 0; // without the one that reads the list
    long long heapBytes = 0;

    static ProcessCounts Now()
    {
        ProcessCounts counts;
        counts.threads = CountEntries("/proc/self/task");
        counts.descriptors = CountEntries("/proc/self/fd") - 1;
        counts.heapBytes = HeapInUse();
        return counts;
    }

    std::string Text() const
    {
        std::ostringstream text;
        text << threads << " threads, " << descriptors << " descriptors, " << heapBytes << " heap bytes";
        return text.str();
    }
};

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
