// The camera's operations against the whole virtual camera over TCP and the fake libusb: each reaches
// its channel's agent, a camera whose list lacks a channel answers its operations without one, the
// transfer switches never hang on a silent camera, and the programming agent runs on demand.
#include "CameraTestSupport.h"

#include "VirtualCameraDataTransfer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace Ovrel {
namespace Vyx {
namespace Testing {
namespace {

// Runs a camera host against a virtual camera and compares the host's answers with what the
// virtual camera and the captured log recorded. OpenHost builds the pair for each test: camera
// first, then host, then Initialize and Open. Work that finishes on other threads is awaited with
// WaitUntil or a WaitFor helper before it is checked, because a start call may return earlier.
// Tests that loop build a new pair per round and take the host down before the camera.
// CameraTestAccess reaches an agent directly where the host's own getters can't show its state.
constexpr Universal::ModuleErrorId kNotAvailable = Universal::kGeneralError_NotAvailable;

// Copies the value out of the raw header, starting at element 36. memcpy is used because that
// position need not be aligned for a u32, and reading through a cast pointer would break the
// aliasing rules.
u32 TileDimension1(const Camera::ImageEnumCapabilities& reply)
{
    u32 value = 0;
    std::memcpy(&value, &reply.capabilities.m_header[36], sizeof(value));
    return value;
}

class CameraOperationsTest : public WholeCameraTest {
protected:
    // Replaces m_camera and m_host, so references from an earlier call must not be used
    // afterwards. The checks are EXPECT and not ASSERT because ASSERT can only be used in a
    // function returning void; a failed open is recorded and the test still goes on with the host.
    Camera& OpenHost(const WholeCameraOptions& options = WholeCameraOptions(),
                     const CameraSettings& settings = FastCameraSettings())
    {
        MakeCamera(options);
        Camera& host = MakeHost(settings);
        EXPECT_EQ(host.Initialize(Keep()), Platform::kIoResult_Success);
        EXPECT_EQ(host.Open(), Platform::kIoResult_Success);
        return host;
    }
};

// One case of the missing-channel test: the channel left out of the camera's list, and the calls
// to make on a host opened against that camera.
struct MissingRow {
    const char* name;
    u8 channel;
    std::function<void(Camera&, LogCapture&)> check;
};

TEST_P(CameraOperationsTest, EveryOperationOfAMissingChannelAnswersWithoutAnAgent)
{
    // With channel 3 missing no capabilities can arrive, so GetImageEnumCapabilities uses up its
    // whole wait. 100 ms keeps that short, and the channel 3 row measures against the same number,
    // so change both together.
    CameraSettings settings = FastCameraSettings();
    settings.m_imageEnumCapabilitiesWaitMs = 100;
    const std::vector<MissingRow> rows = {
        {"channel 2", 2,
         [](Camera& host, LogCapture&) {
             // Without this channel the queries answer false, empty or zero and the commands
             // simply return. No call here may throw, unlike several of those for channels 1, 3
             // and 255.
             EXPECT_FALSE(host.IsDeviceControlAvailable());
             host.StartDeviceControl();
             host.StopDeviceControl();
             host.ExecuteCommand2(1);
             EXPECT_FALSE(host.IsDeviceControlStarted());
             EXPECT_TRUE(host.GetProperties().empty());
             EXPECT_TRUE(host.GetPropertyIds().empty());
             EXPECT_FALSE(host.HasProperty(1));
             DeviceControl::Property property;
             EXPECT_FALSE(host.GetProperty(1, property));
             DeviceControl::PropertyState state;
             EXPECT_FALSE(host.GetPropertyState(1, state));
             DeviceControl::PropertyDescriptor descriptor;
             EXPECT_FALSE(host.GetPropertyDescriptor(1, descriptor));
             EXPECT_EQ(host.GetPropertyValueType(1), EnumValueType(0));
             EXPECT_FALSE(host.SetProperty(1, VyxValue()));
             EXPECT_FALSE(host.RestorePropertyValue(1));
             EXPECT_FALSE(host.RefreshProperty(1));
             // A shutter release that goes nowhere must not read as one that was made.
             EXPECT_FALSE(host.TriggerCapture());
         }},
        {"channel 3", 3,
         [](Camera& host, LogCapture&) {
             EXPECT_FALSE(host.IsImageEnumerationAvailable());
             host.StartImageEnumeration();
             host.StopImageEnumeration();
             EXPECT_FALSE(host.IsImageEnumerationStarted());
             // A zeroed request is enough, because the missing channel is the expected error
             // whatever is asked for.
             const ImageEnumerationAgent::ImageBufferRequestInfo info{};
             // These calls throw instead of answering with a neutral value. Keeping them as named
             // functions lets one loop demand the same error id and text from each. They capture
             // host and info by reference, so they must run before this check returns.
             const std::vector<std::pair<const char*, std::function<void()>>> throwing = {
                 {"GetImageList", [&] { host.GetImageList([](const ImageEnumerationAgent::ImageList&) {}); }},
                 {"RequestBasicImageInfo", [&] { host.RequestBasicImageInfo(1); }},
                 {"RequestImageEnumCapabilities", [&] { host.RequestImageEnumCapabilities(); }},
                 {"RequestMetadata", [&] { host.RequestMetadata(1); }},
                 {"RequestPreview", [&] { host.RequestPreview(info); }},
                 {"RequestTile", [&] { host.RequestTile(info); }},
                 {"DeleteImage", [&] { host.DeleteImage(1); }},
                 {"RateImage", [&] { host.RateImage(1, 2); }},
                 {"SetImageEnumerationSubscriptions",
                  [&] {
                      host.SetImageEnumerationSubscriptions(ImageEnumerationProtocol::EnumSetSubscriptionFlags(1),
                                                            ImageEnumerationProtocol::EnumSubscriptionOptions(0), false);
                  }},
             };
             for (const auto& call : throwing) {
                 SCOPED_TRACE(call.first);
                 // Declared inside the loop, so a message left by the previous call can't satisfy
                 // the comparison below.
                 std::string text;
                 EXPECT_EQ(ModuleErrorOf(call.second, &text), kVyxError_ChannelNotSupported);
                 EXPECT_EQ(text, "Vyx Channel not supported!");
             }
             // The call returns "not available" only after its full wait, even with no agent to
             // wait for. Only the lower limit is checked, so a slow machine can't fail this, and
             // the steady clock is not moved by changes of the system time.
             const auto before = std::chrono::steady_clock::now();
             EXPECT_FALSE(host.GetImageEnumCapabilities().available);
             EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
         }},
        {"channel 4", 4,
         [](Camera& host, LogCapture& log) {
             EXPECT_FALSE(host.IsImageTransferAvailable());
             host.StartTransfer();
             host.PauseTransfer();
             host.StopTransfer();
             // Each ignored switch must log its own name exactly once. The name is wrapped in a
             // std::wstring so that + joins text; two plain literals can't be added.
             for (const wchar_t* name : {L"StartTransfer", L"PauseTransfer", L"StopTransfer"}) {
                 EXPECT_EQ(log.Count(L"Vyx camera Ignoring request to " + std::wstring(name) +
                                     L"() - no image-transfer-agent!"),
                           1u);
             }
             // The size has no agent to go to and is not remembered: GetHostStorageSize and the
             // transfer status below still answer 0, not 100.
             host.SetHostStorageSize(100);
             host.SetImageReceiver([](ImageReceivePackage&) {});
             host.SetImageTransferProgressReceiver([](const Universal::ProgressTask&) {});
             EXPECT_FALSE(host.IsImageTransferActive());
             EXPECT_FALSE(host.RequestImage(1));
             EXPECT_EQ(host.GetHostStorageSize(), 0u);
             EXPECT_EQ(host.GetPendingImageCount(), 0u);
             const ImageTransferAgent::TransferStatus status = host.GetTransferStatus();
             EXPECT_FALSE(status.enabled);
             EXPECT_EQ(status.hostStorage, 0u);
             EXPECT_EQ(status.pendingImages, 0u);
         }},
        {"channel 5", 5,
         [](Camera& host, LogCapture&) {
             EXPECT_FALSE(host.IsLiveViewAvailable());
             host.StartLiveView();
             host.StopLiveView();
             host.PauseLiveView();
             host.SetLiveViewConfiguration(LiveView::Configuration());
             host.SetLiveViewAutoFormat(true);
             host.LiveViewImageArrived(1, 2, 3, true);
             host.SetLiveViewWhiteBalancePoint(LiveView::WhiteBalancePoint());
             host.SetLiveViewImageReceiver([](ImageReceivePackage&) {});
             // The getters still hand back a filled structure: numbers are 0, while the text
             // fields hold a readable notice instead of being empty.
             const LiveView::Configuration configuration = host.GetLiveViewConfiguration();
             EXPECT_EQ(configuration.m_flags, 0u);
             // Converting to std::wstring compares the characters up to the terminator. Comparing
             // the array with the literal directly would compare addresses.
             EXPECT_EQ(std::wstring(configuration.m_configId.m_text), L"configID not available in this version");
             const LiveView::Capabilities capabilities = host.GetLiveViewCapabilities();
             EXPECT_EQ(capabilities.m_maxDimension, 0u);
             EXPECT_EQ(std::wstring(capabilities.m_minCompQuality.m_text),
                       L"minCompQuality not available in this version");
             EXPECT_FALSE(host.IsLiveViewWhiteBalancePointSupported());
             u32 time = 7;
             EXPECT_FALSE(host.GetLiveViewTime(time));
             EXPECT_EQ(host.GetLiveViewState(), LiveView::EnumLiveViewState(0));
         }},
        {"channel 1", 1,
         [](Camera& host, LogCapture& log) {
             EXPECT_FALSE(host.IsProgrammingAvailable());
             EXPECT_FALSE(host.IsProgrammingAgentStarted());
             const std::vector<u8> bytes(16, 1);
             // UpdateFirmware reports the missing agent by returning false, while the calls in the
             // table below throw. The null progress function must be accepted too.
             EXPECT_FALSE(host.UpdateFirmware(nullptr, bytes.data(), bytes.size()));
             // The paths do not exist, yet the expected error is the one for the missing agent. It
             // therefore has to be raised before a failure to open the file could replace it.
             const std::vector<std::pair<const char*, std::function<void()>>> throwing = {
                 {"StartProgrammingAgent", [&] { host.StartProgrammingAgent(); }},
                 {"UploadFile", [&] { host.UploadFile(nullptr, 1, bytes.data(), bytes.size(), L"a"); }},
                 {"DownloadLogToFile", [&] { host.DownloadLogToFile(1, L"/nonexistent/log", {}, false); }},
                 {"DownloadLog", [&] { host.DownloadLog(1, {}, false); }},
                 {"UploadFileFromPath", [&] { host.UploadFileFromPath(1, L"/nonexistent/file", {}); }},
                 {"UploadData", [&] { host.UploadData(1, bytes.data(), bytes.size(), L"a", {}); }},
                 {"UploadFirmwareFromFile", [&] { host.UploadFirmwareFromFile(1, L"/nonexistent/file", {}); }},
             };
             for (const auto& call : throwing) {
                 SCOPED_TRACE(call.first);
                 std::string text;
                 // This channel has its own error id and text, different from the
                 // channel-not-supported error that channels 3 and 255 give.
                 EXPECT_EQ(ModuleErrorOf(call.second, &text), kNotAvailable);
                 EXPECT_EQ(text, "Vyx camera programming.");
             }
             // The throwing calls above may have logged errors already, so the count is taken here
             // and must grow by exactly one. With 7 errors before, 8 are expected after.
             const std::size_t errorsBefore = log.CountType(Universal::kLogMsgType_Error);
             // Stopping without an agent is reported in the log only. It must not throw, so it can
             // be called during cleanup.
             EXPECT_NO_THROW(host.StopProgrammingAgent());
             EXPECT_EQ(log.CountType(Universal::kLogMsgType_Error), errorsBefore + 1);
         }},
        {"channel 255", 255,
         [](Camera& host, LogCapture&) {
             EXPECT_FALSE(host.IsDevelopmentAvailable());
             host.StartDevelopment();
             host.StopDevelopment();
             const u8 byte = 1;
             // Starting and stopping return quietly, but a message that can't be sent must raise
             // an error, or the caller would take it as sent.
             EXPECT_EQ(ModuleErrorOf([&] { host.SendDevelopmentMessage(1, &byte, 1); }), kVyxError_ChannelNotSupported);
         }},
    };
    for (const MissingRow& row : rows) {
        SCOPED_TRACE(row.name);
        WholeCameraOptions options;
        options.omittedChannels = {row.channel};
        // Created before the host, so it also sees what opening logs, and made anew for each row,
        // so that the exact counts in the checks don't include an earlier row's messages.
        LogCapture log;
        Camera& host = OpenHost(options, settings);
        row.check(host, log);
        // The other channels keep their agents.
        EXPECT_EQ(host.IsDeviceControlAvailable(), row.channel != 2);
        // In the channel 4 row this expects false and the device-control check above expects true;
        // in the channel 2 row it is the other way round. In the remaining rows both must be true.
        EXPECT_EQ(host.IsImageTransferAvailable(), row.channel != 4);
        // The host goes first because it is still connected to the camera. Dropping both lets the
        // next row start with nothing left over.
        m_host.reset();
        m_camera.reset();
    }
}

// The device-control and image-enumeration forwarders against the camera's own tables.
TEST_P(CameraOperationsTest, PropertiesAndStoredImagesReachTheirAgents)
{
    WholeCameraOptions options;
    StoredImage stored;
    // The id 41 and the tile dimension 96 below are set only in the camera's options, so finding
    // them in the host's answers shows that they came over the channel.
    stored.id = 41;
    stored.name = "IMG_0041.RAW";
    options.channel3.images = {stored};
    options.channel3.capabilities.tileDimension1 = 96;
    Camera& host = OpenHost(options);
    host.StartDeviceControl();
    ASSERT_TRUE(WaitUntil([&] { return host.IsDeviceControlStarted(); }));
    // The agent can count as started before its properties have arrived, so this is a second wait.
    // It has to be an ASSERT: ids.front() below is undefined on an empty vector.
    ASSERT_TRUE(WaitUntil([&] { return !host.GetPropertyIds().empty(); }));
    const std::vector<u32> ids = host.GetPropertyIds();
    EXPECT_EQ(host.GetProperties().size(), ids.size());
    EXPECT_TRUE(host.HasProperty(ids.front()));
    DeviceControl::Property property;
    EXPECT_TRUE(host.GetProperty(ids.front(), property));
    EXPECT_FALSE(host.HasProperty(0xFFFFFF));

    host.StartImageEnumeration();
    const Camera::ImageEnumCapabilities capabilities = host.GetImageEnumCapabilities();
    // The header is meaningful only in an available reply, so the test stops here rather than read
    // the tile dimension from an empty one.
    ASSERT_TRUE(capabilities.available);
    EXPECT_EQ(TileDimension1(capabilities), 96u);
    // The reply stays for later calls.
    EXPECT_TRUE(host.GetImageEnumCapabilities().available);
    std::vector<u32> listed;
    // The list is compared straight after the call, so the callback must have run by the time
    // GetImageList returns. The captured vector is not locked.
    host.GetImageList([&](const ImageEnumerationAgent::ImageList& list) {
        for (const auto& item : list)
            listed.push_back(item.m_imageId);
    });
    EXPECT_EQ(listed, std::vector<u32>{41});
}

// A shutter release becomes an image delivered with its bytes; a stored image is sent on request;
// the switches tell what they ignore and still stop the agent.
TEST_P(CameraOperationsTest, ACaptureAndARequestedImageArriveThroughTheTransferSwitches)
{
    WholeCameraOptions options;
    Ch4Image stored;
    stored.dataId = 77;
    stored.fileName = "IMG_0077.RAW";
    // The expected content is described by size and seed alone; FirstMismatch later checks the
    // received bytes against the seed, so no copy of the 150000 bytes is kept.
    stored.size = 150000;
    stored.seed = 5;
    options.channel4.storedImages = {stored};
    LogCapture log;
    Camera& host = OpenHost(options);
    WholeCamera& camera = *m_camera;
    HeldPackages images;
    // Locals are destroyed in reverse order, so the guard, declared after images and log, acts
    // before they go. Otherwise the host could still deliver into a receiver whose storage is
    // gone, also when an ASSERT leaves the test early.
    const HostGuard guard = DestroyHostFirst();
    // The receiver is in place before the transfer starts, so the first image can't arrive with
    // nobody to take it.
    host.SetImageReceiver(images.Receiver());
    host.StartDeviceControl();
    ASSERT_TRUE(WaitUntil([&] { return host.IsDeviceControlStarted(); }));

    host.StartTransfer();
    // No wait is needed here: StartTransfer itself waits for the camera to report the change, so
    // host and camera must agree once it returns.
    EXPECT_TRUE(host.IsImageTransferActive());
    EXPECT_TRUE(camera.Channel4().Enabled());
    host.StartTransfer();
    EXPECT_EQ(log.Count(L"Vyx camera Ignoring request to StartTransfer() - already started."), 1u);

    ASSERT_TRUE(host.TriggerCapture());
    // Waiting for the captured image before requesting the stored one fixes the order: held[0] is
    // the capture and held[1] is image 77.
    ASSERT_TRUE(images.WaitFor(1));
    ASSERT_TRUE(host.RequestImage(77));
    ASSERT_TRUE(images.WaitFor(2));
    const std::vector<ImageReceivePackage> held = images.Take();
    EXPECT_EQ(held[1].size, stored.size);
    EXPECT_EQ(FirstMismatch(stored.seed, held[1].buffer.Get(), held[1].size), kNoMismatch);

    // Any status change wakes the switch, the one that the delivery of the second image makes
    // included, so the camera may take the switch only just after PauseTransfer returned.
    host.PauseTransfer();
    EXPECT_TRUE(WaitUntil([&] { return !camera.Channel4().Enabled(); }));
    EXPECT_FALSE(host.IsImageTransferActive());
    host.StopTransfer();
    EXPECT_EQ(log.Count(L"Vyx camera Ignoring request to StopTransfer() - already paused/stopped."), 1u);
    // The host has answered "not active" since the pause, so its getter can't tell whether
    // StopTransfer did more. Asking the agent shows that its threads have ended, even though the
    // request was logged as ignored.
    EXPECT_FALSE(CameraTestAccess::WithImageTransfer(host, [](ImageTransferAgent* agent) {
        return agent->AreThreadsRunning();
    }));
}

// A camera that never reports the status change after EnableTransfer: each switch gives up after its
// bound with a warning, and later channel-4 operations and Close go on.
TEST_P(CameraOperationsTest, ASwitchTheCameraNeverReportsEndsAfterItsBound)
{
    CameraSettings settings = FastCameraSettings();
    // Both switches below run into this limit, so the test spends about 200 ms waiting.
    settings.m_transferSwitchWaitMs = 100;
    LogCapture log;
    Camera& host = OpenHost(WholeCameraOptions(), settings);
    Ch4Faults faults;
    // Only the report is held back. The camera still carries out the switch, which is why
    // Enabled() becomes true below although StartTransfer warns.
    faults.noStatusAfterEnable = true;
    m_camera->Channel4().SetFaults(faults);
    host.StartTransfer();
    EXPECT_TRUE(WaitUntil([&] { return m_camera->Channel4().Enabled(); }));
    EXPECT_EQ(log.Count(L"Vyx camera StartTransfer() - no transfer status change reported"), 1u);
    host.StopTransfer();
    EXPECT_EQ(log.Count(L"Vyx camera StopTransfer() - no transfer status change reported"), 1u);
    // The value itself doesn't matter. The host must get through to the agent after two switches
    // that timed out, and pass on what the agent says.
    EXPECT_EQ(host.GetHostStorageSize(), CameraTestAccess::WithImageTransfer(host, [](ImageTransferAgent* agent) {
                  return agent->GetHostStorageSize();
              }));
    host.Close();
}

// A stopped device-control agent queues no shutter release, and the camera says so.
TEST_P(CameraOperationsTest, TriggerCaptureOnAStoppedAgentAnswersFalse)
{
    Camera& host = OpenHost();
    host.StartDeviceControl();
    // The agent must be running before the first release, or the true answer below would depend on
    // timing.
    ASSERT_TRUE(WaitUntil([&] { return host.IsDeviceControlStarted(); }));
    EXPECT_TRUE(host.TriggerCapture());
    host.StopDeviceControl();
    EXPECT_FALSE(host.TriggerCapture());
}

// Live view: the getters start nothing new, the configuration may be set after stopping live view
// (the agent's threads still run) and is refused once they are gone.
TEST_P(CameraOperationsTest, TheLiveViewConfigurationNeedsTheAgentsThreads)
{
    Camera& host = OpenHost();
    host.StartLiveView();
    // Live view must really be running first; otherwise StopLiveView would have nothing to stop
    // and the test would not show that the threads outlive it.
    ASSERT_TRUE(WaitUntil([&] { return host.GetLiveViewState() == LiveView::kLiveViewState_Running; }));
    host.StopLiveView();
    LiveView::Configuration configuration = host.GetLiveViewConfiguration();
    EXPECT_NO_THROW(host.SetLiveViewConfiguration(configuration));
    // Goes past the host to the agent, because StopLiveView leaves the threads running and the
    // refusal appears only once they have ended.
    CameraTestAccess::WithLiveView(host, [](LiveViewAgent* agent) { agent->Stop(); });
    std::string text;
    EXPECT_EQ(ModuleErrorOf([&] { host.SetLiveViewConfiguration(configuration); }, &text),
              kVyxError_LiveViewNotStarted);
    EXPECT_EQ(text, "Cannot set LiveView config when Vyx LiveView agent is not started!");
    // Any start-first operation brings the threads back.
    host.GetLiveViewConfiguration();
    EXPECT_TRUE(CameraTestAccess::WithLiveView(host, [](LiveViewAgent* agent) { return agent->AreThreadsRunning(); }));
    EXPECT_NO_THROW(host.SetLiveViewConfiguration(configuration));
}

// The programming agent runs for each operation that needed to start it, whatever its outcome, so
// a failed download does not leave it in the way of the uploads after it; one already started stays.
TEST_P(CameraOperationsTest, TheProgrammingAgentRunsOnDemandWhateverTheOutcome)
{
    Camera& host = OpenHost();
    VirtualCameraChannel1& channel1 = m_camera->Channel1();
    // Each log request gets this same answer, whatever log is asked for, and both downloads below
    // must fail on it.
    channel1.SetGetLogAnswer([](uint32_t) { return GetLogAnswer{1, 0}; });
    // The same failure surfaces in two ways: DownloadLog throws, while DownloadLogToFile returns
    // false. In both cases the agent it started must be gone afterwards.
    EXPECT_ANY_THROW(host.DownloadLog(3, {}, false));
    EXPECT_FALSE(host.IsProgrammingAgentStarted());
    EXPECT_FALSE(host.DownloadLogToFile(3, L"/tmp/camera-operations-log", {}, false));
    EXPECT_FALSE(host.IsProgrammingAgentStarted());

    // 70000 bytes is more than a 16-bit length can express (65535), and the byte-for-byte
    // comparison below would show a cut or wrapped size.
    const std::vector<u8> bytes(70000, 0x5A);
    // Atomic because the progress function may be called from a thread other than the test's.
    std::atomic<int> progressCalls{0};
    const Camera::ProgressFunction progress = [&](const Universal::ProgressTask&) { ++progressCalls; };
    EXPECT_TRUE(host.UploadFile(progress, 3, bytes.data(), bytes.size(), L"first"));
    // Progress comes last here but first in UploadFile. The empty function means that the calls
    // counted below come from the first upload alone.
    EXPECT_TRUE(host.UploadData(3, bytes.data(), bytes.size(), L"second", {}));
    // Both uploads must have been recorded before index 1, the second one, is read.
    ASSERT_TRUE(channel1.WaitForUploads(2, kBound));
    EXPECT_EQ(channel1.Uploads()[1].bytes, bytes);
    EXPECT_GT(progressCalls.load(), 0);
    EXPECT_FALSE(host.IsProgrammingAgentStarted());

    // Started explicitly, the agent belongs to the caller: the same failing download that left no
    // agent running above must now leave this one alone, until StopProgrammingAgent.
    host.StartProgrammingAgent();
    ASSERT_TRUE(host.IsProgrammingAgentStarted());
    EXPECT_ANY_THROW(host.DownloadLog(3, {}, false));
    EXPECT_TRUE(host.IsProgrammingAgentStarted());
    host.StopProgrammingAgent();
}

// Close beside an upload that is starting: the upload ends (false or an error) and nothing is used
// after it was freed (the address sanitizer build watches).
// The camera refuses the programming agent's probe once: the operation that started the agent fails
// (a refusal thrown at the probe, or an agent left quietly stopped), leaves no agent running, and
// the next operation probes again and succeeds.
TEST_P(CameraOperationsTest, AProgrammingProbeTheCameraRefusesFailsOnlyThatOperation)
{
    struct Row {
        const char* name;
        OpenRefusal refusal;
    };
    // The two rows refuse by different kinds of reply, and the host must end up the same after
    // both: a false result and no agent running.
    const Row rows[] = {
        {"a refusing OpenReply", OpenRefusal{OpenRefusalKind::Status, uint8_t(OpenStatus::AuthenticationFailed), 1}},
        {"an ErrorReply", OpenRefusal{OpenRefusalKind::ErrorReply, 4, 1}},
    };
    const std::vector<u8> bytes(5000, 0x33);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WholeCameraOptions options;
        options.channel1Refusal = row.refusal;
        Camera& host = OpenHost(options);
        VirtualCameraChannel1& channel1 = m_camera->Channel1();
        // The refusal must come back as false. An exception here would fail the test as well.
        EXPECT_FALSE(host.UploadData(3, bytes.data(), bytes.size(), L"refused", {}));
        EXPECT_FALSE(host.IsProgrammingAgentStarted());
        EXPECT_TRUE(host.UploadData(3, bytes.data(), bytes.size(), L"accepted", {}));
        ASSERT_TRUE(channel1.WaitForUploads(1, kBound));
        const std::vector<UploadedObject> uploads = channel1.Uploads();
        // Exactly one upload may have reached the camera. Together with the name check this shows
        // that the refused data was neither sent nor retried later.
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads[0].name, "accepted");
        EXPECT_EQ(uploads[0].bytes, bytes);
        EXPECT_FALSE(host.IsProgrammingAgentStarted());
        // The host is gone before the camera disconnects, so it doesn't see a lost connection. The
        // channel1 reference dies with the camera and is fetched anew in the next row.
        m_host.reset();
        m_camera->Disconnect();
        m_camera.reset();
    }
}

// Runs Close and UploadData at the same time on one host. The upload's result is ignored, since it
// may win or lose the race; the test passes if both calls return and nothing crashes. It takes
// five rounds because the threads interleave differently each time.
TEST_P(CameraOperationsTest, CloseBesideAStartingUploadIsSafe)
{
    const std::vector<u8> bytes(20000, 0x11);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Camera& host = OpenHost();
        // The thread spins on this flag instead of uploading at once. Without it, the time a
        // thread takes to start would usually let Close finish first, and the two would hardly
        // overlap.
        std::atomic<bool> go{false};
        std::thread uploader([&] {
            while (!go.load()) {
            }
            // An exception that leaves a thread's function ends the whole process. Only
            // ModuleError is an accepted outcome of losing the race; another type would still
            // bring the test down.
            try {
                host.UploadData(3, bytes.data(), bytes.size(), L"racing", {});
            } catch (const Universal::ModuleError&) {
            }
        });
        go.store(true);
        host.Close();
        // Joined before the host is dropped, because the thread uses host, go and bytes by
        // reference. Destroying a std::thread that was not joined would also end the process.
        uploader.join();
        m_host.reset();
        m_camera.reset();
    }
}

// Each test in the suite runs once per link listed here, with the link's name as its suffix. A new
// link needs only another value.
INSTANTIATE_TEST_SUITE_P(Links, CameraOperationsTest, ::testing::Values(WholeCameraLink::Tcp, WholeCameraLink::Usb),
                         [](const ::testing::TestParamInfo<WholeCameraLink>& info) { return LinkName(info.param); });

} // namespace
} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
