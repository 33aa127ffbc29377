// The virtual camera's channel 1 for tests: answers GetLog with a GetLogAck, takes uploads as the
// receiving end of the data-transfer sub-protocol and records them, and sends any message the test asks.
//
// Usage:
//
//     auto channel1 = InstallChannel1(camera);                 // channel 1.0 must be in the scenario
//     channel1->SetGetLogAnswer([](uint32_t logId) { return GetLogAnswer{0, 700 + logId}; });
//     ...                                                      // the host uploads an object
//     ASSERT_TRUE(channel1->WaitForUploads(1, kBound));
//     EXPECT_EQ(channel1->Uploads()[0].bytes, expected);
//     channel1->Send(EncodeDataIdMessage(kDataTypeAbort, 7));  // any message, as the test builds it
//     channel1->Sender().SendObject(object);                   // a log: the data sender on 1.0
//
// As the receiving end: a DataBegin is answered with DataBeginAck (and starts a new object with its
// data type, id, size and name), DataBlocks are stored at the write position, a DataEnd whose endSize
// equals the bytes held is answered with DataEndAck and completes the object, one that does not with
// DataError 0x02000006 and DataAbort. DataAbort from the host drops the object. As the sending end
// (logs) the camera's data sender runs on the same channel, and every class-2 message of the host
// goes to its journal too. The class-2 messages are those of VirtualCameraDataTransfer.h, written
// from the message tables and sharing nothing with the host's classes. Threads: the hooks run on the
// camera's pipe thread; the other members on any thread; every send goes through the sender's lock.
#pragma once

#include "VirtualCamera.h"
#include "VirtualCameraDataTransfer.h"
#include "VirtualCameraMessages.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr uint8_t kClassDeviceProgramming = 0x65;
constexpr uint8_t kTypeGetLog = 0x01;
constexpr uint8_t kTypeGetLogAck = 0x81;

// The camera's GetLogAck, field by field.
std::vector<uint8_t> EncodeGetLogAck(uint32_t logId, uint32_t result, uint32_t dataId);

// An object the host uploaded.
struct UploadedObject {
    uint32_t dataType = 0;
    uint32_t dataId = 0;
    uint64_t maxDataSize = 0;
    std::string name;
    std::vector<uint8_t> bytes;
    bool complete = false; // a DataEnd with the right size came and was acknowledged
};

struct GetLogAnswer {
    uint32_t result = 0;
    uint32_t dataId = 0;
};

class VirtualCameraChannel1 : public MessageChannelHandler {
public:
    // (log id) -> the GetLogAck's fields; none: the GetLog stays unanswered.
    using GetLogFunction = std::function<std::optional<GetLogAnswer>(uint32_t logId)>;

    explicit VirtualCameraChannel1(VirtualCamera& camera);

    // Default: result 0 and data id 0x100 + log id.
    void SetGetLogAnswer(GetLogFunction function);
    // Off: the uploads' messages are recorded but not answered (nothing is acknowledged).
    void SetAnswerUploads(bool answer);
    // The opens after the first `accepted` ones are refused as given (the first one is the host's probe).
    void RefuseOpensAfter(std::size_t accepted, const OpenRefusal& refusal);

    // One whole message, as the test built it, under the send lock.
    LinkResult Send(const std::vector<uint8_t>& message);
    LinkResult SendCommonError(uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                               const std::string& text = std::string());

    std::vector<UploadedObject> Uploads() const;
    bool WaitForUploads(std::size_t complete, std::chrono::milliseconds timeout) const;
    // The data sender on channel 1.0 (objects and primitives), and its journal of the host's class-2
    // messages.
    VirtualCameraDataSender& Sender() { return *m_sender; }
    std::vector<HostDataMessage> DataMessages() const { return m_sender->Journal().messages; }
    std::vector<uint32_t> GetLogsReceived() const;

    void OnOpened(const ChannelContext& context) override;
    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;
    void OnClosed(const ChannelContext& context) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    void TakeUploadMessage(const HostDataMessage& data, std::vector<std::vector<uint8_t>>& answers);

    VirtualCamera& m_camera;
    std::shared_ptr<VirtualCameraDataSender> m_sender;
    mutable std::mutex m_stateMutex; // guards everything below
    mutable std::condition_variable m_changed;
    GetLogFunction m_getLog;
    bool m_answerUploads = true;
    std::size_t m_opensAccepted = 0;
    std::optional<std::pair<std::size_t, OpenRefusal>> m_refuseAfter;
    std::vector<UploadedObject> m_uploads; // the last one may be in transfer
    bool m_uploadOpen = false;             // the last of m_uploads takes blocks
    uint64_t m_position = 0;
    std::vector<uint32_t> m_getLogs;
};

std::shared_ptr<VirtualCameraChannel1> InstallChannel1(VirtualCamera& camera);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
