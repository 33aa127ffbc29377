// The virtual camera's channel 1: GetLog answered, uploads taken and recorded, and the class-2 and
// class-101 messages built and read field by field from the message tables.
#include "VirtualCameraChannel1.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

namespace Channel1Wire {

namespace {

std::vector<uint8_t> Message(uint8_t messageClass, uint8_t type, std::size_t headerSize)
{
    std::vector<uint8_t> message(headerSize, 0);
    EncodeMessageHeader(messageClass, type, uint16_t(headerSize), uint32_t(headerSize), message.data());
    return message;
}

std::vector<uint8_t> IdOnly(uint8_t type, uint32_t dataId)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, type, 24);
    Put32(&message[16], dataId);
    return message;
}

std::string UpToNul(const uint8_t* bytes, std::size_t size)
{
    const uint8_t* end = std::find(bytes, bytes + size, uint8_t(0));
    return std::string(reinterpret_cast<const char*>(bytes), reinterpret_cast<const char*>(end));
}

} // namespace

std::vector<uint8_t> DataBegin(uint32_t dataId, uint64_t maxDataSize, const std::string& detail, uint32_t dataType,
                               uint32_t transferTimeout)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, kTypeDataBegin, 56);
    Put32(&message[16], dataType);
    Put32(&message[20], dataId);
    Put64(&message[32], maxDataSize);
    Put32(&message[40], 0x1000000u);
    Put32(&message[44], transferTimeout);
    if (!detail.empty()) {
        Put16(&message[48], uint16_t(detail.size() + 1));
        message.insert(message.end(), detail.begin(), detail.end());
        message.push_back(0);
    }
    Put16(&message[50], 56);
    SetMessageSize(message);
    return message;
}

std::vector<uint8_t> DataBlock(uint32_t dataId, const std::vector<uint8_t>& payload, std::optional<uint32_t> blockSize)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, kTypeDataBlock, 36);
    Put32(&message[16], dataId);
    Put32(&message[28], 0xFFFFFFFFu);
    Put32(&message[32], blockSize.value_or(uint32_t(payload.size())));
    message.insert(message.end(), payload.begin(), payload.end());
    SetMessageSize(message);
    return message;
}

std::vector<uint8_t> DataEnd(uint32_t dataId, uint64_t endSize)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, kTypeDataEnd, 32);
    Put32(&message[16], dataId);
    Put64(&message[24], endSize);
    return message;
}

std::vector<uint8_t> DataSeek(uint32_t dataId, uint64_t offset)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, kTypeDataSeek, 32);
    Put32(&message[16], dataId);
    Put64(&message[24], offset);
    return message;
}

std::vector<uint8_t> DataAbort(uint32_t dataId)
{
    return IdOnly(kTypeDataAbort, dataId);
}
std::vector<uint8_t> DataBeginAck(uint32_t dataId)
{
    return IdOnly(kTypeDataBeginAck, dataId);
}
std::vector<uint8_t> DataEndAck(uint32_t dataId)
{
    return IdOnly(kTypeDataEndAck, dataId);
}

std::vector<uint8_t> DataError(uint32_t dataId, uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                               const std::string& text)
{
    std::vector<uint8_t> message = Message(kClassDataTransfer, kTypeDataError, 32);
    Put32(&message[16], errorId);
    message[20] = sourceClass;
    message[21] = sourceType;
    Put16(&message[24], uint16_t(text.size()));
    Put16(&message[26], 32);
    Put32(&message[28], dataId);
    message.insert(message.end(), text.begin(), text.end());
    SetMessageSize(message);
    return message;
}

std::vector<uint8_t> GetLogAck(uint32_t logId, uint32_t result, uint32_t dataId)
{
    std::vector<uint8_t> message = Message(kClassDeviceProgramming, kTypeGetLogAck, 28);
    Put32(&message[16], logId);
    Put32(&message[20], result);
    Put32(&message[24], dataId);
    return message;
}

bool DecodeDataMessage(const ReceivedMessage& message, DataMessage& out)
{
    const std::vector<uint8_t>& bytes = message.bytes;
    if (message.header.messageClass != kClassDataTransfer)
        return false;
    const std::size_t headerSize = message.header.headerSize;
    auto has = [&](std::size_t size) { return headerSize >= size && bytes.size() >= size; };
    out = DataMessage();
    out.type = message.header.messageType;
    switch (out.type) {
    case kTypeDataBegin:
        if (!has(56))
            return false;
        out.dataType = Get32(&bytes[16]);
        out.dataId = Get32(&bytes[20]);
        out.size = Get64(&bytes[32]);
        out.maxBlockSize = Get32(&bytes[40]);
        out.timeout = Get32(&bytes[44]);
        out.stringSize = Get16(&bytes[48]);
        out.stringOffset = Get16(&bytes[50]);
        if (headerSize + out.stringSize > bytes.size())
            return false;
        out.text = UpToNul(&bytes[headerSize], out.stringSize);
        return true;
    case kTypeDataBlock:
        if (!has(36))
            return false;
        out.dataId = Get32(&bytes[16]);
        out.timeout = Get32(&bytes[28]);
        out.blockSize = Get32(&bytes[32]);
        if (headerSize + std::size_t(out.blockSize) > bytes.size())
            return false;
        out.payload.assign(bytes.begin() + headerSize, bytes.begin() + headerSize + out.blockSize);
        return true;
    case kTypeDataEnd:
    case kTypeDataSeek:
        if (!has(32))
            return false;
        out.dataId = Get32(&bytes[16]);
        out.size = Get64(&bytes[24]);
        return true;
    case kTypeDataAbort:
    case kTypeDataBeginAck:
    case kTypeDataEndAck:
        if (!has(24))
            return false;
        out.dataId = Get32(&bytes[16]);
        return true;
    case kTypeDataError:
        if (!has(32))
            return false;
        out.errorId = Get32(&bytes[16]);
        out.sourceClass = bytes[20];
        out.sourceType = bytes[21];
        out.stringSize = Get16(&bytes[24]);
        out.stringOffset = Get16(&bytes[26]);
        out.dataId = Get32(&bytes[28]);
        if (headerSize + out.stringSize > bytes.size())
            return false;
        out.text.assign(reinterpret_cast<const char*>(&bytes[headerSize]), out.stringSize);
        return true;
    default: return false;
    }
}

} // namespace Channel1Wire

VirtualCameraChannel1::VirtualCameraChannel1(VirtualCamera& camera)
    : m_camera(camera), m_getLog([](uint32_t logId) {
          return std::optional<GetLogAnswer>(GetLogAnswer{0, 0x100 + logId});
      })
{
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

void VirtualCameraChannel1::RefuseOpensAfter(std::size_t accepted, const OpenRefusal& refusal)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_refuseAfter = std::make_pair(accepted, refusal);
}

LinkResult VirtualCameraChannel1::Send(const std::vector<uint8_t>& message)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    return m_camera.SendData(1, 0, message);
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

bool VirtualCameraChannel1::WaitForUploads(std::size_t complete, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::size_t(std::count_if(m_uploads.begin(), m_uploads.end(),
                                         [](const UploadedObject& object) { return object.complete; })) >= complete;
    });
}

std::vector<Channel1Wire::DataMessage> VirtualCameraChannel1::DataMessages() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_dataMessages;
}

std::vector<uint32_t> VirtualCameraChannel1::GetLogsReceived() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_getLogs;
}

void VirtualCameraChannel1::OnOpened(const ChannelContext& context)
{
    MessageChannelHandler::OnOpened(context);
    std::optional<OpenRefusal> refuse;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        ++m_opensAccepted;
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
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    MessageChannelHandler::OnData(context, data, size);
}

void VirtualCameraChannel1::SendOnContext(const ChannelContext& context, const std::vector<uint8_t>& message)
{
    context.Send(message.data(), message.size());
}

bool VirtualCameraChannel1::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass == kClassDeviceProgramming && message.header.messageType == kTypeGetLog &&
        message.bytes.size() >= 20) {
        const uint32_t logId = Get32(&message.bytes[16]);
        GetLogFunction answer;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_getLogs.push_back(logId);
            m_changed.notify_all();
            answer = m_getLog;
        }
        const std::optional<GetLogAnswer> ack = answer ? answer(logId) : std::nullopt;
        if (ack)
            SendOnContext(context, Channel1Wire::GetLogAck(logId, ack->result, ack->dataId));
        return true;
    }
    Channel1Wire::DataMessage data;
    if (!Channel1Wire::DecodeDataMessage(message, data))
        return MessageChannelHandler::HandleMessage(context, message);
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_dataMessages.push_back(data);
        m_changed.notify_all();
    }
    TakeUploadMessage(context, message, data);
    return true;
}

void VirtualCameraChannel1::TakeUploadMessage(const ChannelContext& context, const ReceivedMessage& message,
                                              const Channel1Wire::DataMessage& data)
{
    std::vector<std::vector<uint8_t>> answers;
    auto refuse = [&](uint32_t errorId) {
        answers.push_back(
            Channel1Wire::DataError(data.dataId, errorId, message.header.messageClass, message.header.messageType));
        answers.push_back(Channel1Wire::DataAbort(data.dataId));
    };
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        UploadedObject* current = m_uploadOpen ? &m_uploads.back() : nullptr;
        const bool ours = current != nullptr && current->dataId == data.dataId;
        switch (data.type) {
        case kTypeDataBegin:
            if (current != nullptr) {
                refuse(kErrorInvalidState);
                break;
            }
            m_uploads.push_back(UploadedObject{data.dataType, data.dataId, data.size, data.text, {}, false});
            m_uploadOpen = true;
            m_position = 0;
            answers.push_back(Channel1Wire::DataBeginAck(data.dataId));
            break;
        case kTypeDataBlock:
            if (!ours) {
                refuse(current == nullptr ? kErrorInvalidState : kErrorUnknownDataId);
            } else if (m_position + data.payload.size() > current->maxDataSize) {
                refuse(kErrorInvalidBlockSize);
                m_uploadOpen = false;
            } else {
                const std::size_t end = std::size_t(m_position) + data.payload.size();
                if (current->bytes.size() < end)
                    current->bytes.resize(end);
                std::copy(data.payload.begin(), data.payload.end(), current->bytes.begin() + std::size_t(m_position));
                m_position = end;
            }
            break;
        case kTypeDataSeek:
            if (ours && data.size <= current->maxDataSize)
                m_position = data.size;
            break;
        case kTypeDataEnd:
            if (!ours) {
                refuse(current == nullptr ? kErrorInvalidState : kErrorUnknownDataId);
            } else if (data.size != current->bytes.size()) {
                refuse(kErrorSizeMismatch);
                m_uploadOpen = false;
            } else {
                current->complete = true;
                m_uploadOpen = false;
                answers.push_back(Channel1Wire::DataEndAck(data.dataId));
            }
            break;
        case kTypeDataAbort:
            if (ours)
                m_uploadOpen = false;
            break;
        default: break; // the host's acknowledgements and errors are only recorded
        }
        m_changed.notify_all();
        if (!m_answerUploads)
            answers.clear();
    }
    for (const std::vector<uint8_t>& answer : answers)
        SendOnContext(context, answer);
}

std::shared_ptr<VirtualCameraChannel1> InstallChannel1(VirtualCamera& camera)
{
    auto handler = std::make_shared<VirtualCameraChannel1>(camera);
    camera.SetChannelHandler(1, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
