// The data path of a channel: Write cuts a buffer into Data packets, Read fills a buffer from the
// payloads that arrive, and the state thread's delivery step hands each payload to the pending Read.
#include "VyxChannel.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelPlatformWaitList.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Ovrel {
namespace Vyx {

Platform::EnumIoResult Channel::Write(const void* data, u32 size, const Transport::AbortObjects& abortObjects,
                                      u32* bytesWritten, u32 timeoutMs)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (size == 0)
        return Platform::kIoResult_Success;
    if (data == nullptr)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Vyx channel."),
                                   L"Write()");

    if (GetState() != kChannelState_Open || !m_transport.IsOpen())
        return Platform::kIoResult_Closed;
    if (!m_transport.IsConnected())
        return Platform::kIoResult_Disconnected;

    if (m_transport.IsDebug())
        timeoutMs = Platform::kInfiniteTimeout;
    const u64 start = Platform::GetTickCountMs();
    const u8* next = static_cast<const u8*>(data);
    u32 remaining = size;
    for (;;) {
        const u32 payloadLength = std::min<u32>(remaining, GetMaxPayloadLength());
        const CommonPacketHeader header =
            MakePacketHeader(kPacketType_Data, m_channel, m_subChannel, static_cast<u16>(payloadLength), 0);

        if (!abortObjects.empty()) {
            u32 index = 0;
            if (Platform::WaitMultiple(&index, static_cast<u32>(abortObjects.size()), abortObjects.data(), false, 0))
                return Platform::kIoResult_Aborted;
        }
        if (GetState() != kChannelState_Open || !m_transport.IsOpen())
            return Platform::kIoResult_Closed;
        if (!m_transport.IsConnected())
            return Platform::kIoResult_Disconnected;

        const Platform::EnumIoResult result = m_transport.WritePacket(header, next, &m_dataGate);
        if (result != Platform::kIoResult_Success)
            return result;
        next += payloadLength;
        remaining -= payloadLength;
        if (bytesWritten != nullptr)
            *bytesWritten += payloadLength;
        if (remaining == 0)
            return Platform::kIoResult_Success;
        if (timeoutMs != Platform::kInfiniteTimeout && Platform::GetTickCountMs() - start >= timeoutMs)
            return Platform::kIoResult_Timeout;
    }
}

Platform::EnumIoResult Channel::Read(void* destination, u32 size, const Transport::AbortObjects& abortObjects,
                                     u32* bytesRead, u32 timeoutMs)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    if (size == 0)
        return Platform::kIoResult_Success;
    if (destination == nullptr)
        OVREL_THROW_INTERNAL_ERROR(Universal::ModuleError(Universal::kGeneralError_InvalidParameter, L"Vyx channel."),
                                   L"Read()");

    if (GetState() != kChannelState_Open || !m_transport.IsOpen())
        return Platform::kIoResult_Closed;
    if (!m_transport.IsConnected())
        return Platform::kIoResult_Disconnected;

    {
        Platform::ScopedLock lock(m_readMutex);
        if (m_pReadDestination != nullptr)
            OVREL_THROW_INTERNAL_ERROR(
                Universal::ModuleError(Universal::kGeneralError_NotSupported,
                                       L"Only one read may be active at a time for each channel."),
                nullptr);
        m_pReadDestination = static_cast<u8*>(destination);
        m_readRemaining = size;
        m_readDone.Reset();
        m_readRequest.Set();
    }

    if (m_transport.IsDebug())
        timeoutMs = Platform::kInfiniteTimeout;

    // Indices 0 to 2 are the channel's own; the caller's abort objects follow.
    Platform::WaitList waitList(3, &abortObjects);
    waitList[0] = &m_readDone;
    waitList[1] = &m_notOpenEvent;
    waitList[2] = static_cast<Platform::BaseWaitObject*>(&m_receiveThread);

    Platform::EnumIoResult result = Platform::kIoResult_Aborted;
    u32 remaining = size;
    try {
        u32 index = 0xFFFFFFFFu;
        if (!Platform::WaitMultiple(&index, waitList.size(), waitList.data(), false, timeoutMs)) {
            result = Platform::kIoResult_Timeout;
        } else if (index == 0) {
            result = Platform::kIoResult_Success;
        } else if (index == 1) {
            result = Platform::kIoResult_Closed;
        } else if (index == 2) {
            if (!m_transport.IsConnected())
                result = Platform::kIoResult_Disconnected;
            else if (GetState() == kChannelState_Open && m_transport.IsOpen())
                result = Platform::kIoResult_Aborted;
            else
                result = Platform::kIoResult_Closed;
        } else {
            result = Platform::kIoResult_Aborted;
        }
    } catch (...) {
        Platform::ScopedLock lock(m_readMutex);
        m_readDone.Reset();
        m_readRequest.Reset();
        m_pReadDestination = nullptr;
        m_readRemaining = 0;
        throw;
    }

    {
        Platform::ScopedLock lock(m_readMutex);
        remaining = m_readRemaining;
        m_readDone.Reset();
        m_readRequest.Reset();
        m_pReadDestination = nullptr;
        m_readRemaining = 0;
    }
    // Bytes that arrived whole count as read whatever else ended the wait at the same moment, so that
    // the caller's view of the stream matches what was taken from it.
    if (remaining == 0)
        result = Platform::kIoResult_Success;
    if (bytesRead != nullptr)
        *bytesRead = size - remaining;
    return result;
}

void Channel::SetNoReader(bool noReader)
{
    if (noReader)
        m_noReaderEvent.Set();
    else
        m_noReaderEvent.Reset();
}

bool Channel::HasNoReader()
{
    return m_noReaderEvent.IsSet();
}

void Channel::DeliverData(const u8* payload, u32 size)
{
    // Indices: 0 a Read waits; 1 to 3 end the delivery; 4 the channel is marked as having no reader.
    Platform::BaseWaitObject* const waitList[] = {&m_readRequest, m_stateThread.GetStopEvent(), &m_offlineRequest,
                                                  &m_closeRequest, &m_noReaderEvent};
    u32 offset = 0;
    while (offset < size) {
        u32 index = 0xFFFFFFFFu;
        Platform::WaitMultiple(&index, static_cast<u32>(sizeof(waitList) / sizeof(waitList[0])), waitList, false,
                               Platform::kInfiniteTimeout);
        if (index == 4) {
            Universal::LogWarning(L"Vyx channel %u.%u has no reader: dropping %u bytes of data.", unsigned(m_channel),
                                  unsigned(m_subChannel), unsigned(size - offset));
            return;
        }
        if (index != 0)
            return;
        Platform::ScopedLock lock(m_readMutex);
        if (m_pReadDestination == nullptr || m_readRemaining == 0)
            continue; // the Read ended meanwhile: wait for the next one
        const u32 count = std::min(m_readRemaining, size - offset);
        std::memcpy(m_pReadDestination, payload + offset, count);
        m_pReadDestination += count;
        m_readRemaining -= count;
        offset += count;
        if (m_readRemaining == 0) {
            m_readRequest.Reset();
            m_readDone.Set();
        }
    }
}

// A stream's Data packets would otherwise each pass to the state thread and be waited for back, two
// hand-offs between threads per packet. The short way is taken only where the state thread would do
// just the same at once: it has no packet in hand (so the order of packets holds), no request waits
// for it, the channel is Open (held so under the state mutex while the payload is copied), the
// packet needs no check that could answer it with an error, and the pending Read takes the whole
// payload. Everything else goes the usual way.
bool Channel::DeliverDirect(const u8* packet)
{
    const CommonPacketHeader header = CommonPacketHeader::Decode(packet);
    if (header.packetType != kPacketType_Data || header.channelNumber != m_channel ||
        header.subChannelNumber != m_subChannel || header.headerLength < kPacketHeaderLength ||
        header.PacketLength() > kMaxPacketLength)
        return false;
    if (!m_packetConsumed.IsSet() || !m_readRequest.IsSet() || m_offlineRequest.IsSet() || m_closeRequest.IsSet())
        return false;
    // Never waits for the state thread: while it holds the state mutex it is busy with a request.
    Platform::ScopedLock stateLock(m_stateMutex, true);
    if (!stateLock.IsLocked() || m_state.load() != kChannelState_Open)
        return false;
    Platform::ScopedLock lock(m_readMutex);
    if (m_pReadDestination == nullptr || m_readRemaining < header.payloadLength)
        return false;
    std::memcpy(m_pReadDestination, packet + header.headerLength, header.payloadLength);
    m_pReadDestination += header.payloadLength;
    m_readRemaining -= header.payloadLength;
    if (m_readRemaining == 0) {
        m_readRequest.Reset();
        m_readDone.Set();
    }
    return true;
}

} // namespace Vyx
} // namespace Ovrel
