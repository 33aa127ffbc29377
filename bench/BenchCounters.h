// Counters the benchmarks read: the bytes that large copies move and the heap allocations made,
// split between the library's threads and the rest, and the process's peak memory.
//
// Usage:
//
//     Counting counting;                          // counts from here until it ends (one at a time)
//     ... run the stream ...
//     const CountsSnapshot counts = Counts();     // what was counted so far
//     counts.libraryCopiedBytes / double(imageBytes);   // copies per image byte
//
// The copies are counted by this program's own memcpy and memmove, which count and then call the C
// library's; only copies of at least kLargeCopyBytes count, since image and frame bytes move in
// packets and blocks far larger than any header or record. The allocations are counted by this
// program's operator new. A thread counts as the library's when it has a name of its own (the
// platform names every thread it starts; the virtual camera's and the benchmark's threads keep the
// program's name). Copies made by the fake libusb (it stands for the device moving the bytes onto
// the bus) count apart, whatever the thread, and its allocations not at all. A copy whose
// destination lies in a registered range (the pool buffers) counts apart too. Copies the kernel
// makes (send, recv) are not seen. Built with a sanitizer, nothing is counted (Available() is
// false): the sanitizers interpose the same functions.
// Thread context: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ovrel {
namespace Vyx {
namespace Bench {

constexpr std::size_t kLargeCopyBytes = 4096;

struct CountsSnapshot {
    uint64_t libraryCopiedBytes = 0; // large copies on the library's threads, the fake's aside
    uint64_t otherCopiedBytes = 0;   // large copies on the other threads (camera, benchmark)
    uint64_t linkCopiedBytes = 0;    // large copies made inside the fake libusb
    uint64_t intoRangesBytes = 0;    // large copies whose destination lies in a registered range
    uint64_t libraryAllocations = 0; // operator new on the library's threads
};

// False when the program was built with a sanitizer: nothing is counted then.
bool Available();

// While one exists the counters run; its construction zeroes them and forgets the ranges.
class Counting {
public:
    Counting();
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
};

CountsSnapshot Counts();

// A range whose incoming copies count in intoRangesBytes (at most a few; the pool's buffers).
void RegisterRange(const void* begin, std::size_t size);
void UnregisterRange(const void* begin);

// The process's peak resident memory (VmHWM) and current (VmRSS), in MiB; ResetPeakMemory makes
// the peak start again from the current size.
double PeakMemoryMiB();
double CurrentMemoryMiB();
void ResetPeakMemory();

// The processor time of the whole process so far, in seconds: the camera's side and the host's.
double ProcessCpuSeconds();
// The processor time so far of the library's threads that still run (named ones, as above), in
// seconds; from each thread's /proc schedstat. Works with sanitizers too.
double LibraryCpuSeconds();

} // namespace Bench
} // namespace Vyx
} // namespace Ovrel
