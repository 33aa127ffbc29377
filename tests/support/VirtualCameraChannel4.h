// The virtual camera's channel 4 for tests: the transfer status and its switches (class 104), captured
// images announced and sent while transfer is enabled, stored images sent on request, and faults.
//
// Usage:
//
//     auto channel4 = InstallChannel4(camera);                   // sub-channels 4.1 and 4.2
//     channel4->ConnectShutter(*channel2);                        // a shutter release captures an image
//     ... the host's agent enables transfer ...
//     Ch4Image image = channel4->Capture();                       // announced on 4.2, sent in blocks
//     ASSERT_TRUE(channel4->WaitForSent(1));
//
// Answers (class 0x68, version 1.0): GetStatus with a TransferStatusMessage; EnableTransfer switches
// the enabled field, SetHostStorageSize stores the host's size, each followed by a status when it
// changed something; RequestImage of a stored image with an ImageRequestReply (status 1) and then the
// image, of another id with status 0. A status goes out whenever the enabled field or the number of
// waiting images changes. Everything the camera sends goes on 4.2 (4.1 with the fault switch).
// Images are sent one at a time by the camera's own worker thread (the data sender's SendObject);
// delayed replies wait there too, so a reply delay holds up the images behind it.
//
// Encoded from the message tables, sharing nothing with the host's classes. Threads: the handlers run
// on the camera's pipe threads, the worker on its own; everything else on any thread.
#pragma once

#include "TestWaits.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel2.h"
#include "VirtualCameraDataTransfer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

constexpr uint8_t kClassImageTransfer = 0x68;
constexpr uint8_t kCh4TypeGetStatus = 0x01;
constexpr uint8_t kCh4TypeEnableTransfer = 0x02;
constexpr uint8_t kCh4TypeSetHostStorageSize = 0x03;
constexpr uint8_t kCh4TypeRequestImage = 0x04;
constexpr uint8_t kCh4TypeImageRequestReply = 0x05;
constexpr uint8_t kCh4TypeTransferStatus = 0x81;

std::vector<uint8_t> EncodeImageRequestReply(uint32_t imageId, uint32_t requestStatus);
std::vector<uint8_t> EncodeTransferStatus(uint32_t pending, uint32_t storageMB, bool enabled);

// One image the camera sends: its bytes come from the seed.
struct Ch4Image {
    uint32_t dataId = 0;
    std::string fileName;
    uint32_t size = 0;
    uint32_t seed = 0;
    uint32_t blockSize = 65536;
};

struct Channel4Config {
    std::vector<Ch4Image> storedImages; // what RequestImage may ask for, by dataId
    uint32_t captureSize = 300000;      // bytes of a captured image
    uint32_t blockSize = 65536;         // of captured images
    uint32_t storageMB = 2048;          // the storage the camera reports
    // Captured images take this seed instead of their id: every one has the same bytes, which the
    // data sender may keep (VirtualCameraDataSender::SetKeepObjectBytes).
    std::optional<uint32_t> captureSeed;
    // Set: captured and stored images send these bytes in place of their seed's (a capture is then
    // as large as they are; a stored image must not be larger).
    std::shared_ptr<const std::vector<uint8_t>> content;
    std::string captureExtension = ".RAW"; // captures are named "CAP_<id>" + captureExtension
    std::optional<std::string> captureFileName; // set: the name of every capture instead
};

struct Ch4Faults {
    bool noStatus = false;                  // no TransferStatusMessage at all
    bool noStatusAfterEnable = false;       // EnableTransfer changes the field but sends no status
    std::chrono::milliseconds replyDelay{0};
    bool replyNamesOtherImage = false;      // the reply carries image id + 1
    bool refuseRequests = false;            // status 0
    bool everythingOnMessageSubChannel = false;
    // A block above this many bytes goes out half, then DataAbort of its image on the other
    // sub-channel, then its second half; the image ends there.
    std::optional<uint32_t> abortInsideBlockAbove;
};

struct Ch4Request {
    uint8_t type = 0;
    uint32_t value = 0; // enable, megabytes or image id
};

class VirtualCameraChannel4 {
public:
    VirtualCameraChannel4(VirtualCamera& camera, Channel4Config config = {});
    // Stops the worker.
    ~VirtualCameraChannel4();

    VirtualCameraChannel4(const VirtualCameraChannel4&) = delete;
    VirtualCameraChannel4& operator=(const VirtualCameraChannel4&) = delete;

    VirtualCameraDataSender& Sender() { return *m_sender; }
    void SetFaults(const Ch4Faults& faults);

    // A new captured image (ids from 1001, names "CAP_1001.RAW"), sent while transfer is enabled.
    Ch4Image Capture(std::optional<uint32_t> size = std::nullopt, std::optional<uint32_t> blockSize = std::nullopt);
    // Every shutter release of channel 2 captures an image from now on.
    void ConnectShutter(VirtualCameraChannel2& channel2);
    // An unasked TransferStatusMessage.
    LinkResult SendStatus();

    bool Enabled() const;
    uint32_t HostStorageMB() const;
    std::size_t Waiting() const; // captured images not sent yet
    std::vector<Ch4Request> Requests() const;
    std::size_t CountRequests(uint8_t type) const;
    bool WaitForRequests(uint8_t type, std::size_t count, std::chrono::milliseconds timeout = kBound) const;
    // Images the worker finished, in order, with how each ended.
    std::vector<std::pair<Ch4Image, SendOutcome>> Sent() const;
    bool WaitForSent(std::size_t count, std::chrono::milliseconds timeout = kBound) const;

private:
    struct Reply {
        std::chrono::steady_clock::time_point due;
        uint32_t imageId;
        uint32_t status;
        std::optional<Ch4Image> image; // sent after the reply
    };

    bool OnMessage(const ChannelContext& context, const ReceivedMessage& message);
    LinkResult SendStatusLocked(std::unique_lock<std::mutex>& lock);
    uint8_t Home() const;
    void RunWorker();
    SendOutcome SendImage(const Ch4Image& image, const Ch4Faults& faults,
                          const std::shared_ptr<const std::vector<uint8_t>>& content);

    VirtualCamera& m_camera;
    std::shared_ptr<VirtualCameraDataSender> m_sender;

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    Channel4Config m_config;
    Ch4Faults m_faults;
    bool m_enabled = false;
    uint32_t m_hostStorageMB = 0;
    uint32_t m_nextCaptureId = 1001;
    std::deque<Ch4Image> m_captured;
    std::deque<Ch4Image> m_requested;
    std::vector<Reply> m_replies;
    std::vector<Ch4Request> m_requests;
    std::vector<std::pair<Ch4Image, SendOutcome>> m_sent;
    bool m_stop = false;

    std::thread m_worker;
};

std::shared_ptr<VirtualCameraChannel4> InstallChannel4(VirtualCamera& camera, Channel4Config config = {});

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
