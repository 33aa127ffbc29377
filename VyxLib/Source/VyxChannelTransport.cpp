// The channel transport: owns one pipe of a camera, writes whole packets on it one at a time, and
// with its own receive thread reads each packet and hands it to the channel it is addressed to.

#include "VyxChannelTransport.h"

#include "VyxAdaptiveSpin.h"
#include "VyxTransport_Usb.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"

#include <algorithm>
#include <cstring>

namespace Ovrel {
namespace Vyx {

using Platform::EnumIoResult;
using Universal::ModuleError;

namespace {

constexpr u32 kStaleBufferSize = 1048576;

// The error that reports a failed step of the receive thread, by the step's I/O result.
ModuleError IoResultError(EnumIoResult result, const wchar_t* what)
{
    switch (result) {
    case Platform::kIoResult_Timeout: return ModuleError(Universal::kGeneralError_Timeout, what);
    case Platform::kIoResult_Closed: return ModuleError(Universal::kGeneralError_NotOpen, what);
    case Platform::kIoResult_Disconnected: return ModuleError(Universal::kGeneralError_NotConnected, what);
    default: return ModuleError(Universal::kGeneralError_UnexpectedResult, what);
    }
}

u8 ClampExponent(u8 exponent)
{
    return std::min<u8>(exponent, kMaxAlignmentExponent);
}

} // namespace

ChannelTransport::ChannelTransport(Transport::DeviceInterface& device, u32 pipeId,
                                   const ChannelTransportTimeouts& timeouts)
    : m_timeouts(timeouts),
      m_pipe(device.CreatePipe(pipeId)),
      m_writePacketBuffer(new u8[kMaxPacketLength]()),
      m_receiveThread(Universal::Format(L"Vyx ChannelTransport thread (pipe %u)",
                                        m_pipe ? m_pipe->GetPipeId() : pipeId).CStr()),
      m_discardBuffer(new u8[kMaxPacketLength]())
{
    if (!m_pipe)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidParameter,
                                               L"Vyx channel transport: the device made no pipe."),
                                   nullptr);
}

ChannelTransport::~ChannelTransport()
{
    Stop();
}

u32 ChannelTransport::GetPipeId() const
{
    return m_pipe->GetPipeId();
}

bool ChannelTransport::IsOpen() const
{
    return m_pipe->IsOpen();
}

bool ChannelTransport::IsConnected() const
{
    return !m_pipeLost.load() && m_pipe->IsConnected();
}

bool ChannelTransport::IsUsbPipe() const
{
    return dynamic_cast<Transport::UsbPipe*>(m_pipe.get()) != nullptr;
}

void ChannelTransport::SetUsbEnableBurstIn(bool enable)
{
    if (Transport::UsbPipe* usbPipe = dynamic_cast<Transport::UsbPipe*>(m_pipe.get()))
        usbPipe->SetEnableBurstIn(enable);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

EnumIoResult ChannelTransport::Start()
{
    if (m_pipe->IsOpen())
        Universal::ThrowError(ModuleError(Universal::kGeneralError_AlreadyOpen));
    try {
        m_stopping.store(false);
        m_pipeLost.store(false);
        const EnumIoResult result = m_pipe->Open();
        if (result != Platform::kIoResult_Success)
            return result;
        if (IsUsbPipe())
            EmptyPipeForStaleData();
        const Universal::MemberFunctionObject2<ChannelTransport, void, Platform::Thread_Cpp&, void*> body(
            this, &ChannelTransport::ReceiveThreadBody);
        m_receiveThread.Create(body, nullptr, Platform::kInfiniteTimeout);
        return Platform::kIoResult_Success;
    } catch (...) {
        Stop();
        throw;
    }
}

void ChannelTransport::Stop()
{
    m_stopping.store(true);
    m_pipe->Close();
    if (m_receiveThread.IsRunning()) {
        Universal::LogInfo(L"Stopping %ls", m_receiveThread.GetName().CStr());
        while (!m_receiveThread.Stop(m_timeouts.stopSliceMs))
            Universal::LogError(L"%ls taking an unexpectedly long time to stop.", m_receiveThread.GetName().CStr());
    }
    m_receiveThread.Close();
    m_pipe->Close();
}

void ChannelTransport::EmptyPipeForStaleData()
{
    if (!m_pipe->Flush())
        Universal::LogWarning(L"VyxChannelTransport::EmptyPipeForStaleData(): Failed to flush pipe!");
    Universal::LogDebug(L"VyxChannelTransport::EmptyPipeForStaleData(): Reading stale data after pipe-flush...");
    SetUsbEnableBurstIn(true);
    const u64 start = Platform::GetTickCountMs();
    std::unique_ptr<u8[]> buffer(new u8[kStaleBufferSize]);
    u32 total = 0;
    for (;;) {
        u32 bytesRead = 0;
        const EnumIoResult result = m_pipe->Read(buffer.get(), kStaleBufferSize, nullptr, &bytesRead,
                                                 m_timeouts.staleReadMs);
        total += bytesRead;
        if (bytesRead == 0) {
            Universal::LogDebug(L"VyxChannelTransport::EmptyPipeForStaleData(): Breaking out - pipe.Read() "
                                L"result=%u, bytesRead=%u",
                                static_cast<unsigned>(result), bytesRead);
            break;
        }
        if (Platform::GetTickCountMs() - start >= m_timeouts.staleDrainLimitMs) {
            Universal::LogWarning(L"VyxChannelTransport::EmptyPipeForStaleData(): Takes too long time (%u) "
                                  L"(read: %u bytes). Aborting.",
                                  m_timeouts.staleDrainLimitMs, total);
            break;
        }
    }
    if (total != 0)
        Universal::LogInfo(L"VyxChannelTransport::EmptyPipeForStaleData(): Out after reading: %u", total);
    SetUsbEnableBurstIn(false);
}

// ---------------------------------------------------------------------------------------------
// Channel bookkeeping

ChannelTransport::ChannelState& ChannelTransport::FindOrMakeRecord(u8 channel, u8 subChannel)
{
    std::unique_ptr<ChannelState>& slot = m_channels[ChannelKey(channel, subChannel)];
    if (!slot) {
        slot.reset(new ChannelState());
        slot->channel = channel;
        slot->subChannel = subChannel;
        slot->valid = true;
        slot->unregistered.Set();
    }
    return *slot;
}

ChannelTransport::ChannelState* ChannelTransport::FindRecord(u8 channel, u8 subChannel)
{
    const auto it = m_channels.find(ChannelKey(channel, subChannel));
    return it == m_channels.end() ? nullptr : it->second.get();
}

void ChannelTransport::RecomputeSummaries()
{
    bool debug = false;
    u32 timeoutMs = 0;
    for (const auto& entry : m_channels) {
        const ChannelState& record = *entry.second;
        if (!record.registered)
            continue;
        debug = debug || record.debug;
        timeoutMs = std::max(timeoutMs, record.timeoutMs);
    }
    m_debug.store(debug);
    m_writeTimeoutMs.store(timeoutMs);
}

void ChannelTransport::RegisterChannel(u8 channel, u8 subChannel, bool registered)
{
    Platform::ScopedLock lock(m_stateMutex);
    ChannelState& record = FindOrMakeRecord(channel, subChannel);
    if (record.registered == registered)
        return;
    record.registered = registered;
    if (registered)
        record.unregistered.Reset();
    else
        record.unregistered.Set();
    RecomputeSummaries();
}

void ChannelTransport::SetChannelDebug(u8 channel, u8 subChannel, bool debug)
{
    Platform::ScopedLock lock(m_stateMutex);
    ChannelState& record = FindOrMakeRecord(channel, subChannel);
    if (record.debug == debug)
        return;
    record.debug = debug;
    if (record.registered)
        RecomputeSummaries();
}

void ChannelTransport::SetChannelTimeout(u8 channel, u8 subChannel, u32 timeoutMs)
{
    Platform::ScopedLock lock(m_stateMutex);
    ChannelState& record = FindOrMakeRecord(channel, subChannel);
    if (record.timeoutMs == timeoutMs)
        return;
    record.timeoutMs = timeoutMs;
    if (record.registered)
        RecomputeSummaries();
}

void ChannelTransport::SetChannelAlignment(u8 channel, u8 subChannel, u8 writeExponent, u8 readExponent)
{
    Platform::ScopedLock lock(m_stateMutex);
    ChannelState& record = FindOrMakeRecord(channel, subChannel);
    record.writeAlignment = ClampExponent(writeExponent);
    record.readAlignment = ClampExponent(readExponent);
}

ChannelTransport::ChannelSettings ChannelTransport::GetChannelSettings(u8 channel, u8 subChannel)
{
    Platform::ScopedLock lock(m_stateMutex);
    ChannelSettings settings;
    if (const ChannelState* record = FindRecord(channel, subChannel)) {
        settings.registered = record->registered;
        settings.debug = record->debug;
        settings.timeoutMs = record->timeoutMs;
        settings.writeAlignment = record->writeAlignment;
        settings.readAlignment = record->readAlignment;
    }
    return settings;
}

bool ChannelTransport::IsDebug() const
{
    return m_debug.load();
}

u32 ChannelTransport::GetWriteTimeoutMs() const
{
    return m_writeTimeoutMs.load();
}

// ---------------------------------------------------------------------------------------------
// Writing

EnumIoResult ChannelTransport::WritePacket(const u8* packet)
{
    return WriteLocked(CommonPacketHeader::Decode(packet), packet, nullptr, nullptr);
}

EnumIoResult ChannelTransport::WritePacket(const CommonPacketHeader& header, const u8* payload,
                                           const std::atomic<bool>* gate)
{
    return WriteLocked(header, nullptr, payload, gate);
}

EnumIoResult ChannelTransport::WriteLocked(const CommonPacketHeader& header, const u8* packet, const u8* payload,
                                           const std::atomic<bool>* gate)
{
    if (!m_pipe->IsOpen())
        return Platform::kIoResult_Closed;
    if (!IsConnected())
        return Platform::kIoResult_Disconnected;

    Platform::ScopedLock writeLock(m_writeMutex);
    if (gate != nullptr && !gate->load())
        return Platform::kIoResult_Closed;
    if (!m_pipe->IsOpen())
        return Platform::kIoResult_Closed;
    if (!IsConnected())
        return Platform::kIoResult_Disconnected;

    ChannelState* record = nullptr;
    u8 exponent = 0;
    {
        Platform::ScopedLock stateLock(m_stateMutex);
        record = &FindOrMakeRecord(header.channelNumber, header.subChannelNumber);
        if (!record->registered)
            return Platform::kIoResult_Closed;
        exponent = record->writeAlignment;
    }
    const u32 alignmentMask = (u32(1) << exponent) - 1;

    const u8* bytes = packet;
    CommonPacketHeader written = header;
    const bool misaligned = (header.PacketLength() & alignmentMask) != 0;
    if (packet == nullptr || misaligned) {
        if (packet != nullptr && header.paddingLength != 0)
            Universal::LogWarning(L"Vyx channel write packet is misaligned. Correcting.");
        // Assembled with fresh padding: the header (any bytes beyond the 16 known ones come from the
        // packet, or are zero), the payload, then zero bytes up to the alignment.
        u8* buffer = m_writePacketBuffer.get();
        const u32 unpadded = u32(header.headerLength) + header.payloadLength;
        const u32 remainder = unpadded & alignmentMask;
        written.paddingLength = static_cast<u8>(remainder == 0 ? 0 : (alignmentMask + 1) - remainder);
        const u32 headerExtra = header.headerLength > kPacketHeaderLength ? header.headerLength - kPacketHeaderLength : 0;
        written.Encode(buffer);
        if (headerExtra != 0) {
            if (packet != nullptr)
                std::memcpy(buffer + kPacketHeaderLength, packet + kPacketHeaderLength, headerExtra);
            else
                std::memset(buffer + kPacketHeaderLength, 0, headerExtra);
        }
        const u8* source = packet != nullptr ? packet + header.headerLength : payload;
        if (header.payloadLength != 0)
            std::memcpy(buffer + header.headerLength, source, header.payloadLength);
        std::memset(buffer + unpadded, 0, written.paddingLength);
        if ((written.PacketLength() & alignmentMask) != 0)
            OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                       L"(m_writePacketBuffer.PacketLength() & alignmentMask) == 0");
        bytes = buffer;
    }

    const Transport::AbortObjects abortObjects{&record->unregistered};
    const EnumIoResult result = WriteToPipe(bytes, written, &abortObjects);
    return result == Platform::kIoResult_Aborted ? Platform::kIoResult_Closed : result;
}

EnumIoResult ChannelTransport::WriteToPipe(const u8* bytes, const CommonPacketHeader& header,
                                           const Transport::AbortObjects* abortObjects)
{
    u32 timeoutMs = Platform::kInfiniteTimeout;
    if (!m_debug.load()) {
        timeoutMs = m_writeTimeoutMs.load();
        // With no channel registered there is no write time-out to take; 0 would give up at once.
        if (timeoutMs == 0)
            timeoutMs = m_timeouts.unregisteredWriteTimeoutMs;
    }
    u32 bytesWritten = 0;
    const EnumIoResult result = m_pipe->Write(bytes, header.PacketLength(), abortObjects, &bytesWritten, timeoutMs);
    if (result == Platform::kIoResult_Timeout)
        Universal::LogError(L"Vyx channel %u.%u write timeout.", header.channelNumber, header.subChannelNumber);
    else if (result != Platform::kIoResult_Success)
        Universal::LogWarning(L"Vyx channel %u.%u write aborted.", header.channelNumber, header.subChannelNumber);
    return result;
}

bool ChannelTransport::SendErrorReply(unsigned code, const CommonPacketHeader& offending)
{
    if (offending.packetType == kPacketType_ErrorReply)
        return true;
    return WriteErrorReply(code, offending) == Platform::kIoResult_Success;
}

EnumIoResult ChannelTransport::WriteErrorReply(unsigned code, const CommonPacketHeader& offending)
{
    Platform::ScopedLock writeLock(m_writeMutex);
    u8 packet[kControlPacketLength];
    EncodeErrorReply(packet, static_cast<u8>(code), offending);
    Universal::LogInfo(L"Vyx channel %u.%u sending ErrorReply %u - %ls", offending.channelNumber,
                       offending.subChannelNumber, code, GetErrorReplyCodeText(code));
    return WriteToPipe(packet, CommonPacketHeader::Decode(packet), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Reading

void ChannelTransport::SetPacketSink(u8 channel, u8 subChannel, PacketSink* sink)
{
    ChannelState* record = nullptr;
    {
        Platform::ScopedLock stateLock(m_stateMutex);
        record = &FindOrMakeRecord(channel, subChannel);
    }
    Platform::ScopedLock lock(record->mutex);
    record->pSink = sink;
}

bool ChannelTransport::ReadPacket(u8 channel, u8 subChannel, u8* buffer)
{
    if (!m_pipe->IsOpen() || !IsConnected() || !m_receiveThread.IsRunning())
        return false;
    ChannelState* record = nullptr;
    {
        Platform::ScopedLock stateLock(m_stateMutex);
        record = FindRecord(channel, subChannel);
        if (record == nullptr || !record->registered)
            return false;
    }
    {
        Platform::ScopedLock lock(record->mutex);
        if (record->readRequested.IsSet() || record->pReceivePacket != nullptr)
            OVREL_THROW_INTERNAL_ERROR(
                ModuleError(Universal::kGeneralError_NotSupported,
                            L"Only one read may be active at a time for each channel."),
                nullptr);
        record->pReceivePacket = buffer;
        record->delivered.store(false);
        record->packetReceived.Reset();
        record->readFinished.Reset();
    }
    // Set once the record's lock is released: the receive thread, woken by it, takes that lock at
    // once to hand the packet over. The buffer set above keeps a second read out meanwhile.
    record->readRequested.Set();

    try {
        thread_local Detail::AdaptiveSpin spin;
        for (;;) {
            spin.Poll([record] { return record->packetReceived.IsSet() || record->unregistered.IsSet(); });
            if (!record->packetReceived.IsSet())
                Platform::WaitAny(nullptr, 3, static_cast<Platform::BaseWaitObject*>(&record->packetReceived),
                                  static_cast<Platform::BaseWaitObject*>(&record->unregistered),
                                  static_cast<Platform::BaseWaitObject*>(&m_receiveThread));
            spin.Done();
            // A delivered packet: the receive thread is done with the buffer and has taken the read
            // off the record, so the record's lock is not needed.
            if (record->delivered.exchange(false)) {
                record->packetReceived.Reset();
                return true;
            }
            if (!record->packetReceived.IsSet())
                break;
            // The late wake-up of a packet that an earlier read took after it had stopped waiting:
            // nothing for this read, unless its packet came in meanwhile.
            record->packetReceived.Reset();
            if (record->delivered.exchange(false))
                return true;
        }
    } catch (...) {
        record->readFinished.Set();
        Platform::ScopedLock lock(record->mutex);
        record->readRequested.Reset();
        record->packetReceived.Reset();
        record->readFinished.Reset();
        record->pReceivePacket = nullptr;
        record->delivered.store(false);
        throw;
    }
    // Aborts a payload read that is still running; the receive thread then releases the record.
    record->readFinished.Set();
    Platform::ScopedLock lock(record->mutex);
    const bool received = record->delivered.exchange(false);
    record->readRequested.Reset();
    record->packetReceived.Reset();
    record->readFinished.Reset();
    record->pReceivePacket = nullptr;
    return received;
}

void ChannelTransport::ReceiveThreadBody(Platform::Thread_Cpp& thread, void* /*param*/)
{
    thread.SetPriority(2);
    thread.GetStartedEvent()->Set();
    try {
        ReceiveLoop(thread);
    } catch (const Universal::UniversalError& error) {
        ReportError(error);
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                            thread.GetName().CStr());
    } catch (const std::exception& exception) {
        ReportError(Universal::StdExceptionError(exception));
        Universal::LogError(ModuleError(Universal::kGeneralError_UnexpectedException), L"Unexpected exception in %ls",
                            thread.GetName().CStr());
    }
    // Nothing reads the pipe any more, so every channel on it is dead while the device may still look
    // connected: the device counts as lost, so that its owner closes it instead of meeting slow
    // failures. Writes and channel opens on this pipe fail at once from now on.
    if (!m_stopping.load()) {
        m_pipeLost.store(true);
        const Universal::STR_NoThrow<wchar_t> reason =
            Universal::Format(L"%ls ended; the pipe carries nothing more.", thread.GetName().CStr());
        Universal::LogError(L"%ls", reason.CStr());
        if (Transport::DeviceInterface* device = m_pipe->GetDevice())
            device->ReportLost(reason.CStr());
    }
}

void ChannelTransport::ReportFailure(EnumIoResult result, const wchar_t* what)
{
    if (m_stopping.load())
        return;
    ReportError(IoResultError(result, what));
}

EnumIoResult ChannelTransport::Discard(Platform::Thread_Cpp& thread, u32 count)
{
    if (count == 0)
        return Platform::kIoResult_Success;
    Universal::LogInfo(L"Vyx channel transport discarding %u bytes.", count);
    const Transport::AbortObjects abortObjects{thread.GetStopEvent()};
    u32 bytesRead = 0;
    const EnumIoResult result =
        m_pipe->Read(m_discardBuffer.get(), count, &abortObjects, &bytesRead, m_timeouts.discardReadMs);
    if (result == Platform::kIoResult_Timeout)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_Timeout, L"Channel packet receive."));
    return result;
}

// Drops the rest of a packet nobody takes and answers it with ErrorReply 4; false when either step
// failed (reported unless the transport is stopping).
bool ChannelTransport::DiscardAndAnswer(Platform::Thread_Cpp& thread, const CommonPacketHeader& header)
{
    Universal::LogError(L"Received Vyx channel packet with unsupported channel %u.%u.", header.channelNumber,
                        header.subChannelNumber);
    const EnumIoResult discarded = Discard(thread, header.PacketLength() - kPacketHeaderLength);
    if (discarded != Platform::kIoResult_Success) {
        if (!thread.IsStopRequested())
            ReportFailure(discarded, L"Channel packet discard.");
        return false;
    }
    if (header.packetType == kPacketType_ErrorReply)
        return true;
    const EnumIoResult written = WriteErrorReply(kErrorReplyCode_UnsupportedChannel, header);
    if (written != Platform::kIoResult_Success) {
        ReportFailure(written, L"Channel ErrorReply write.");
        return false;
    }
    return true;
}

void ChannelTransport::ReceiveLoop(Platform::Thread_Cpp& thread)
{
    Platform::BaseWaitObject* const stopEvent = thread.GetStopEvent();
    ChannelState* lastRecord = nullptr;
    // Made once: the lists are needed for every packet, and the packet path allocates nothing.
    const Transport::AbortObjects stopOnly{stopEvent};
    Transport::AbortObjects stopOrUnregistered{stopEvent, nullptr};
    while (!thread.IsStopRequested()) {
        u8 headerBytes[kPacketHeaderLength];
        u32 bytesRead = 0;
        if (m_pipe->Read(headerBytes, kPacketHeaderLength, &stopOnly, &bytesRead, Platform::kInfiniteTimeout) !=
            Platform::kIoResult_Success)
            return;
        const CommonPacketHeader header = CommonPacketHeader::Decode(headerBytes);
        if (!header.IsValid()) {
            Universal::LogError(L"Bad channel packet header: %02X %02X %02X %02X %02X %02X %02X %02X", headerBytes[0],
                                headerBytes[1], headerBytes[2], headerBytes[3], headerBytes[4], headerBytes[5],
                                headerBytes[6], headerBytes[7]);
            // The packet boundaries are lost; the channels on this pipe get nothing more until the
            // transport is started again, so the owner must hear of it.
            if (!m_stopping.load())
                ReportError(ModuleError(Universal::kGeneralError_InvalidData, L"Bad channel packet header."));
            return;
        }

        // A stream keeps arriving for one channel: its record, once found, is kept (records live as
        // long as the transport), so that each packet need not take the state mutex that the
        // channel's reads take too.
        if (lastRecord == nullptr || lastRecord->channel != header.channelNumber ||
            lastRecord->subChannel != header.subChannelNumber) {
            Platform::ScopedLock stateLock(m_stateMutex);
            lastRecord = FindRecord(header.channelNumber, header.subChannelNumber);
        }
        ChannelState* const record = lastRecord != nullptr && lastRecord->registered.load() ? lastRecord : nullptr;
        if (record == nullptr) {
            if (!DiscardAndAnswer(thread, header))
                return;
            continue;
        }

        // When the channel has no read pending yet, the rest of the packet is taken off the pipe into
        // the staging buffer meanwhile, so that the channel's thread coming back for it overlaps the
        // transfer instead of holding it up; the packet is still handed over only to a read.
        const u32 rest = header.PacketLength() - kPacketHeaderLength;
        bool staged = false;
        if (rest != 0 && !record->readRequested.IsSet()) {
            stopOrUnregistered[1] = &record->unregistered;
            u32 got = 0;
            const EnumIoResult result =
                m_pipe->Read(m_discardBuffer.get(), rest, &stopOrUnregistered, &got, Platform::kInfiniteTimeout);
            if (result != Platform::kIoResult_Success) {
                if (result != Platform::kIoResult_Aborted || thread.IsStopRequested())
                    return;
                // The channel went away while its packet came in: the rest is dropped, as for a
                // reader that gives up, to keep the pipe in step with the packet boundaries.
                Universal::LogWarning(L"Vyx channel %u.%u read aborted.", header.channelNumber,
                                      header.subChannelNumber);
                Discard(thread, rest - std::min(got, rest));
                continue;
            }
            staged = true;
        }

        for (;;) {
            u32 index = 0xFFFFFFFFu;
            // The channel's thread comes back for the next packet as soon as it has passed the last
            // one on: on a stream the wait is short.
            thread_local Detail::AdaptiveSpin spin;
            spin.Poll([record, &thread] {
                return record->readRequested.IsSet() || record->unregistered.IsSet() || thread.IsStopRequested();
            });
            Platform::WaitAny(&index, 3, stopEvent, static_cast<Platform::BaseWaitObject*>(&record->unregistered),
                              static_cast<Platform::BaseWaitObject*>(&record->readRequested));
            spin.Done();
            if (index == 0 || thread.IsStopRequested())
                return;
            if (index == 1) {
                // A failure shows on the next read.
                if (!staged) {
                    DiscardAndAnswer(thread, header);
                } else {
                    // As DiscardAndAnswer, with nothing left on the pipe to drop.
                    Universal::LogError(L"Received Vyx channel packet with unsupported channel %u.%u.",
                                        header.channelNumber, header.subChannelNumber);
                    if (header.packetType != kPacketType_ErrorReply) {
                        const EnumIoResult written = WriteErrorReply(kErrorReplyCode_UnsupportedChannel, header);
                        if (written != Platform::kIoResult_Success)
                            ReportFailure(written, L"Channel ErrorReply write.");
                    }
                }
                break;
            }
            bool handled = false;
            bool delivered = false;
            u32 unread = 0;
            {
                Platform::ScopedLock lock(record->mutex);
                if (!thread.IsStopRequested() && record->readRequested.IsSet() && !record->readFinished.IsSet() &&
                    record->registered.load()) {
                    bool complete = false;
                    if (!staged) {
                        unread = ReceiveInto(thread, *record, header, headerBytes, complete);
                    } else {
                        if (record->pReceivePacket == nullptr)
                            OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                                       L"pChannelState->pReceivePacket != NULL");
                        std::memcpy(record->pReceivePacket, headerBytes, kPacketHeaderLength);
                        std::memcpy(record->pReceivePacket + kPacketHeaderLength, m_discardBuffer.get(), rest);
                        complete = true;
                    }
                    // The sink may take the packet at once, and the read stays pending for the next
                    // one: then the channel's thread need not be woken for it. Otherwise the read is
                    // taken off the record here, so that the reader, woken once the lock is
                    // released, need not lock it.
                    if (complete && (record->pSink == nullptr || !record->pSink->TryTakePacket(record->pReceivePacket))) {
                        record->readRequested.Reset();
                        record->pReceivePacket = nullptr;
                        record->delivered.store(true);
                        delivered = true;
                    }
                    handled = true;
                }
            }
            if (delivered)
                record->packetReceived.Set();
            if (handled) {
                // The reader gave up: the rest is dropped, outside the record's lock so that the
                // reader can leave, to keep the pipe in step with the packet boundaries.
                Discard(thread, unread);
                break;
            }
            // Stopping, unregistered meanwhile, or a reader giving up that has not yet released the
            // record: look again once it had the chance.
            if (record->readFinished.IsSet())
                Platform::Sleep(1);
        }
    }
}

// Under the record's mutex: the header and the rest of the packet into the pending read's buffer;
// complete tells whether it is all there. The bytes still to be dropped when the reader gave up
// meanwhile.
u32 ChannelTransport::ReceiveInto(Platform::Thread_Cpp& thread, ChannelState& record,
                                   const CommonPacketHeader& header, const u8* headerBytes, bool& complete)
{
    complete = false;
    if (record.pReceivePacket == nullptr)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult),
                                   L"pChannelState->pReceivePacket != NULL");
    std::memcpy(record.pReceivePacket, headerBytes, kPacketHeaderLength);
    const u32 rest = header.PacketLength() - kPacketHeaderLength;
    EnumIoResult result = Platform::kIoResult_Success;
    u32 got = 0;
    if (rest != 0) {
        // The receive thread's own list, made once (the packet path allocates nothing).
        m_receiveAbortObjects.assign({thread.GetStopEvent(), &record.readFinished});
        result = m_pipe->Read(record.pReceivePacket + kPacketHeaderLength, rest, &m_receiveAbortObjects, &got,
                              Platform::kInfiniteTimeout);
    }
    if (result == Platform::kIoResult_Success) {
        complete = true;
        return 0;
    }
    if (result == Platform::kIoResult_Disconnected)
        return 0;
    Universal::LogWarning(L"Vyx channel %u.%u read aborted.", header.channelNumber, header.subChannelNumber);
    if (result == Platform::kIoResult_Aborted && !thread.IsStopRequested())
        return rest - std::min(got, rest);
    return 0;
}

} // namespace Vyx
} // namespace Ovrel
