// Counters the benchmarks read: this program's memcpy, memmove and operator new count before they
// hand over to the C library's, and the peak memory comes from /proc/self/status.
#include "BenchCounters.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <sys/prctl.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Measures large copies and heap allocations by replacing memcpy, memmove and the allocation
// operators for the whole program. Constructing a Counting learns the program's name and the fake
// libusb's addresses, zeroes the totals and then opens the g_counting gate; its destructor closes
// the gate. In between, the replacements pass their caller's address to CountCopy or
// CountAllocation, which choose a total by caller and thread. The hooks run on many threads at
// once, so the shared totals and ranges are atomics. Memory and processor figures come from /proc
// and the process clock and need no Counting.
#define OVREL_BENCH_NO_COUNTING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OVREL_BENCH_NO_COUNTING 1
#endif
#endif

namespace Ovrel {
namespace Vyx {
namespace Bench {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_libraryCopied{0};
std::atomic<uint64_t> g_otherCopied{0};
std::atomic<uint64_t> g_linkCopied{0};
std::atomic<uint64_t> g_intoRanges{0};
std::atomic<uint64_t> g_libraryAllocations{0};

constexpr int kMaxRanges = 8;
// Covers begin up to but not including end. A begin of 0 marks the slot as free.
struct Range {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
};
Range g_ranges[kMaxRanges];

// The program's own name, which the threads it does not name keep.
char g_programName[16] = {};

// The address ranges of the fake libusb's loaded segments, found when counting starts.
constexpr int kMaxFakeRanges = 8;
// Unused slots hold 0 for both ends and so match no address.
std::atomic<uintptr_t> g_fakeBegin[kMaxFakeRanges];
std::atomic<uintptr_t> g_fakeEnd[kMaxFakeRanges];

// Called by dl_iterate_phdr once per loaded object; returning 0 lets the walk go on. An object is
// taken when its path contains the name searched for.
int CollectFakeRanges(dl_phdr_info* info, std::size_t, void* data)
{
    int& used = *static_cast<int*>(data);
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "fakeusb") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && used < kMaxFakeRanges; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        // Segment addresses are relative to where the object was loaded: a load address of
        // 0x7f0000000000 and p_vaddr 0x1000 with p_memsz 0x2000 give 0x7f0000001000 up to
        // 0x7f0000003000.
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        g_fakeBegin[used].store(begin);
        g_fakeEnd[used].store(begin + segment.p_memsz);
        ++used;
    }
    return 0;
}

void FindFakeRanges()
{
    for (int i = 0; i < kMaxFakeRanges; ++i) {
        g_fakeBegin[i].store(0);
        g_fakeEnd[i].store(0);
    }
    int used = 0;
    // Sees only what is loaded at this moment, so the fake library must be loaded before the
    // Counting is constructed for its copies to be told apart.
    dl_iterate_phdr(&CollectFakeRanges, &used);
}

#ifndef OVREL_BENCH_NO_COUNTING
// 1 for the library's threads, 0 for the others, -1 not known yet. The platform names its threads
// before they run their work, so a thread's kind is settled by its first large copy or allocation.
thread_local int t_libraryThread = -1;

bool IsLibraryThread()
{
    // The answer is kept for the thread's lifetime, which saves a system call per copy; a later
    // change of the thread's name has no effect.
    if (t_libraryThread < 0) {
        char name[16] = {};
        prctl(PR_GET_NAME, name, 0, 0, 0);
        t_libraryThread = std::strncmp(name, g_programName, sizeof(name)) != 0 ? 1 : 0;
    }
    return t_libraryThread == 1;
}

// Whether the caller's code lies in the fake libusb.
bool CalledFromFakeUsb(const void* caller)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < kMaxFakeRanges; ++i) {
        if (at >= g_fakeBegin[i].load(std::memory_order_relaxed) && at < g_fakeEnd[i].load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

// A copy goes into exactly one of the three origin totals and, if it lands in a registered range,
// into g_intoRanges as well. An 8192-byte copy by a library thread into a pool buffer adds 8192 to
// both g_libraryCopied and g_intoRanges. Only the first destination byte is tested.
void CountCopy(void* destination, std::size_t size, const void* caller)
{
    if (size < kLargeCopyBytes || !g_counting.load(std::memory_order_relaxed))
        return;
    if (CalledFromFakeUsb(caller))
        g_linkCopied.fetch_add(size, std::memory_order_relaxed);
    else if (IsLibraryThread())
        g_libraryCopied.fetch_add(size, std::memory_order_relaxed);
    else
        g_otherCopied.fetch_add(size, std::memory_order_relaxed);
    const uintptr_t at = reinterpret_cast<uintptr_t>(destination);
    for (const Range& range : g_ranges) {
        if (at >= range.begin.load(std::memory_order_relaxed) && at < range.end.load(std::memory_order_relaxed)) {
            g_intoRanges.fetch_add(size, std::memory_order_relaxed);
            // Stops at the first match, so overlapping ranges do not count one copy twice.
            break;
        }
    }
}

// The fake libusb's own allocations run on the library's event thread too; they are the device's.
void CountAllocation(const void* caller)
{
    // The gate must be tested first. Before the first Counting g_programName is empty, so
    // IsLibraryThread would take any named thread for the library's and keep that answer.
    if (g_counting.load(std::memory_order_relaxed) && IsLibraryThread() && !CalledFromFakeUsb(caller))
        g_libraryAllocations.fetch_add(1, std::memory_order_relaxed);
}

using CopyFunction = void* (*)(void*, const void*, std::size_t);

// The C library's function of that name: the next definition after this program's.
CopyFunction NextCopyFunction(const char* name)
{
    // RTLD_NEXT skips this program's own definition; finding that one would make the replacement
    // call itself without end.
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "vyx_bench: the C library's %s is not found\n", name);
        std::abort();
    }
    return reinterpret_cast<CopyFunction>(found);
}

// Follows the standard contract of operator new: retry after each call of the new-handler, and
// throw once none is installed. The request is counted once, however many retries it takes.
void* AllocateOrThrow(std::size_t size, const void* caller)
{
    CountAllocation(caller);
    // malloc(0) may return null, which the loop would take for a lack of memory.
    if (size == 0)
        size = 1;
    for (;;) {
        if (void* memory = std::malloc(size))
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}
#endif

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The colon test makes the field match as a whole name and not as the start of a longer
        // one. From "VmHWM:   20480 kB" strtol skips the blanks and returns 20480. Without a
        // matching line the result is -1.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return -1;
}

} // namespace

bool Available()
{
#ifdef OVREL_BENCH_NO_COUNTING
    return false;
#else
    return true;
#endif
}

Counting::Counting()
{
    // Takes the name of the constructing thread, so a Counting belongs on a thread that still
    // carries the program's name.
    prctl(PR_GET_NAME, g_programName, 0, 0, 0);
    FindFakeRanges();
    for (Range& range : g_ranges) {
        range.begin.store(0);
        range.end.store(0);
    }
    g_libraryCopied.store(0);
    g_otherCopied.store(0);
    g_linkCopied.store(0);
    g_intoRanges.store(0);
    g_libraryAllocations.store(0);
    // Opened last, so that no hook counts against a half-reset state.
    g_counting.store(true);
}

Counting::~Counting()
{
    // The totals stay as they are, so Counts can still be read until the next Counting zeroes
    // them.
    g_counting.store(false);
}

CountsSnapshot Counts()
{
    // The totals are loaded one after another, so a snapshot taken while threads are still copying
    // does not show a single instant.
    CountsSnapshot counts;
    counts.libraryCopiedBytes = g_libraryCopied.load();
    counts.otherCopiedBytes = g_otherCopied.load();
    counts.linkCopiedBytes = g_linkCopied.load();
    counts.intoRangesBytes = g_intoRanges.load();
    counts.libraryAllocations = g_libraryAllocations.load();
    return counts;
}

void RegisterRange(const void* begin, std::size_t size)
{
    static std::mutex mutex;
    // Keeps two registering threads from claiming the same free slot.
    std::lock_guard<std::mutex> lock(mutex);
    for (Range& range : g_ranges) {
        if (range.begin.load() == 0) {
            // The end goes in before begin, because a non-zero begin is what marks the slot as
            // taken. With all eight slots in use the range is not recorded.
            range.end.store(reinterpret_cast<uintptr_t>(begin) + size);
            range.begin.store(reinterpret_cast<uintptr_t>(begin));
            return;
        }
    }
}

void UnregisterRange(const void* begin)
{
    for (Range& range : g_ranges) {
        // Needs the exact address given to RegisterRange; one from inside the range matches
        // nothing.
        if (range.begin.load() == reinterpret_cast<uintptr_t>(begin)) {
            range.begin.store(0);
            range.end.store(0);
        }
    }
}

double PeakMemoryMiB()
{
    // The kernel reports KiB, so 20480 becomes 20.0.
    return double(StatusKiB("VmHWM")) / 1024.0;
}

double CurrentMemoryMiB()
{
    return double(StatusKiB("VmRSS")) / 1024.0;
}

void ResetPeakMemory()
{
    // Writing 5 to clear_refs resets the peak resident size to the current one.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double LibraryCpuSeconds()
{
    char program[16] = {};
    {
        // /proc/self/comm holds the main thread's name, at most 15 characters, which fits the
        // buffer with its terminating zero.
        std::ifstream comm("/proc/self/comm");
        std::string name;
        std::getline(comm, name);
        std::strncpy(program, name.c_str(), sizeof(program) - 1);
    }
    double seconds = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        // Skips threads that still carry the program's name, leaving those with a name of their
        // own.
        if (name.compare(0, sizeof(program) - 1, program) == 0)
            continue;
        std::ifstream schedstat(task + "/schedstat");
        unsigned long long runNs = 0;
        // The first schedstat field is the time spent running, in nanoseconds: 2500000000 adds 2.5
        // s. If the thread ended after readdir listed it, the read fails and adds nothing.
        if (schedstat >> runNs)
            seconds += double(runNs) / 1e9;
    }
    closedir(tasks);
    return seconds;
}

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    // Whole seconds plus the nanosecond part: 3 s and 250000000 ns give 3.25.
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel

#ifndef OVREL_BENCH_NO_COUNTING
using Ovrel::Vyx::Bench::CountCopy;

extern "C" void* memcpy(void* destination, const void* source, std::size_t size)
{
    static const Ovrel::Vyx::Bench::CopyFunction next = Ovrel::Vyx::Bench::NextCopyFunction("memcpy");
    // The return address must be taken in this function; inside CountCopy it would point here and
    // not at the code that asked for the copy.
    CountCopy(destination, size, __builtin_return_address(0));
    return next(destination, source, size);
}

extern "C" void* memmove(void* destination, const void* source, std::size_t size)
{
    static const Ovrel::Vyx::Bench::CopyFunction next = Ovrel::Vyx::Bench::NextCopyFunction("memmove");
    CountCopy(destination, size, __builtin_return_address(0));
    return next(destination, source, size);
}

void* operator new(std::size_t size)
{
    // Taken here for the same reason as in memcpy: it is the address of the code that allocates.
    return Ovrel::Vyx::Bench::AllocateOrThrow(size, __builtin_return_address(0));
}

void* operator new[](std::size_t size)
{
    return Ovrel::Vyx::Bench::AllocateOrThrow(size, __builtin_return_address(0));
}

void operator delete(void* memory) noexcept
{
    // The memory came from malloc in AllocateOrThrow, so all four delete forms must end in free;
    // the sized ones ignore the size.
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#endif
