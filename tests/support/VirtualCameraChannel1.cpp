// The virtual camera's channel 1: GetLog answered, uploads taken and recorded, and the class-2 and
// class-101 messages built and read field by field from the message tables.
#include "VirtualCameraChannel1.h"

#include "CameraBytes.h"

#include <algorithm>
#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

std::vector<uint8_t> EncodeGetLogAck(uint32_t logId, uint32_t result, uint32_t dataId)
{
    std::vector<uint8_t> message(28, 0);
    EncodeMessageHeader(kClassDeviceProgramming, kTypeGetLogAck, 28, 28, message.data());
    Put32(&message[16], logId);
    Put32(&message[20], result);
    Put32(&message[24], dataId);
    return message;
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

void VirtualCameraChannel1::OnOpened(const ChannelContext& context)
{
    MessageChannelHandler::OnOpened(context);
    m_sender->Handler(0)->OnOpened(context);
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
    std::vector<std::vector<uint8_t>> answers;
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
            answers.push_back(EncodeGetLogAck(logId, ack->result, ack->dataId));
    } else {
        const std::optional<HostDataMessage> data = DecodeHostDataMessage(message.bytes, 0);
        if (!data)
            return MessageChannelHandler::HandleMessage(context, message);
        if (!data->malformed)
            TakeUploadMessage(*data, answers);
    }
    for (const std::vector<uint8_t>& answer : answers)
        m_sender->SendRaw(answer, 0);
    return true;
}

void VirtualCameraChannel1::TakeUploadMessage(const HostDataMessage& data, std::vector<std::vector<uint8_t>>& answers)
{
    auto refuse = [&](uint32_t errorId) {
        answers.push_back(EncodeDataError(errorId, kClassDataTransfer, data.type, data.dataId));
        answers.push_back(EncodeDataIdMessage(kDataTypeAbort, data.dataId));
    };
    std::lock_guard<std::mutex> lock(m_stateMutex);
    UploadedObject* current = m_uploadOpen ? &m_uploads.back() : nullptr;
    const bool ours = current != nullptr && current->dataId == data.dataId;
    switch (data.type) {
    case kDataTypeBegin:
        if (current != nullptr) {
            refuse(kErrInvalidState);
            break;
        }
        m_uploads.push_back(UploadedObject{data.dataType, data.dataId, data.size, data.text, {}, false});
        m_uploadOpen = true;
        m_position = 0;
        answers.push_back(EncodeDataIdMessage(kDataTypeBeginAck, data.dataId));
        break;
    case kDataTypeBlock:
        if (!ours) {
            refuse(current == nullptr ? kErrInvalidState : kErrUnknownDataId);
        } else if (m_position + data.payload.size() > current->maxDataSize) {
            refuse(kErrInvalidBlockSize);
            m_uploadOpen = false;
        } else {
            const std::size_t end = std::size_t(m_position) + data.payload.size();
            if (current->bytes.size() < end)
                current->bytes.resize(end);
            std::copy(data.payload.begin(), data.payload.end(), current->bytes.begin() + std::size_t(m_position));
            m_position = end;
        }
        break;
    case kDataTypeSeek:
        if (ours && data.size <= current->maxDataSize)
            m_position = data.size;
        break;
    case kDataTypeEnd:
        if (!ours) {
            refuse(current == nullptr ? kErrInvalidState : kErrUnknownDataId);
        } else if (data.size != current->bytes.size()) {
            refuse(kErrSizeMismatch);
            m_uploadOpen = false;
        } else {
            current->complete = true;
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
    m_changed.notify_all();
    if (!m_answerUploads)
        answers.clear();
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
