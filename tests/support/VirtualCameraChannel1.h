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
//     channel1->Send(Channel1Wire::DataAbort(7));              // any message, as the test builds it
//
// As the receiving end: a DataBegin is answered with DataBeginAck (and starts a new object with its
// data type, id, size and name), DataBlocks are stored at the write position, a DataEnd whose endSize
// equals the bytes held is answered with DataEndAck and completes the object, one that does not with
// DataError 0x02000006 and DataAbort. DataAbort from the host drops the object. Class-2 encoders and
// decoders here are written from the message tables and share nothing with the host's classes.
// Threads: the hooks run on the camera's pipe thread; the other members on any thread; every send
// goes through one lock.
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
#include <optional>
#include <string>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr uint8_t kClassDataTransfer = 0x02;
constexpr uint8_t kClassDeviceProgramming = 0x65;

// Message types of class 2 and 101.
constexpr uint8_t kTypeDataBegin = 0x01;
constexpr uint8_t kTypeDataEnd = 0x02;
constexpr uint8_t kTypeDataAbort = 0x03;
constexpr uint8_t kTypeDataBlock = 0x04;
constexpr uint8_t kTypeDataSeek = 0x05;
constexpr uint8_t kTypeDataBeginAck = 0x81;
constexpr uint8_t kTypeDataEndAck = 0x82;
constexpr uint8_t kTypeDataError = 0xFF;
constexpr uint8_t kTypeGetLog = 0x01;
constexpr uint8_t kTypeGetLogAck = 0x81;

constexpr uint32_t kErrorInvalidState = 0x02000002u;
constexpr uint32_t kErrorUnknownDataId = 0x02000003u;
constexpr uint32_t kErrorInvalidBlockSize = 0x02000004u;
constexpr uint32_t kErrorSeekOutOfRange = 0x02000005u;
constexpr uint32_t kErrorSizeMismatch = 0x02000006u;

// The camera side's class-2 and class-101 messages, field by field.
namespace Channel1Wire {

std::vector<uint8_t> DataBegin(uint32_t dataId, uint64_t maxDataSize, const std::string& detail = std::string(),
                               uint32_t dataType = 0, uint32_t transferTimeout = 0xFFFFFFFFu);
// blockSize as given (by default the payload's length); messageSize 36 + the payload's length.
std::vector<uint8_t> DataBlock(uint32_t dataId, const std::vector<uint8_t>& payload,
                               std::optional<uint32_t> blockSize = std::nullopt);
std::vector<uint8_t> DataEnd(uint32_t dataId, uint64_t endSize);
std::vector<uint8_t> DataSeek(uint32_t dataId, uint64_t offset);
std::vector<uint8_t> DataAbort(uint32_t dataId);
std::vector<uint8_t> DataBeginAck(uint32_t dataId);
std::vector<uint8_t> DataEndAck(uint32_t dataId);
std::vector<uint8_t> DataError(uint32_t dataId, uint32_t errorId, uint8_t sourceClass, uint8_t sourceType,
                               const std::string& text = std::string());
std::vector<uint8_t> GetLogAck(uint32_t logId, uint32_t result, uint32_t dataId);

// The fields of a class-2 message from the host (false when it is not one or is too short).
struct DataMessage {
    uint8_t type = 0;
    uint32_t dataId = 0;   // DataError: its dataId at 28
    uint32_t dataType = 0; // DataBegin
    uint64_t size = 0;     // DataBegin maxDataSize, DataEnd endSize, DataSeek offset
    uint32_t maxBlockSize = 0;
    uint32_t timeout = 0;    // DataBegin transferTimeout, DataBlock blockTimeout
    uint16_t stringSize = 0; // DataBegin detailStringSize, DataError errorStringSize
    uint16_t stringOffset = 0;
    std::string text; // DataBegin detail string (up to its NUL), DataError text
    uint32_t blockSize = 0;
    std::vector<uint8_t> payload;
    uint32_t errorId = 0;
    uint8_t sourceClass = 0;
    uint8_t sourceType = 0;
};
bool DecodeDataMessage(const ReceivedMessage& message, DataMessage& out);

} // namespace Channel1Wire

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
    // The class-2 messages from the host, decoded, in order.
    std::vector<Channel1Wire::DataMessage> DataMessages() const;
    std::vector<uint32_t> GetLogsReceived() const;

    void OnOpened(const ChannelContext& context) override;
    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    void TakeUploadMessage(const ChannelContext& context, const ReceivedMessage& message,
                           const Channel1Wire::DataMessage& data);
    void SendOnContext(const ChannelContext& context, const std::vector<uint8_t>& message);

    VirtualCamera& m_camera;
    std::recursive_mutex m_sendMutex; // held while received data are handled and while anything is sent
    mutable std::mutex m_stateMutex;  // guards everything below
    mutable std::condition_variable m_changed;
    GetLogFunction m_getLog;
    bool m_answerUploads = true;
    std::size_t m_opensAccepted = 0;
    std::optional<std::pair<std::size_t, OpenRefusal>> m_refuseAfter;
    std::vector<UploadedObject> m_uploads; // the last one may be in transfer
    bool m_uploadOpen = false;             // the last of m_uploads takes blocks
    uint64_t m_position = 0;
    std::vector<Channel1Wire::DataMessage> m_dataMessages;
    std::vector<uint32_t> m_getLogs;
};

std::shared_ptr<VirtualCameraChannel1> InstallChannel1(VirtualCamera& camera);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
