// The virtual camera's channel 5 for tests: the live view messages on 5.1 (capabilities, configuration,
// control, time, white balance point), and LVIM frames sent as data objects on 5.2 while its live view
// runs, with a transfer pace the test sets and faults.
//
// Usage:
//
//     auto channel5 = InstallChannel5(rig.Camera(), Channel5Config());
//     agent.Start();                                          // the agent asks for capabilities, ...
//     agent.StartLiveView();
//     ASSERT_EQ(channel5->SendFrame(), FrameOutcome::Acknowledged);  // one frame, in the configured format
//     channel5->StartStreaming();                             // frames while running, until StopStreaming
//     channel5->SendConfig(config);                           // an unsolicited ConfigMessage
//
// Answers (class 105, written for the version negotiated on 5.1): GetCapabilities, GetConfiguration,
// SetConfiguration (the configuration stored and sent back), GetControl and SetControl (a
// ControlMessage), GetTime; SetWhiteBalancePoint is recorded. The host's acknowledgements arrive on 5.1
// and are kept by the data sender. Everything is encoded from the tables (VirtualCameraLiveView.h).
// Threads: the handlers run on the camera's pipe threads; everything else on any thread.
#pragma once

#include "VirtualCamera.h"
#include "VirtualCameraDataTransfer.h"
#include "VirtualCameraLiveView.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

struct Channel5Config {
    CameraLiveViewCapabilities capabilities;
    CameraLiveViewConfig configuration;
    uint8_t control = 0;
    uint32_t currentTime = 4242;
    // Frames: uncompressed ones of width x height pixels in format 1 (the configuration's format
    // when it is 2 or 4), compressed ones of compressedBytes bytes with this statistic.
    uint32_t width = 8;
    uint32_t height = 6;
    uint32_t compressedBytes = 600;
    // A compressed frame's imageSize field is this many times the bytes it has in the file (a
    // compressed frame's size need not be the bytes in the file).
    uint32_t compressedSizeFactor = 1;
    uint32_t compressionStatistic = 40;
    // How long a frame takes between the host's DataBeginAck and the camera's DataEnd, and the pause
    // between two streamed frames. Both are the camera's own pace, never a test's wait.
    std::chrono::milliseconds transferPace{0};
    std::chrono::milliseconds frameInterval{2};
};

// What the next frame does wrong.
enum class FrameFault {
    None,
    BeginDuringFrame, // a second DataBegin (id + 1000) between the frame's block and its end
    AbortCurrent,     // the camera's DataAbort of the frame after its block
    Empty,            // a DataBegin of 0 bytes and a DataEnd of 0
    InvalidLvim,      // a file whose marker is wrong
};

enum class FrameOutcome { Acknowledged, Aborted, NoAnswer, SendFailed };

// What the camera received on 5.1 (class 105).
struct Channel5Journal {
    std::vector<uint8_t> requests;             // the type of every request, in order
    std::vector<CameraLiveViewConfig> setConfigurations;
    std::vector<uint8_t> setControls;
    std::vector<std::pair<uint32_t, uint32_t>> whiteBalancePoints;
    std::size_t malformed = 0;                 // class-105 messages that decode as none of the requests

    std::size_t Count(uint8_t type) const;
};

class VirtualCameraChannel5 {
public:
    VirtualCameraChannel5(VirtualCamera& camera, Channel5Config config);
    ~VirtualCameraChannel5();

    VirtualCameraChannel5(const VirtualCameraChannel5&) = delete;
    VirtualCameraChannel5& operator=(const VirtualCameraChannel5&) = delete;

    // One frame as the configuration says, with the fault; waits for the host's acknowledgements.
    FrameOutcome SendFrame(FrameFault fault = FrameFault::None);
    // Frames one after the other while the camera's control state is running (a thread of its own).
    void StartStreaming();
    void StopStreaming();
    std::size_t FramesAcknowledged() const { return m_acknowledged.load(); }

    // Unsolicited reports.
    LinkResult SendConfig(const CameraLiveViewConfig& config);
    LinkResult SendControl(uint8_t control);
    LinkResult SendCapabilities(const CameraLiveViewCapabilities& capabilities);

    // No request of class 105 is answered while set.
    void SetAnswering(bool answering);
    // GetConfiguration and SetConfiguration are recorded but not answered while set.
    void HoldConfigReplies(bool hold);
    // SetControl 0 is answered with a ControlMessage of the state before it (a stale echo).
    void EchoStaleControl(bool stale);
    void SetTransferPace(std::chrono::milliseconds pace);
    void SetCompressionStatistic(uint32_t statistic);

    Channel5Config Config() const;
    Channel5Journal Journal() const;
    bool WaitFor(const std::function<bool(const Channel5Journal&)>& condition,
                 std::chrono::milliseconds timeout = kBound) const;
    VirtualCameraDataSender& Sender() { return *m_sender; }

private:
    bool HandleMessage(const ChannelContext& context, const ReceivedMessage& message);
    LinkResult SendReport(const std::vector<uint8_t>& message);
    LiveViewVersion Version() const;
    std::vector<uint8_t> MakeFrame(uint32_t dataId, FrameFault fault) const;
    bool WaitForAnswer(uint8_t type, uint32_t dataId);

    VirtualCamera& m_camera;
    std::shared_ptr<VirtualCameraDataSender> m_sender;
    std::atomic<uint32_t> m_nextDataId{1};
    std::atomic<std::size_t> m_acknowledged{0};

    mutable std::mutex m_mutex; // guards the members below
    mutable std::condition_variable m_changed;
    Channel5Config m_config;
    Channel5Journal m_journal;
    bool m_answering = true;
    bool m_holdConfig = false;
    bool m_staleControl = false;
    bool m_streaming = false;
    std::thread m_streamThread;
};

// The handlers of 5.1 and 5.2 installed on the camera.
std::shared_ptr<VirtualCameraChannel5> InstallChannel5(VirtualCamera& camera, Channel5Config config = Channel5Config());

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
