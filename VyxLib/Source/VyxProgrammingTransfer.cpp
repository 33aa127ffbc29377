// The programming agent's operations on the caller's thread: a log downloaded into memory or a file,
// and bytes, files and firmware uploaded as one data object each.

#include "VyxProgramming.h"

#include "VyxAgentReporting.h"

#include "OvrelPlatformGeneral.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalLogMsg.h"
#include "OvrelUniversalString.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace Ovrel {
namespace Vyx {

using Universal::ModuleError;

namespace {

// The largest size a 32-bit count can hold, one byte short of 4 GiB. Both size checks use a strict
// greater-than, so an object of exactly 0xFFFFFFFF bytes passes and 0x100000000 is refused.
constexpr u64 kMaxObjectSize = 0xFFFFFFFFull;

// Serves the warning written when the camera refuses a log. The ok result has no case of its own
// and would read as unknown, which is harmless because ReceiveLog asks only after ruling ok out.
const wchar_t* GetLogResultText(u32 result)
{
    switch (result) {
    case kGetLogResult_NotExist: return L"not exist";
    case kGetLogResult_NotAvailable: return L"not available";
    default: return L"unknown";
    }
}

// Closes the stream on every way out of a scope, thrown errors included. The result of fclose is
// dropped here, so code that must know whether the data reached the file has to release the handle
// and close it itself, as DownloadLogToFile does.
struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file != nullptr)
            std::fclose(file);
    }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Throws instead of handing back an empty handle, so callers use the result without a null check.
FileHandle OpenFile(const wchar_t* path, const wchar_t* mode)
{
    FileHandle file(Platform::FileOpen(path, mode));
    if (!file)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_UnexpectedResult, L"FileOpen() returned NULL."),
                                   L"file path = \"%ls\"", path);
    return file;
}

// The whole file; an empty one, or one of 4 GiB or more, is refused before anything is read.
std::vector<u8> ReadWholeFile(const wchar_t* path)
{
    FileHandle file = OpenFile(path, L"rb");
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        Universal::ThrowError(Universal::StandardError(errno, path), L"Failed to seek to end of file.");
    // The size is the offset at the end of the file, so the position has to go back to the start
    // before the read; otherwise fread would begin at the end and deliver nothing.
    const off_t end = ftello(file.get());
    if (end < 0)
        Universal::ThrowError(Universal::StandardError(errno, path), L"Failed to read file size.");
    if (fseeko(file.get(), 0, SEEK_SET) != 0)
        Universal::ThrowError(Universal::StandardError(errno, path), L"Failed to seek to beginning of file.");
    if (end == 0 || u64(end) > kMaxObjectSize)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidSize, path), L"Invalid file size.");
    std::vector<u8> bytes(static_cast<std::size_t>(end));
    // A short read is an error, which also covers a file that shrank after it was measured. If it
    // grew meanwhile, only the measured size is read.
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        Universal::ThrowError(Universal::StandardError(errno, path), L"Failed to read file.");
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Waits

ProgrammingAgent::Woken ProgrammingAgent::WaitForEvent(const AbortObjects& abortObjects,
                                                       Platform::BaseWaitObject& event, u32 timeoutMs)
{
    // The stop events stand beside the closed event: Stop sets them before it takes the agent
    // mutex, and a thread that is just opening the channel may reset the closed event after that.
    std::vector<Platform::BaseWaitObject*> objects(abortObjects);
    // Index of the first object that is not the caller's. With two abort objects, indexes 0 and 1
    // mean Caller, 2 to 4 mean Channel and 5 is the awaited event, so the event has to stay last
    // and the channel objects have to follow the caller's directly.
    const u32 channel = static_cast<u32>(objects.size());
    objects.push_back(&m_eventChannelClosed);
    objects.push_back(m_sendThread.GetStopEvent());
    objects.push_back(m_receiveThread.GetStopEvent());
    objects.push_back(&event);
    u32 index = 0xFFFFFFFFu;
    if (!Platform::WaitMultiple(&index, static_cast<u32>(objects.size()), objects.data(), false, timeoutMs))
        return Woken::TimedOut;
    if (index == objects.size() - 1)
        return Woken::Event;
    return index < channel ? Woken::Caller : Woken::Channel;
}

// Waits without a time limit, so the list must hold everything that can end the wait: the caller's
// abort objects, both stop events and both threads themselves. The open event is pushed last and
// only its index gives true; with two abort objects that is index 6 of 7. The initial 0xFFFFFFFF
// matches no position, so a wait that sets no index also gives false.
bool ProgrammingAgent::WaitForChannelOpen(const AbortObjects& abortObjects)
{
    std::vector<Platform::BaseWaitObject*> objects(abortObjects);
    objects.push_back(m_sendThread.GetStopEvent());
    objects.push_back(m_receiveThread.GetStopEvent());
    objects.push_back(&m_sendThread);
    objects.push_back(&m_receiveThread);
    objects.push_back(&m_eventChannelOpen);
    u32 index = 0xFFFFFFFFu;
    Platform::WaitMultiple(&index, static_cast<u32>(objects.size()), objects.data(), false, Platform::kInfiniteTimeout);
    return index == objects.size() - 1;
}

bool ProgrammingAgent::WaitUntilSent(const AbortObjects& abortObjects, u32 timeoutMs)
{
    std::vector<Platform::BaseWaitObject*> objects(abortObjects);
    // The empty event's index equals the number of abort objects, so it is 0 when the caller
    // passes none. Any other index, like a timeout, returns false at once and skips the delay
    // below.
    const u32 empty = static_cast<u32>(objects.size());
    objects.push_back(m_sendQueue.GetEmptyEvent());
    objects.push_back(m_sendThread.GetStopEvent());
    objects.push_back(&m_sendThread);
    objects.push_back(&m_eventChannelClosed);
    u32 index = 0xFFFFFFFFu;
    if (!Platform::WaitMultiple(&index, static_cast<u32>(objects.size()), objects.data(), false, timeoutMs) ||
        index != empty)
        return false;
    // The queue is empty once the send loop has taken the last message, before its write ends.
    Platform::Sleep(m_settings.m_afterSentDelayMs);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Log download

std::vector<u8> ProgrammingAgent::DownloadLog(u32 logId, const AbortObjects& abortObjects, bool descramble)
{
    // Held until the download has ended, its cleanup included, so operations that take this mutex
    // run one after another. The data mutex is taken inside it and only for short steps; keep that
    // order, agent mutex first.
    Platform::ScopedLock lock(GetAgentMutex());
    if (!IsStarted())
        OVREL_THROW_INTERNAL_ERROR(ModuleError(kVyxError_ProgrammingNotStarted, L"Programming agent not started."),
                                   L"Did not download log.");
    // One log id is translated for the wire, the rest pass unchanged. From here on only the wire
    // id counts: the camera's acknowledge is compared with it, not with the caller's id.
    const u32 wireId = logId == kDiagnosticsLogId ? kDiagnosticsLogWireId : logId;
    Universal::LogInfo(L"Download log: id=%u", unsigned(wireId));
    if (!WaitForChannelOpen(abortObjects))
        OVREL_THROW_INTERNAL_ERROR(ModuleError(kVyxError_ProgrammingNotStarted, L"No channel open event."),
                                   L"Did not download log.");
    {
        Platform::ScopedLock dataLock(m_dataMutex);
        if (m_transferState != TransferStateDisabled)
            Universal::ThrowError(
                ModuleError(Universal::kGeneralError_InvalidState, L"Another data transfer is active."));
        // The reset comes first so that nothing of an earlier transfer remains, and both calls
        // share one lock with the check above, so no other holder of the data mutex sees the state
        // between them.
        ResetTransferState();
        SetTransferState(TransferStateReceiving);
    }

    // The buffer the blocks go into; a block read under way holds it too, so the failure path only
    // lets go of this reference.
    Destination result;
    try {
        return ReceiveLog(wireId, abortObjects, descramble, result);
    } catch (const Universal::UniversalError&) {
        FailDownload(result);
        throw;
    } catch (const std::exception& exception) {
        FailDownload(result);
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), L"Did not download log");
    }
}

std::vector<u8> ProgrammingAgent::ReceiveLog(u32 wireId, const AbortObjects& abortObjects, bool descramble,
                                             Destination& result)
{
    // Reset before the request goes out. The other way round, a quick answer could be wiped and
    // the wait would time out, while without the reset a late acknowledge of an earlier request
    // could end the wait.
    m_eventGetLogAck.Reset();
    SendGetLog(wireId);
    switch (WaitForEvent(abortObjects, m_eventGetLogAck, m_settings.m_getLogAckTimeoutMs)) {
    case Woken::Event: break;
    case Woken::TimedOut:
        Universal::ThrowError(
            ModuleError(Universal::kGeneralError_Timeout, L"Device did not respond to get log request."));
    default:
        OVREL_THROW_INTERNAL_ERROR(
            ModuleError(Universal::kGeneralError_UnexpectedResult, L"Device did not receive getlogAck."),
            L"Did not download log");
    }

    const std::optional<GetLogAck> ack = TakeLastGetLogAck();
    if (!ack)
        OVREL_THROW_INTERNAL_ERROR(ModuleError(Universal::kGeneralError_InvalidState, L"Invalid buffer."),
                                   L"get log ack msg");
    if (ack->logId != wireId)
        Universal::ThrowError(
            ModuleError(Universal::kGeneralError_UnexpectedResult, L"Unexpected log id in get log acknowledge."));
    if (ack->result != kGetLogResult_Ok) {
        Universal::LogWarning(L"Vyx ch1 get log ack result = '%ls'", GetLogResultText(ack->result));
        OVREL_THROW_INTERNAL_ERROR(
            ModuleError(Universal::kGeneralError_UnexpectedResult, L"getlogAck rewsut != ok."),
            L"Did not download log");
    }

    // The DataBegin, within its own limit from now on.
    const u64 deadline = Platform::GetTickCountMs() + m_settings.m_dataBeginTimeoutMs;
    while (GetDataState(true) == kDataState_Idle) {
        const u64 now = Platform::GetTickCountMs();
        const u32 waitMs = now < deadline ? static_cast<u32>(deadline - now) : 0;
        const Woken woken = WaitForEvent(abortObjects, m_eventDataStateChange, waitMs);
        if (woken == Woken::TimedOut)
            Universal::ThrowError(
                ModuleError(Universal::kGeneralError_Timeout, L"Device did not begin transfer of log."));
        if (woken != Woken::Event)
            OVREL_THROW_INTERNAL_ERROR(
                ModuleError(Universal::kGeneralError_UnexpectedResult, L"eventDataStateChange not set."),
                L"Did not download log");
    }

    u32 dataId = kNoDataId;
    {
        // Leaving idle does not prove that a DataBegin came, so the state is checked again under
        // the lock, together with the id the acknowledge promised. A throw in this block releases
        // the lock during unwinding, before FailDownload runs.
        Platform::ScopedLock dataLock(m_dataMutex);
        if (m_dataState != kDataState_Begin)
            OVREL_THROW_INTERNAL_ERROR(
                ModuleError(Universal::kGeneralError_UnexpectedResult, L"Data state != DataStateBegin."),
                L"Did not download log");
        if (m_context.dataId != ack->dataId)
            Universal::ThrowError(ModuleError(Universal::kGeneralError_UnexpectedResult,
                                              L"Unexpected data id in data begin message."));
        dataId = m_context.dataId;
        if (m_context.maxSize != 0) {
            // The size comes from the camera, so it is bounded before memory is allocated for it.
            // A size of 0 allocates nothing and leaves result null, which the end of the method
            // allows for.
            if (m_context.maxSize > kMaxLogSize)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_NotSupported, L"Device log file is too large."));
            result = std::make_shared<std::vector<u8>>(m_context.maxSize);
            m_context.destination = result;
        }
        // The buffer is in place and the state is Transfer before the acknowledge is queued, so
        // blocks sent in answer to it find both ready.
        SetDataState(kDataState_Transfer);
        SendDataBeginAck(dataId);
    }

    // The blocks and the DataEnd, within the camera's own limit counted from its DataBegin.
    while (GetDataState(true) == kDataState_Transfer) {
        u32 waitMs = Platform::kInfiniteTimeout;
        WithTransferContext([&](TransferContext& context) {
            if (context.timeLimitMs == Platform::kInfiniteTimeout)
                return;
            // Both ticks are taken as 32-bit values, so the difference stays right when the
            // counter wraps: a start of 0xFFFFFF00 and a current low half of 0x00000100 give 512
            // ms. With a limit of 60000 ms that leaves 59488 ms to wait.
            const u32 elapsed = static_cast<u32>(Platform::GetTickCountMs()) - context.startTick;
            waitMs = elapsed < context.timeLimitMs ? context.timeLimitMs - elapsed : 0;
        });
        const Woken woken = WaitForEvent(abortObjects, m_eventDataStateChange, waitMs);
        if (woken == Woken::TimedOut)
            Universal::ThrowError(
                ModuleError(Universal::kGeneralError_Timeout, L"Device did transfer log in specified time."));
        if (woken != Woken::Event)
            OVREL_THROW_INTERNAL_ERROR(
                ModuleError(Universal::kGeneralError_UnexpectedResult, L"eventDataStateChange not set"),
                L"Did not download log");
    }

    std::vector<u8> bytes;
    {
        Platform::ScopedLock dataLock(m_dataMutex);
        if (m_dataState != kDataState_End)
            OVREL_THROW_INTERNAL_ERROR(
                ModuleError(Universal::kGeneralError_UnexpectedResult, L"Data state != DATA_STATE_END."),
                L"Did not download log");
        // The context shares ownership of the buffer. Its reference has to go first, or the count
        // below could not fall to 1 and the log would be copied each time instead of moved.
        m_context.destination.reset();
        if (result) {
            // The DataEnd came on the receive thread after its last block: no read holds the buffer.
            if (result.use_count() == 1)
                bytes = std::move(*result);
            else
                bytes = *result;
            result.reset();
        }
        // The buffer was allocated for the announced maximum, while the log is only as long as
        // what arrived: of 1000 announced bytes and 640 received, 640 are returned. This has to
        // read receivedSize before the reset below.
        bytes.resize(m_context.receivedSize);
        bytes.shrink_to_fit();
        if (descramble) {
            const LogDescrambleKey& key = m_settings.m_logDescrambleKey;
            // XOR with the key repeated from the first byte of the log: with a 4-byte key, bytes
            // 0, 4 and 8 all use key[0]. It runs on the assembled log because the key position
            // depends on the offset in the whole log, not in a block.
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] ^= key[i % key.size()];
        }
        SendDataEndAck(dataId);
        ResetTransferState();
    }
    AbortCurrentTransfer();
    ResetTransferState();
    // Gives the queued DataEndAck time to leave. The abort list is empty so that the caller's
    // signals cannot cut this short, and the result is ignored because the log is already
    // complete.
    WaitUntilSent(AbortObjects(), m_settings.m_waitUntilSentMs);
    return bytes;
}

// Order matters: the abort is queued while the transfer state still describes the transfer, then
// the state is reset, and the wait comes last so that the queued message can still go out. Both
// catch blocks of DownloadLog run this while the agent mutex is held.
void ProgrammingAgent::FailDownload(Destination& result)
{
    Reporting(*this, [this] { AbortCurrentTransfer(); });
    Reporting(*this, [this] { ResetTransferState(); });
    result.reset();
    Reporting(*this, [this] { WaitUntilSent(AbortObjects(), m_settings.m_waitUntilSentMs); });
}

bool ProgrammingAgent::DownloadLogToFile(u32 logId, const wchar_t* path, const AbortObjects& abortObjects,
                                         bool descramble)
{
    if (path == nullptr)
        return false;
    // The log is complete in memory before the file is opened, because opening for writing
    // truncates it. A failed download therefore leaves an existing file as it was. False means
    // only a null path; other failures throw.
    const std::vector<u8> bytes = DownloadLog(logId, abortObjects, descramble);
    Universal::LogInfo(L"Downloading file (%u bytes) to \"%ls\"", unsigned(bytes.size()), path);
    FileHandle file = OpenFile(path, L"wb");
    // A write that fails only when the buffered bytes are flushed is a short write as well.
    const bool written = (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) &&
                         std::fflush(file.get()) == 0;
    // Saved at once, because the fclose below may overwrite errno. If writing and closing both
    // fail, the write's error is the one reported.
    int code = errno;
    // The handle gives up the stream first, since fclose ends its life even when it fails and the
    // deleter must not close it a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (written && !closed)
        code = errno;
    if (!written || !closed)
        Universal::ThrowError(Universal::StandardError(code, path));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Uploads

bool ProgrammingAgent::UploadData(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data,
                                  std::size_t size, const wchar_t* name)
{
    // Declared outside the condition because Upload receives a pointer into it, which has to stay
    // valid for the whole call. A null or empty name is passed on as null.
    std::string narrow;
    const bool named = name != nullptr && *name != L'\0';
    if (named)
        narrow = Universal::ToNarrowString(name, Universal::kTextEncoding_Utf8).CStr();
    return Upload(dataType, abortObjects, data, size, named ? narrow.c_str() : nullptr, m_fileProgress);
}

bool ProgrammingAgent::UploadFirmware(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data,
                                      std::size_t size)
{
    return Upload(dataType, abortObjects, data, size, kFirmwareName, m_firmwareProgress);
}

bool ProgrammingAgent::UpdateFirmware(const AbortObjects& abortObjects, const uint8_t* data, std::size_t size)
{
    return UploadFirmware(kFirmwareDataType, abortObjects, data, size);
}

bool ProgrammingAgent::UploadFileFromPath(u32 dataType, const wchar_t* path, const AbortObjects& abortObjects)
{
    if (path == nullptr)
        return false;
    const std::vector<u8> bytes = ReadWholeFile(path);
    Universal::STR_NoThrow<wchar_t> directory;
    Universal::STR_NoThrow<wchar_t> fileName;
    Platform::SplitPath(directory, path, &fileName);
    // Falls back to the path as given when the split yields no file name, so the object still goes
    // out with a name.
    const wchar_t* name = fileName.IsEmpty() ? path : fileName.CStr();
    return UploadData(dataType, abortObjects, bytes.data(), bytes.size(), name);
}

bool ProgrammingAgent::UploadFirmwareFromFile(u32 dataType, const wchar_t* path, const AbortObjects& abortObjects)
{
    if (path == nullptr)
        return false;
    const std::vector<u8> bytes = ReadWholeFile(path);
    return UploadFirmware(dataType, abortObjects, bytes.data(), bytes.size());
}

bool ProgrammingAgent::UpdateFirmwareFromFile(const wchar_t* path, const AbortObjects& abortObjects)
{
    return UploadFirmwareFromFile(kFirmwareDataType, path, abortObjects);
}

bool ProgrammingAgent::Upload(u32 dataType, const AbortObjects& abortObjects, const uint8_t* data, std::size_t size,
                              const char* name, Universal::ProgressProvider& provider)
{
    // The block loop and the object's size on the camera side are 32-bit: a larger size would go
    // out cut to its low bits under a DataEnd of the full size.
    if (u64(size) > kMaxObjectSize)
        Universal::ThrowError(ModuleError(Universal::kGeneralError_InvalidSize, L"Upload of 4 GiB or more."));
    try {
        Universal::ProgressTask task(static_cast<int>(dataType), &provider);
        task.SetTotal(size);
        task.SetPositionNoNotify(0);

        Platform::ScopedLock lock(GetAgentMutex());
        // Threads that never ran signal nothing the wait below looks for.
        if (!IsStarted() || !WaitForChannelOpen(abortObjects))
            return false;
        u32 dataId = kNoDataId;
        {
            // The state check, the new id and the switch to Begin happen under one lock. The
            // acknowledged id is cleared so that only a DataEndAck of this upload can count as
            // success, and Begin is set before SendObject queues the DataBegin, so a quick answer
            // finds the expected state.
            Platform::ScopedLock dataLock(m_dataMutex);
            if (m_transferState != TransferStateDisabled)
                Universal::ThrowError(
                    ModuleError(Universal::kGeneralError_InvalidState, L"Another data transfer is active."));
            ResetTransferState();
            dataId = NextUploadId();
            m_context.dataId = dataId;
            m_endAcknowledgedId = kNoDataId;
            SetTransferState(TransferStateSending);
            SetDataState(kDataState_Begin);
        }
        bool accepted = false;
        try {
            // The cast loses nothing, as larger sizes were refused at the top.
            accepted = SendObject(dataId, dataType, data, static_cast<u32>(size), name, task, abortObjects);
        } catch (const Universal::UniversalError&) {
            Reporting(*this, [this] { AbortCurrentTransfer(); });
            Reporting(*this, [this] { ResetTransferState(); });
            throw;
        }
        if (!accepted) {
            // The DataAbort is queued first; then the agent is ready for the next operation.
            AbortCurrentTransfer();
            ResetTransferState();
        }
        return accepted;
    } catch (const std::exception& exception) {
        OVREL_THROW_INTERNAL_ERROR(Universal::StdExceptionError(exception), L"Did not upload data");
    }
}

// Runs one object through the states Begin, Transfer and End. This thread sets End itself; the
// move from Begin to Transfer and the departure from End happen elsewhere and are awaited here.
// Those waits have no time limit, so a silent camera is left only through the caller's abort
// objects, a closed channel or a stop. A size of 0 sends no blocks, just the DataBegin and the
// DataEnd.
bool ProgrammingAgent::SendObject(u32 dataId, u32 dataType, const uint8_t* data, u32 size, const char* name,
                                  Universal::ProgressTask& task, const AbortObjects& abortObjects)
{
    SendDataBegin(dataId, dataType, size, kUploadBlockSize, name);
    for (;;) {
        // Read again after each wake, because the event tells only that the state changed, not to
        // what. Anything other than Begin or Transfer means the transfer was ended from elsewhere.
        const DataState state = GetDataState(true);
        if (state == kDataState_Transfer)
            break;
        if (state != kDataState_Begin)
            return false;
        if (WaitForEvent(abortObjects, m_eventDataStateChange, Platform::kInfiniteTimeout) != Woken::Event) {
            AbortCurrentTransfer();
            return false;
        }
    }
    task.Notify();

    u32 offset = 0;
    u32 remaining = size;
    while (remaining != 0) {
        // Checked before each block, so an abort from the camera stops the loop instead of letting
        // the rest of the object be queued.
        if (GetDataState() != kDataState_Transfer)
            return false;
        // The last block carries the remainder: with a block size of 4096, an object of 10000
        // bytes goes out as 4096, 4096 and 1808 bytes from offsets 0, 4096 and 8192.
        const u32 block = std::min(remaining, kUploadBlockSize);
        SendDataBlock(dataId, data + offset, block);
        offset += block;
        remaining -= block;
        // The second argument is one percent of the object in whole bytes: 100 for 10000 bytes,
        // and 0 for objects under 100 bytes.
        task.SetPosition(offset, size / 100);
    }
    {
        // The check and the change to End share one lock, so an abort that arrives after the last
        // block is not overwritten. End is set before the DataEnd is queued, so that its
        // acknowledge cannot meet the state Transfer.
        Platform::ScopedLock dataLock(m_dataMutex);
        if (m_dataState != kDataState_Transfer)
            return false;
        SetDataState(kDataState_End);
        SendDataEnd(dataId, size);
    }
    while (GetDataState(true) == kDataState_End) {
        if (WaitForEvent(abortObjects, m_eventDataStateChange, Platform::kInfiniteTimeout) != Woken::Event) {
            AbortCurrentTransfer();
            return false;
        }
    }
    // The end state is left by the camera's DataEndAck, but also by its DataAbort or DataError and
    // by a reset: only the first means the camera took the object.
    const bool accepted = WasEndAcknowledged(dataId);
    // The outcome is read before the channel and the threads are shut down. This runs for a
    // refused object as well, while the early returns above skip it and leave the cleanup to
    // Upload.
    CloseAndStopThreads();
    return accepted;
}

} // namespace Vyx
} // namespace Ovrel
