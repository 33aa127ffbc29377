// The virtual camera's channel 1 for tests: answers GetLog with a GetLogAck and then sends its log,
// takes uploads as the receiving end of the data-transfer sub-protocol and records them, with fault
// switches on both, and sends any message the test asks.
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
//     channel1->SetLog(CameraLog{content});                    // or the log sent for each GetLog
//     channel1->SetUploadFault(UploadFault::ErrorForEnd);      // DataError in place of the DataEndAck
//
// A log set with SetLog goes out, scrambled with the camera's own copy of the key, from a thread of
// its own after the GetLogAck; StopLogSender ends it (the rig calls it before the camera goes).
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

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    uint64_t received = 0; // bytes up to the write position's furthest point, kept or not
    std::chrono::steady_clock::time_point begun;  // the DataBegin came
    std::chrono::steady_clock::time_point ended;  // the DataEndAck was answered
};

struct GetLogAnswer {
    uint32_t result = 0;
    uint32_t dataId = 0;
};

// The camera's own copy of the key its logs are scrambled with: byte i with key byte i mod 8.
constexpr std::array<uint8_t, 8> kCameraLogKey = {0x4B, 0xE2, 0x19, 0x7D, 0xA6, 0x30, 0xC8, 0x5F};
std::vector<uint8_t> ScrambleLog(const std::vector<uint8_t>& bytes, const std::array<uint8_t, 8>& key = kCameraLogKey);

// A log the camera sends after its GetLogAck, with its fault switches. The defaults send the whole
// content, scrambled, as one acknowledged object.
struct CameraLog {
    std::vector<uint8_t> content; // as the camera keeps it
    bool scramble = true;
    std::array<uint8_t, 8> key = kCameraLogKey;
    uint32_t dataId = 0x300;          // in the GetLogAck and the DataBegin
    bool answerGetLog = true;         // false: the GetLog stays unanswered
    uint32_t result = 0;              // the GetLogAck's result; not 0: no DataBegin follows
    std::optional<uint32_t> ackLogId; // the GetLogAck names another log id; no DataBegin follows
    bool sendDataBegin = true;
    std::optional<uint32_t> beginDataId;     // the DataBegin names another data id
    std::optional<uint64_t> announcedSize;   // default: the content's size
    std::optional<uint32_t> bytesSent;       // default: all of the content
    std::optional<uint64_t> endSize;         // default: the bytes sent
    uint32_t transferTimeout = 0xFFFFFFFFu;  // the DataBegin's time limit, ms
    uint32_t blockSize = 65536;
    // Mid-block: the block's header and its bytes up to this offset of the log go out, then nothing
    // until the host aborts the object, then the rest of that block; no DataEnd follows.
    std::optional<uint32_t> stallAt;
    bool abortAfterBeginAck = false; // DataAbort in place of the blocks
    std::string detail = "device.log";
};

// How the camera's last log went.
enum class LogOutcome {
    Pending,      // under way, or none asked for
    EndAcked,     // the host acknowledged the DataEnd
    HostAborted,  // the host sent DataAbort or DataError about it
    NoAnswer,     // the host did not answer within the bound
    Done,         // the camera's part ended without an answer to wait for
};

// How the camera answers an upload, beside taking and recording it.
enum class UploadFault {
    None,
    ErrorForBegin,   // DataError and DataAbort in place of the DataBeginAck
    AbortForBegin,   // DataAbort in place of the DataBeginAck
    ErrorInBlocks,   // DataError and DataAbort after the first block
    AbortInBlocks,   // DataAbort after the first block
    ErrorForEnd,     // DataError in place of the DataEndAck
    AbortForEnd,     // DataAbort in place of the DataEndAck
    SilentAtBegin,   // no answer to the DataBegin
    SilentAtEnd,     // no answer to the DataEnd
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
    void SetUploadFault(UploadFault fault);
    // Off: uploads are taken and answered as usual, but their bytes are neither kept in the object
    // nor in the journals of class-2 and received messages (uploads of gigabytes; default on). The
    // camera's packet journal is its own (VirtualCamera::SetRecordDataPayloads).
    void SetKeepUploadBytes(bool keep);
    // The log sent for every GetLog from now on (none: back to the GetLogAnswer alone).
    void SetLog(std::optional<CameraLog> log);
    LogOutcome GetLogOutcome() const;
    bool WaitForLogOutcome(LogOutcome outcome, std::chrono::milliseconds timeout) const;
    // Ends the log sender's waits and joins it; before the camera goes.
    void StopLogSender();
    ~VirtualCameraChannel1() override;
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
    // How many class-2 messages of this type the host sent (without copying the journal).
    std::size_t HostMessageCount(uint8_t type) const;

    void OnOpened(const ChannelContext& context) override;
    void OnData(const ChannelContext& context, const uint8_t* data, std::size_t size) override;
    void OnClosed(const ChannelContext& context) override;

protected:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message) override;

private:
    void TakeUploadMessage(const HostDataMessage& data, std::vector<std::vector<uint8_t>>& answers);
    void SendLog(CameraLog log);
    // Waits until the host sent one of the types about dataId since `from` (its index in m_hostData).
    std::optional<uint8_t> WaitForHostAnswer(std::size_t from, uint32_t dataId, std::initializer_list<uint8_t> types);
    void SetLogOutcome(LogOutcome outcome);

    VirtualCamera& m_camera;
    std::shared_ptr<VirtualCameraDataSender> m_sender;
    mutable std::mutex m_stateMutex; // guards everything below
    mutable std::condition_variable m_changed;
    GetLogFunction m_getLog;
    bool m_answerUploads = true;
    bool m_keepUploadBytes = true;
    std::size_t m_opensAccepted = 0;
    std::optional<std::pair<std::size_t, OpenRefusal>> m_refuseAfter;
    std::vector<UploadedObject> m_uploads; // the last one may be in transfer
    bool m_uploadOpen = false;             // the last of m_uploads takes blocks
    uint64_t m_position = 0;
    std::vector<uint32_t> m_getLogs;
    UploadFault m_uploadFault = UploadFault::None;
    std::optional<uint32_t> m_faultedId; // the upload the camera gave up
    std::optional<CameraLog> m_log;
    LogOutcome m_logOutcome = LogOutcome::Pending;
    // The host's class-2 messages (type, data id), for the log sender.
    std::vector<std::pair<uint8_t, uint32_t>> m_hostData;
    bool m_stopping = false;
    std::vector<std::thread> m_logSenders;
};

std::shared_ptr<VirtualCameraChannel1> InstallChannel1(VirtualCamera& camera);

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
