// The virtual camera's channel 1: GetLog answered, uploads taken and recorded, and the class-2 and
// class-101 messages built and read field by field from the message tables.
#include "VirtualCameraChannel1.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Plays the camera's end of channel 1.0: it answers the host's log requests, sends logs and takes
// uploads. Bytes arrive in OnData on the pipe thread and reach HandleMessage, which answers a
// GetLog itself and passes class-2 messages to TakeUploadMessage. Every class-2 message is also
// noted in m_hostData, where SendLog, on its own thread, finds the host's acknowledgements.
// m_stateMutex guards this shared state and m_changed wakes the waiters; answers are gathered
// first and sent after the lock is released. StopLogSender must run before the camera is
// destroyed.
std::vector<uint8_t> EncodeGetLogAck(uint32_t logId, uint32_t result, uint32_t dataId)
{
    // The three fields fill bytes 16 to 27 behind the common header. Both lengths are 28 because
    // no payload follows.
    std::vector<uint8_t> message(28, 0);
    EncodeMessageHeader(kClassDeviceProgramming, kTypeGetLogAck, 28, 28, message.data());
    Put32(&message[16], logId);
    Put32(&message[20], result);
    Put32(&message[24], dataId);
    return message;
}

// XOR with the repeating key, so a second call with the same key restores the input. Byte 9, for
// example, takes key byte 1. The length is unchanged, so offsets in the content and in the
// scrambled bytes agree.
std::vector<uint8_t> ScrambleLog(const std::vector<uint8_t>& bytes, const std::array<uint8_t, 8>& key)
{
    std::vector<uint8_t> scrambled(bytes);
    for (std::size_t i = 0; i < scrambled.size(); ++i)
        scrambled[i] = static_cast<uint8_t>(scrambled[i] ^ key[i % key.size()]);
    return scrambled;
}

VirtualCameraChannel1::VirtualCameraChannel1(VirtualCamera& camera)
    : m_camera(camera), m_sender(std::make_shared<VirtualCameraDataSender>(camera, 1, 0, 0)),
      m_getLog([](uint32_t logId) {
          return std::optional<GetLogAnswer>(GetLogAnswer{0, 0x100 + logId});
      })
{
    // The sender's handler sees the same stream for its journal; everything but class 2 is this
    // handler's to answer.
    m_sender->Handler(0)->SetMessageFunction([](const ChannelContext&, const ReceivedMessage&) { return true; });
}

void VirtualCameraChannel1::SetGetLogAnswer(GetLogFunction function)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_getLog = std::move(function);
}

void VirtualCameraChannel1::SetAnswerUploads(bool answer)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_answerUploads = answer;
}

// Switches three places that would otherwise hold the bytes: the uploaded object, the sender's
// journal and the received-message records of both handlers. The state lock covers the flag alone
// and is released before the other objects are called.
void VirtualCameraChannel1::SetKeepUploadBytes(bool keep)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_keepUploadBytes = keep;
    }
    m_sender->SetJournalPayloads(keep);
    m_sender->Handler(0)->SetRecordReceived(keep);
    SetRecordReceived(keep);
}

void VirtualCameraChannel1::SetUploadFault(UploadFault fault)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_uploadFault = fault;
}

void VirtualCameraChannel1::SetLog(std::optional<CameraLog> log)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_log = std::move(log);
}

LogOutcome VirtualCameraChannel1::GetLogOutcome() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_logOutcome;
}

// Waits for exactly this outcome and returns false on timeout. The value stays from one log to the
// next until a GetLog sets it back to Pending, so a wait begun before that GetLog arrives can
// match the previous log's outcome.
bool VirtualCameraChannel1::WaitForLogOutcome(LogOutcome outcome, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_logOutcome == outcome; });
}

void VirtualCameraChannel1::SetLogOutcome(LogOutcome outcome)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_logOutcome = outcome;
    m_changed.notify_all();
}

// Joins finished senders as well as running ones, since their threads stay in m_logSenders until
// then. m_stopping is not reset, so a later GetLog starts no new sender, and a second call finds
// an empty list.
void VirtualCameraChannel1::StopLogSender()
{
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_stopping = true;
        m_changed.notify_all();
        // Taken out under the lock but joined outside it: a sender needs m_stateMutex to leave its
        // wait and to set its outcome, so joining with the lock held would deadlock.
        senders.swap(m_logSenders);
    }
    for (std::thread& sender : senders)
        sender.join();
}

// Destroying a std::thread that is still joinable ends the program, so the join is repeated here
// for a test that did not call StopLogSender.
VirtualCameraChannel1::~VirtualCameraChannel1()
{
    StopLogSender();
}

// Each wake-up scans m_hostData again from index `from` and takes the first entry with this data
// id and one of the types. Empty means kBound ran out or StopLogSender was called; an answer
// already recorded wins over stopping.
std::optional<uint8_t> VirtualCameraChannel1::WaitForHostAnswer(std::size_t from, uint32_t dataId,
                                                                std::initializer_list<uint8_t> types)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    std::optional<uint8_t> found;
    m_changed.wait_for(lock, kBound, [&] {
        for (std::size_t i = from; i < m_hostData.size() && !found; ++i)
            if (m_hostData[i].second == dataId && std::find(types.begin(), types.end(), m_hostData[i].first) != types.end())
                found = m_hostData[i].first;
        return found.has_value() || m_stopping;
    });
    return found;
}

// On a thread of its own: the acknowledgements it waits for come on the pipe thread.
void VirtualCameraChannel1::SendLog(CameraLog log)
{
    // The index is taken before the DataBegin goes out, so an acknowledgement that arrives at once
    // is still found. The later waits use the same index and therefore also see an abort that came
    // between the blocks.
    std::size_t from = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        from = m_hostData.size();
    }
    const std::vector<uint8_t> wire = log.scramble ? ScrambleLog(log.content, log.key) : log.content;
    const uint32_t dataId = log.beginDataId.value_or(log.dataId);
    // Capped at the bytes there are. With 100 bytes of content and bytesSent 60, the DataBegin
    // announces 100, 60 bytes go out and the DataEnd says 60, unless announcedSize or endSize
    // replaces those values.
    const uint32_t sent = std::min<uint32_t>(log.bytesSent.value_or(uint32_t(wire.size())), uint32_t(wire.size()));
    m_sender->SendRaw(EncodeDataBegin(1, dataId, log.announcedSize.value_or(wire.size()), log.transferTimeout,
                                      log.detail),
                      0);
    const std::optional<uint8_t> begin = WaitForHostAnswer(from, dataId, {kDataTypeBeginAck, kDataTypeAbort, kDataTypeError});
    // An empty optional also differs from DataBeginAck, so this one test covers silence as well as
    // DataAbort and DataError; the next line tells them apart.
    if (begin != kDataTypeBeginAck) {
        SetLogOutcome(begin ? LogOutcome::HostAborted : LogOutcome::NoAnswer);
        return;
    }
    if (log.abortAfterBeginAck) {
        m_sender->SendRaw(EncodeDataIdMessage(kDataTypeAbort, dataId), 0);
        SetLogOutcome(LogOutcome::Done);
        return;
    }
    // With 150000 bytes and the default block size the blocks are 65536, 65536 and 18928 bytes
    // long. blockSize must be above 0, or offset would not advance.
    for (uint32_t offset = 0; offset < sent;) {
        const uint32_t length = std::min(log.blockSize, sent - offset);
        const std::vector<uint8_t> block =
            EncodeDataBlock(dataId, std::vector<uint8_t>(wire.begin() + offset, wire.begin() + offset + length));
        // True for the one block that holds the stall offset. For stallAt 70000 and 65536-byte
        // blocks that is the second, cut 4464 bytes into its data. An offset at or past `sent`
        // matches no block, and the log goes out whole.
        if (log.stallAt && *log.stallAt >= offset && *log.stallAt < offset + length) {
            const std::size_t cut = kDataBlockLength + (*log.stallAt - offset);
            m_sender->SendRaw(std::vector<uint8_t>(block.begin(), block.begin() + cut), 0);
            const std::optional<uint8_t> abort = WaitForHostAnswer(from, dataId, {kDataTypeAbort});
            // Sent whether the host aborted or the wait ran out, so that the message already begun
            // on the pipe is completed.
            m_sender->SendRaw(std::vector<uint8_t>(block.begin() + cut, block.end()), 0);
            SetLogOutcome(abort ? LogOutcome::HostAborted : LogOutcome::NoAnswer);
            return;
        }
        m_sender->SendRaw(block, 0);
        offset += length;
    }
    m_sender->SendRaw(EncodeDataEnd(dataId, log.endSize.value_or(sent)), 0);
    const std::optional<uint8_t> end = WaitForHostAnswer(from, dataId, {kDataTypeEndAck, kDataTypeAbort, kDataTypeError});
    // DataAbort and DataError both count as HostAborted. A host that aborted during the blocks is
    // noticed here, since the loop does not look for answers.
    SetLogOutcome(!end ? LogOutcome::NoAnswer : *end == kDataTypeEndAck ? LogOutcome::EndAcked : LogOutcome::HostAborted);
}

// The count starts with the handler's creation, not with this call, and OnOpened compares it for
// equality after counting. With accepted 1 the first open arms the refusal for the second; 0, or a
// count already reached, arms nothing.
void VirtualCameraChannel1::RefuseOpensAfter(std::size_t accepted, const OpenRefusal& refusal)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_refuseAfter = std::make_pair(accepted, refusal);
}

LinkResult VirtualCameraChannel1::Send(const std::vector<uint8_t>& message)
{
    return m_sender->SendRaw(message, 0);
}

LinkResult VirtualCameraChannel1::SendCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                                                  const std::string& text)
{
    return Send(EncodeCommonError(errorId, sourceClass, sourceType, text));
}

std::vector<UploadedObject> VirtualCameraChannel1::Uploads() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_uploads;
}

// Counts completed objects since the handler was made, so a test waiting for its second upload
// passes 2. Refused or dropped objects stay in m_uploads but do not count.
bool VirtualCameraChannel1::WaitForUploads(std::size_t complete, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(m_uploads.begin(), m_uploads.end(),
                                         [](const UploadedObject& object) { return object.complete; })) >= complete;
    });
}

std::vector<uint32_t> VirtualCameraChannel1::GetLogsReceived() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_getLogs;
}

// Includes malformed messages and those the upload code ignores, because HandleMessage records
// them before it looks further.
std::size_t VirtualCameraChannel1::HostMessageCount(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return std::size_t(std::count_if(m_hostData.begin(), m_hostData.end(),
                                     [type](const std::pair<uint8_t, uint32_t>& message) { return message.first == type; }));
}

void VirtualCameraChannel1::OnOpened(const ChannelContext& context)
{
    MessageChannelHandler::OnOpened(context);
    m_sender->Handler(0)->OnOpened(context);
    std::optional<OpenRefusal> refuse;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        ++m_opensAccepted;
        // An upload cut off by a close stays in the list as incomplete; blocks on the new
        // connection must not be added to it.
        m_uploadOpen = false;
        if (m_refuseAfter && m_opensAccepted == m_refuseAfter->first)
            refuse = m_refuseAfter->second;
    }
    // Set before the host's next OpenRequest: this pipe thread handles that one after this call.
    if (refuse)
        m_camera.RefuseOpen(1, 0, *refuse);
}

void VirtualCameraChannel1::OnData(const ChannelContext& context, const uint8_t* data, std::size_t size)
{
    // Both handlers get the same bytes and parse them separately. The base class call is the one
    // that leads to this class's HandleMessage.
    m_sender->Handler(0)->OnData(context, data, size);
    MessageChannelHandler::OnData(context, data, size);
}

void VirtualCameraChannel1::OnClosed(const ChannelContext& context)
{
    m_sender->Handler(0)->OnClosed(context);
    MessageChannelHandler::OnClosed(context);
}

bool VirtualCameraChannel1::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    // A GetLog needs 20 bytes because its log id sits at bytes 16 to 19; a shorter one goes on to
    // the class-2 decoder below.
    std::vector<std::vector<uint8_t>> answers;
    if (message.header.messageClass == kClassDeviceProgramming && message.header.messageType == kTypeGetLog &&
        message.bytes.size() >= 20) {
        const uint32_t logId = Get32(&message.bytes[16]);
        GetLogFunction answer;
        std::optional<CameraLog> log;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_getLogs.push_back(logId);
            m_changed.notify_all();
            // The function and the log are copied so that the function runs without the lock and
            // may call this handler's own methods. While a log is set, the function is not asked.
            answer = m_getLog;
            log = m_log;
            if (log)
                m_logOutcome = LogOutcome::Pending;
        }
        if (log) {
            if (log->answerGetLog)
                answers.push_back(EncodeGetLogAck(log->ackLogId.value_or(logId), log->result, log->dataId));
        } else {
            const std::optional<GetLogAnswer> ack = answer ? answer(logId) : std::nullopt;
            if (ack)
                answers.push_back(EncodeGetLogAck(logId, ack->result, ack->dataId));
        }
        for (const std::vector<uint8_t>& bytes : answers)
            m_sender->SendRaw(bytes, 0);
        // The acknowledgement is already sent, so the DataBegin follows it. A log goes out only if
        // that acknowledgement reported result 0 for the requested id; otherwise the outcome is
        // Done at once. After StopLogSender neither happens and it stays Pending.
        if (log && log->answerGetLog && log->result == 0 && !log->ackLogId && log->sendDataBegin) {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (!m_stopping)
                m_logSenders.emplace_back([this, log] { SendLog(*log); });
        } else if (log) {
            SetLogOutcome(LogOutcome::Done);
        }
        return true;
    }
    const std::optional<HostDataMessage> data = DecodeHostDataMessage(message.bytes, 0);
    if (!data)
        return MessageChannelHandler::HandleMessage(context, message);
    {
        // A scope of its own, because TakeUploadMessage locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_hostData.emplace_back(data->type, data->dataId);
        m_changed.notify_all();
    }
    if (!data->malformed)
        TakeUploadMessage(*data, answers);
    for (const std::vector<uint8_t>& answer : answers)
        m_sender->SendRaw(answer, 0);
    return true;
}

// Moves the upload state on by one message and appends the replies to `answers`; the caller sends
// them once the lock is gone. At most one object is open at a time, the last of m_uploads.
void VirtualCameraChannel1::TakeUploadMessage(const HostDataMessage& data, std::vector<std::vector<uint8_t>>& answers)
{
    auto refuse = [&](uint32_t errorId) {
        answers.push_back(EncodeDataError(errorId, kClassDataTransfer, data.type, data.dataId));
        answers.push_back(EncodeDataIdMessage(kDataTypeAbort, data.dataId));
    };
    auto abort = [&] { answers.push_back(EncodeDataIdMessage(kDataTypeAbort, data.dataId)); };
    std::lock_guard<std::mutex> lock(m_stateMutex);
    UploadedObject* current = m_uploadOpen ? &m_uploads.back() : nullptr;
    const bool ours = current != nullptr && current->dataId == data.dataId;
    // After the camera itself gave up an object, the host's messages about it are only recorded.
    if (!ours && m_faultedId == data.dataId && data.type != kDataTypeBegin) {
        m_changed.notify_all();
        return;
    }
    const UploadFault fault = m_uploadFault;
    // Remembering the id keeps blocks the host had already sent from drawing further errors.
    // `refuse` does not do this, so later blocks of a refused object are answered with
    // kErrInvalidState.
    auto giveUp = [&](bool withError) {
        if (withError)
            answers.push_back(EncodeDataError(kErrInvalidState, kClassDataTransfer, data.type, data.dataId));
        abort();
        m_uploadOpen = false;
        m_faultedId = data.dataId;
    };
    switch (data.type) {
    case kDataTypeBegin:
        // A second DataBegin is refused and the open object carries on. Past this check `current`
        // is null, so the emplace_back below, which may move the vector's elements, leaves no
        // stale pointer in use.
        if (current != nullptr) {
            refuse(kErrInvalidState);
            break;
        }
        m_uploads.emplace_back();
        m_uploads.back().dataType = data.dataType;
        m_uploads.back().dataId = data.dataId;
        m_uploads.back().maxDataSize = data.size;
        m_uploads.back().name = data.text;
        m_uploads.back().begun = std::chrono::steady_clock::now();
        m_uploadOpen = true;
        m_position = 0;
        if (fault == UploadFault::ErrorForBegin || fault == UploadFault::AbortForBegin)
            giveUp(fault == UploadFault::ErrorForBegin);
        else if (fault != UploadFault::SilentAtBegin)
            answers.push_back(EncodeDataIdMessage(kDataTypeBeginAck, data.dataId));
        break;
    case kDataTypeBlock:
        if (!ours) {
            refuse(current == nullptr ? kErrInvalidState : kErrUnknownDataId);
        } else if (m_position + data.payload.size() > current->maxDataSize) {
            refuse(kErrInvalidBlockSize);
            m_uploadOpen = false;
        } else {
            // With 100 bytes written, a seek to 0 and 20 more bytes, the position is 20 but
            // `received` stays 100. A seek forward leaves a gap that `resize` fills with zeros and
            // `received` counts as held.
            const std::size_t end = std::size_t(m_position) + data.payload.size();
            if (m_keepUploadBytes) {
                if (current->bytes.size() < end)
                    current->bytes.resize(end);
                std::copy(data.payload.begin(), data.payload.end(), current->bytes.begin() + std::size_t(m_position));
            }
            current->received = std::max<uint64_t>(current->received, end);
            m_position = end;
            if (fault == UploadFault::ErrorInBlocks || fault == UploadFault::AbortInBlocks)
                giveUp(fault == UploadFault::ErrorInBlocks);
        }
        break;
    case kDataTypeSeek:
        // A seek to exactly maxDataSize is accepted; one beyond it leaves the position where it
        // was. Neither is answered.
        if (ours && data.size <= current->maxDataSize)
            m_position = data.size;
        break;
    case kDataTypeEnd:
        if (!ours) {
            // The size is checked before the end faults, so those apply to a DataEnd with the
            // right size. It is compared with `received` because `bytes` stays empty when upload
            // bytes are not kept.
            refuse(current == nullptr ? kErrInvalidState : kErrUnknownDataId);
        } else if (data.size != current->received) {
            refuse(kErrSizeMismatch);
            m_uploadOpen = false;
        } else if (fault == UploadFault::ErrorForEnd) {
            // Not giveUp(true), which would add a DataAbort: this fault sends the error alone.
            answers.push_back(EncodeDataError(kErrInvalidState, kClassDataTransfer, data.type, data.dataId));
            m_uploadOpen = false;
            m_faultedId = data.dataId;
        } else if (fault == UploadFault::AbortForEnd) {
            giveUp(false);
        } else if (fault == UploadFault::SilentAtEnd) {
            m_uploadOpen = false;
            m_faultedId = data.dataId;
        } else {
            current->complete = true;
            current->ended = std::chrono::steady_clock::now();
            m_uploadOpen = false;
            answers.push_back(EncodeDataIdMessage(kDataTypeEndAck, data.dataId));
        }
        break;
    case kDataTypeAbort:
        if (ours)
            m_uploadOpen = false;
        break;
    default: break; // the host's acknowledgements and errors are only recorded
    }
    // Waiters run once the lock is released, which is before the caller sends the answers.
    // WaitForUploads can therefore return before the DataEndAck is on the pipe.
    m_changed.notify_all();
    // Cleared at the end so that the upload is still tracked and completed as usual while nothing
    // is sent, fault answers included.
    if (!m_answerUploads)
        answers.clear();
}

std::shared_ptr<VirtualCameraChannel1> InstallChannel1(VirtualCamera& camera)
{
    // The handler keeps a reference to the camera, not ownership, so the returned pointer must not
    // be used for sending once the camera is gone.
    auto handler = std::make_shared<VirtualCameraChannel1>(camera);
    camera.SetChannelHandler(1, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
