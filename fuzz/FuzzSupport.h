// Shared pieces of the fuzz targets: the entry point every target defines, a cursor over the input,
// little-endian helpers for the harnesses' own framing, and the trap for internal errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Defined by each target; called by libFuzzer, or by the replay driver once per corpus file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace Ovrel {
namespace Vyx {
namespace Fuzz {

using Bytes = std::vector<std::uint8_t>;

// Installs, once per process, a log handler that ends the process with a report when an internal
// error or a failed assertion is posted: camera data must never lead to one. With OVREL_FUZZ_LOG set
// in the environment it also prints every log line (for looking into what an input does). Any thread.
void TrapInternalErrors();

// Ends the process with the message on stderr: a defect the target found. Any thread.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads the input front to back. Reads past the end give zeros, and Take gives fewer bytes.
class InputCursor {
public:
    InputCursor(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t Left() const { return m_size - m_position; }
    bool Empty() const { return m_position == m_size; }
    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    // Up to count bytes.
    Bytes Take(std::size_t count);
    Bytes Rest() { return Take(Left()); }
    // Whatever is left, without consuming it.
    const std::uint8_t* Here() const { return m_data + m_position; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

inline std::uint16_t LoadU16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t LoadU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline void StoreU16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = std::uint8_t(value);
    p[1] = std::uint8_t(value >> 8);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(value >> (8 * i));
}

// One message cut from an input that holds messages back to back, the way the harnesses put them on
// the stream: the 16-byte common header (zero-padded when the input ends inside it), then the rest of
// the message as its messageSize says, zero-padded when the input ends early.
//
// A messageSize above limit is, with wrapSizes, taken modulo limit + 1 and written back into the
// header, so that most inputs are whole messages the reader can finish at once. Without it the size
// stays: the message then holds its header only (when that is within the limit), and the reader
// waits out its time-out or refuses the size. A header whose sizes a reader refuses before reading on
// (header size below 16, message size below the header size) goes out alone.
struct FramedMessage {
    Bytes bytes;
    std::uint16_t headerSize = 0;
    std::uint32_t messageSize = 0;
    bool malformed = false; // header size below 16 or message size below it
    bool oversized = false; // bytes hold less than the message claims
};
FramedMessage TakeMessage(InputCursor& input, std::uint32_t limit, bool wrapSizes);

// Polls condition every millisecond until it holds or limit passes; its last answer. For the
// harnesses' own waits on the virtual camera, never for what a test would wait on.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel
