// The virtual camera's channel 255: development messages recorded, answered on request and sent, each
// built field by field from the message tables.
#include "VirtualCameraChannel255.h"

#include <utility>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Records the development messages that arrive on the channel and, if the test has set an answer
// function, sends back what that function returns for each. Received data enter through OnData,
// which holds m_sendMutex for the whole of the handling; HandleMessage then stores the message and
// sends any replies under that same lock, which is why the mutex is recursive. m_stateMutex guards
// just the record and the answer function, and it is released before anything is sent.
VirtualCameraChannel255::VirtualCameraChannel255(VirtualCamera& camera) : m_camera(camera) {}

void VirtualCameraChannel255::SetAnswerFunction(AnswerFunction function)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_answer = std::move(function);
}

std::vector<uint8_t> VirtualCameraChannel255::EncodeDevelopmentMessage(uint8_t type, const std::vector<uint8_t>& payload,
                                                                       uint16_t headerSize)
{
    // A size below the common header is raised to it, so a requested 4 becomes 16. With 20 and 3
    // payload bytes the total size written into the header is 23.
    const uint16_t size = headerSize < kCommonMessageHeaderLength ? uint16_t(kCommonMessageHeaderLength) : headerSize;
    std::vector<uint8_t> message(size, uint8_t(0xEE));
    EncodeMessageHeader(kClassDevelopment, type, size, uint32_t(size + payload.size()), message.data());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

LinkResult VirtualCameraChannel255::SendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    return m_camera.SendData(255, 0, bytes);
}

LinkResult VirtualCameraChannel255::Send(uint8_t type, const std::vector<uint8_t>& payload, uint16_t headerSize)
{
    return SendRaw(EncodeDevelopmentMessage(type, payload, headerSize));
}

LinkResult VirtualCameraChannel255::SendCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                                                    const std::string& text)
{
    return SendRaw(EncodeCommonError(errorId, sourceClass, sourceType, text));
}

std::vector<DevelopmentMessage> VirtualCameraChannel255::Received() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_received;
}

bool VirtualCameraChannel255::WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // The count is of messages since creation, not since this call, so earlier arrivals satisfy it
    // at once. A timeout gives false.
    return m_receivedChanged.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

void VirtualCameraChannel255::OnData(const ChannelContext& context, const uint8_t* data, std::size_t size)
{
    std::lock_guard<std::recursive_mutex> sendLock(m_sendMutex);
    MessageChannelHandler::OnData(context, data, size);
}

bool VirtualCameraChannel255::HandleMessage(const ChannelContext& context, const ReceivedMessage& message)
{
    if (message.header.messageClass != kClassDevelopment)
        return MessageChannelHandler::HandleMessage(context, message);
    DevelopmentMessage received;
    received.type = message.header.messageType;
    received.headerSize = message.header.headerSize;
    // The cut is at the header size the message itself states, so extra header bytes stay out of
    // the payload.
    received.payload.assign(message.bytes.begin() + message.header.headerSize, message.bytes.end());
    AnswerFunction answer;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_received.push_back(received);
        m_receivedChanged.notify_all();
        // A copy lets the answer function run without m_stateMutex, so it may call Received() or
        // SetAnswerFunction() without deadlock.
        answer = m_answer;
    }
    if (answer) {
        for (const DevelopmentMessage& reply : answer(received))
            Send(reply.type, reply.payload, reply.headerSize);
    }
    return true;
}

std::shared_ptr<VirtualCameraChannel255> InstallChannel255(VirtualCamera& camera)
{
    auto handler = std::make_shared<VirtualCameraChannel255>(camera);
    camera.SetChannelHandler(255, 0, handler);
    return handler;
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
