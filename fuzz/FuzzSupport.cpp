// The shared pieces of the fuzz targets.

#include "FuzzSupport.h"

#include "OvrelUniversalFunPtr_Template.h"
#include "OvrelUniversalLogMsg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Fuzz {

namespace {

// Ends the process when the log reports an internal error or a failed assertion, and cuts fuzz
// input into integers, byte runs and framed messages. TrapInternalErrors registers this handler,
// which hands the fatal kinds to Fail. TakeMessage draws on InputCursor, whose position moves
// forward and stops at the end of the input.
void OnLogMessage(Universal::EnumLogMsgType type, const wchar_t* line)
{
    static const bool echo = std::getenv("OVREL_FUZZ_LOG") != nullptr;
    if (echo && line != nullptr)
        std::fprintf(stderr, "%ls", line);
    if (type != Universal::kLogMsgType_InternalError && type != Universal::kLogMsgType_Assertion)
        return;
    std::string text;
    // Characters outside printable ASCII, newline excepted, become '?'; a null line gives an empty
    // text.
    for (const wchar_t* p = line; p != nullptr && *p != L'\0'; ++p)
        text += (*p >= 0x20 && *p < 0x7F) || *p == L'\n' ? char(*p) : '?';
    Fail("camera data led to an internal error or a failed assertion: %s", text.c_str());
}

} // namespace

void TrapInternalErrors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Universal::LogMsgManager::AddHandler(Universal::LogMsgHandler(
            Universal::PointerFunctionObject2<void, Universal::EnumLogMsgType, const wchar_t*>(&OnLogMessage)));
    });
}

void Fail(const char* format, ...)
{
    std::fputs("FUZZ DEFECT: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::abort();
}

std::uint8_t InputCursor::U8()
{
    return Empty() ? 0 : m_data[m_position++];
}

std::uint16_t InputCursor::U16()
{
    // Read in a statement of its own because the operands of | have no fixed order: bytes 34 12
    // must give 0x1234.
    const std::uint16_t low = U8();
    return std::uint16_t(low | (U8() << 8));
}

std::uint32_t InputCursor::U32()
{
    const std::uint32_t low = U16();
    return low | (std::uint32_t(U16()) << 16);
}

Bytes InputCursor::Take(std::size_t count)
{
    // Keeps the position within the size, since Left() would otherwise wrap around.
    if (count > Left())
        count = Left();
    Bytes bytes(m_data + m_position, m_data + m_position + count);
    m_position += count;
    return bytes;
}

FramedMessage TakeMessage(InputCursor& input, std::uint32_t limit, bool wrapSizes)
{
    FramedMessage message;
    message.bytes = input.Take(16);
    message.bytes.resize(16, 0);
    message.headerSize = LoadU16(message.bytes.data() + 6);
    message.messageSize = LoadU32(message.bytes.data() + 8);
    if (wrapSizes && message.messageSize > limit) {
        // With limit 100, a size of 250 becomes 250 % 101 = 48. The result can fall below the
        // header size, which the next check marks malformed. A limit of 0xFFFFFFFF never gets
        // here, so the divisor is not zero.
        message.messageSize %= limit + 1;
        StoreU32(message.bytes.data() + 8, message.messageSize);
    }
    message.malformed = message.headerSize < 16 || message.messageSize < message.headerSize;
    if (message.malformed)
        return message;
    message.oversized = message.messageSize > limit;
    const std::uint32_t wanted = message.oversized ? message.headerSize : message.messageSize;
    // Reached only by an oversized message whose header alone exceeds the limit; it keeps just its
    // first 16 bytes.
    if (wanted > limit)
        return message;
    // Cannot wrap: the malformed check has ensured that wanted is at least 16.
    const Bytes rest = input.Take(wanted - 16);
    message.bytes.insert(message.bytes.end(), rest.begin(), rest.end());
    message.bytes.resize(wanted, 0);
    return message;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        // Asks once more, so that a condition met during the last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace Fuzz
} // namespace Vyx
} // namespace Ovrel
