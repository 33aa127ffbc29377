// The virtual camera's channel 255 for tests: records the development messages the host sends and
// answers them when the test asks it to, and sends development messages and raw bytes of its own.
//
// Usage:
//
//     auto channel255 = InstallChannel255(camera);
//     channel255->SetAnswerFunction([](const DevelopmentMessage& m) {
//         return std::vector<DevelopmentMessage>{{uint8_t(m.type | 0x80), m.payload}};   // an echo
//     });
//     channel255->Send(0x42, {1, 2, 3});
//     ASSERT_TRUE(channel255->WaitForReceived(1, 5s));
//
// Development messages are class 255 with any type, a 16-byte header (more when the test asks) and an
// uninterpreted payload. Messages of other classes are answered with CommonError 0x01000001 (except
// the common messages, which are recorded). Encoded from the message tables, sharing nothing with the
// host's classes. Threads: the hooks run on the camera's pipe thread; the other members on any thread;
// every send goes through one lock.
#pragma once

#include "VirtualCamera.h"
#include "VirtualCameraMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct DevelopmentMessage {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    uint16_t headerSize = uint16_t(kCommonMessageHeaderLength); // as sent or received
};

class VirtualCameraChannel255 : public MessageChannelHandler {
public:
    // The messages to send back for a received one (none: no answer).
    using AnswerFunction = std::function<std::vector<DevelopmentMessage>(const DevelopmentMessage& received)>;

    explicit VirtualCameraChannel255(VirtualCamera& camera);

    void SetAnswerFunction(AnswerFunction function);

    // A development message (headerSize above 16: the extra header bytes are 0xEE).
    LinkResult Send(uint8_t type, const std::vector<uint8_t>& payload,
                    uint16_t headerSize = uint16_t(kCommonMessageHeaderLength));
    LinkResult SendCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                               const std::string& text = std::string());
    // Bytes as they are, in Data packets, under the send lock.
    LinkResult SendRaw(const std::vector<uint8_t>& bytes);

    // The development messages received, in order.
    std::vector<DevelopmentMessage> Received() const;
    bool WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;

    static std::vector<uint8_t> EncodeDevelopmentMessage(uint8_t type, const std::vector<uint8_t>& payload,
                                                         uint16_t headerSize = uint16_t(kCommonMessageHeaderLength));

    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    VirtualCamera& m_camera;
    std::recursive_mutex m_sendMutex; // held while received data are handled and while anything is sent
    mutable std::mutex m_stateMutex;  // guards the two below
    mutable std::condition_variable m_receivedChanged;
    AnswerFunction m_answer;
    std::vector<DevelopmentMessage> m_received;
};

std::shared_ptr<VirtualCameraChannel255> InstallChannel255(VirtualCamera& camera);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
