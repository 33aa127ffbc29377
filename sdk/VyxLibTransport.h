// The adapter between the C-level interface and the protocol library: discovery through its own
// device manager, the open cameras by integer id, the helper thread, and the error translation.
#pragma once

#include "Ambrel/AbiObjects.h"
#include "Ambrel/AmbrelError.h"
#include "Ambrel/CameraInfo.h"
#include "Ambrel/ImageObjects.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/ResultRecords.h"
#include "Ambrel/SdkConstants.h"
#include "Ambrel/StoredImage.h"
#include "Ambrel/TetherConnection.h"
#include "Ambrel/ValueRecords.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"
#include "OvrelUniversalProgress.h"
#include "OvrelUniversalString.h"
#include "VyxCamera.h"
#include "VyxDeviceManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One per SDK, made by the Sdk constructor, deinitialised by closing and never started again.
// Discovery callbacks arrive on the device manager's threads; the helper thread closes cameras
// whose device went away; the camera callbacks arrive on the cameras' threads; every other member
// is called on application threads, any number at once. Camera operations look the camera up by
// id and keep it in shared use for their whole run; no adapter lock is held during camera I/O or
// while an event is posted, except a progress throttle's lock around its post.
class VyxLibTransport final {
public:
    // The host storage capacity in megabytes given to the camera when the application set none.
    AMBREL_API static const std::uint32_t kDefaultHostStorageCapacityMB = Ovrel::Ambrel::kDefaultHostStorageCapacityMB;
    // The hidden pseudo-property that switches a camera's hidden mode; never in a camera's id list.
    AMBREL_API static const std::uint32_t kSdkCameraPropertyZuZadadir = Ovrel::Ambrel::kSdkCameraPropertyZuZadadir;

    using CameraPtr = std::shared_ptr<Ovrel::Vyx::Camera>;

    // One open camera, the value of the open-camera map.
    struct VyxLibCamera {
        int id = 0;
        // The map entry owns the camera; operations hold it in shared use while they run.
        CameraPtr camera;
        bool hiddenMode = false;
        bool hostCapacitySet = false;
        bool removed = false; // discovery reported the device gone
        // The identity the camera was opened from, against which discovery's removals are matched.
        Ovrel::Vyx::Transport::DeviceMoniker moniker;
        // The model name and serial number of the camera's device information, read at the open, so
        // that nothing under the open-camera lock calls into the camera (whose mutexes come first).
        std::string modelName;
        std::string serialNumber;
    };

    // Builds the device manager for USB and TCP, starts the helper thread, registers the discovery
    // callback and starts discovery. What the device manager's start throws stops the helper thread
    // again and leaves the constructor. The constructing thread.
    VyxLibTransport();
    // Deinitialises when closing did not.
    ~VyxLibTransport();
    VyxLibTransport(const VyxLibTransport&) = delete;
    VyxLibTransport& operator=(const VyxLibTransport&) = delete;

    // The options that the next adapter hands its device manager (the product's defaults unless a
    // test sets others, such as a stand-in for the network browser). Set before the SDK opens.
    static void SetDeviceManagerOptions(const Ovrel::Vyx::Transport::DeviceManagerOptions& options);
    // The durations and limits that the cameras opened from now on are made with (the product's
    // defaults unless a test shortens them). Any thread; an open under way keeps what it read.
    static void SetCameraSettings(const Ovrel::Vyx::CameraSettings& settings);

    // The adapter's discovery: the current list of cameras, and the monitors behind it.
    Ovrel::Vyx::Transport::DeviceManager& GetDeviceManager() { return mDeviceManager; }

    // Stops discovery, closes every open camera and joins the helper thread; afterwards camera and
    // discovery notifications are ignored. A second call only repeats the traces. The closing thread.
    void Deinitialize();

    // ---- cameras by id, opening and closing (VyxLibTransport.cpp) ----

    // Whether the id is in the open-camera map (a camera marked removed still is). Any thread;
    // IsOpenUnsafe only under the open-camera lock.
    bool IsOpen(int camId);
    bool IsOpenUnsafe(int camId) const;

    // For an application's call: reports (and forgets) the camera's stored background error once
    // as -1 under "Ambrel Internals"; else -10 when the id is not open; else 0 with the camera in
    // shared use. Any thread.
    Ovrel::Ambrel::ErrorCode GetCamera(int camId, CameraPtr& camera);
    // For the adapter's own lookups on the cameras' threads (the notification filter, the live view
    // feed): as GetCamera but leaves a stored background error in place for the application's next
    // call. Any thread.
    Ovrel::Ambrel::ErrorCode GetCameraForAdapter(int camId, CameraPtr& camera);

    // Opens the first USB camera (null or empty serial) or the first whose serial number matches,
    // and gives it the next id; -11 when none matches. camId is written only on success. The
    // calling application thread, which runs the camera's first exchanges.
    Ovrel::Ambrel::ErrorCode OpenUsbCamera(int& camId, const char* serial, const char* authenticationCode);
    // Opens the network camera at the first four dot-separated numbers of ipAddress (-15 when a
    // number exceeds 255 or there are none) on port 7381, keeping its transport. connectTimeoutSec
    // 0 connects blocking. camId is written only on success. The calling application thread.
    Ovrel::Ambrel::ErrorCode OpenIpCamera(int& camId, const char* ipAddress, const char* authenticationCode,
                                          int connectTimeoutSec);
    // Creates, initialises and opens the camera, gives it the next id, starts its agents, registers
    // the five callbacks and posts SdkCameraOpened. A failure after the id was given closes the
    // camera again and posts nothing; that id is spent. Error objects from below pass on to the
    // two callers, which translate them. The calling application thread.
    Ovrel::Ambrel::ErrorCode OpenCameraFromMoniker(const Ovrel::Vyx::Transport::DeviceMoniker& moniker, int& camId,
                                                   const char* authenticationCode, bool keepTransport);
    // InternalCloseCamera with errorIfNotOpen set. Application threads.
    Ovrel::Ambrel::ErrorCode CloseCamera(int camId);
    // Erases the camera's entry, closes it without any adapter lock and posts SdkCameraClosed
    // (-3 and no event while the SDK closes); an id not open answers 0, or -10 when
    // errorIfNotOpen is set. Application threads, the helper thread, Deinitialize.
    Ovrel::Ambrel::ErrorCode InternalCloseCamera(int camId, bool errorIfNotOpen);

    // The device manager's report: posts SdkCameraFound or SdkCameraRemoved (camera id -1) with the
    // moniker's identity, after marking an open camera on that device as removed. Called under the
    // device manager's notify mutex on its monitor threads or the thread in its Start; never blocks
    // on the SDK's creation (a report during it finds no SDK and is dropped).
    void DeviceManagerNotify(Ovrel::Vyx::Transport::DeviceManager::EnumNotify kind,
                             const Ovrel::Vyx::Transport::DeviceMoniker* moniker);
    // Marks the first open camera on that device as removed and gives its id. Any thread.
    bool MarkCameraInOpenListAsRemoved(const Ovrel::Vyx::Transport::DeviceMoniker& moniker, int& camId);

    // The identity that events carry for a moniker. Any thread.
    static Ovrel::Ambrel::CameraInfo cameraInfoFromDevcieMoniker(const Ovrel::Vyx::Transport::DeviceMoniker& moniker);
    // The eight characters inside the first "(XXnnnnnn)" of a network camera's name, else empty.
    static std::string extractSerialNumberFromName(const char* name);

    // ---- camera list and connection kind (VyxLibTransportList.cpp) ----

    // Appends every discovered camera (marked open when it is) and then the open cameras that
    // discovery does not list, except those marked removed. Application threads.
    Ovrel::Ambrel::ErrorCode List(Ovrel::AmbrelC::IVector<Ovrel::AmbrelC::CameraSpecification>& cameras);
    // A new string of the SDK's object factory holding the text (a null text gives an empty one).
    // Any thread.
    static Ovrel::AmbrelC::IString* CopyString(const Ovrel::Universal::STR_NoThrow<char>& text);
    static Ovrel::AmbrelC::IString* CopyString(const std::string& text);
    // The open camera's connection kind (1 to 4, else None). Application threads.
    Ovrel::Ambrel::ErrorCode ConnectionType(int camId, Ovrel::Ambrel::TetherConnection& connection);

    // ---- properties and the hidden mode (VyxLibTransportProperties.cpp). Application threads;
    // filterInvisibleUserLevel on the camera's notify threads. ----

    Ovrel::Ambrel::ErrorCode GetPropertyIds(int camId, std::vector<unsigned>& ids);
    Ovrel::Ambrel::ErrorCode GetProperty(int camId, unsigned propertyId, Ovrel::Ambrel::PropertyValue& value);
    Ovrel::Ambrel::ErrorCode GetProperty(int camId, unsigned propertyId,
                                         Ovrel::Ambrel::PropertySpecification& specification);
    Ovrel::Ambrel::ErrorCode SetProperty(int camId, unsigned propertyId, const Ovrel::Ambrel::PropertyValue& value);
    Ovrel::Ambrel::ErrorCode GetVyxProperty(int camId, int propertyId, Ovrel::Vyx::DeviceControl::Property& property);
    bool IsPropertyAccessible(int camId, Ovrel::Vyx::DeviceControl::Property property);
    std::vector<unsigned> filterInvisibleUserLevel(const std::vector<unsigned>& ids, int camId);
    Ovrel::Ambrel::ErrorCode GetSdkCameraProperty(int camId, unsigned propertyId, Ovrel::Ambrel::PropertyValue& value);
    Ovrel::Ambrel::ErrorCode SetSdkCameraProperty(int camId, unsigned propertyId,
                                                  const Ovrel::Ambrel::PropertyValue& value);

    // ---- camera notifications (VyxLibTransportNotify.cpp) ----

    // The camera's notify receiver, bound to the camera's id: turns each code into events. The
    // disconnection code goes to OnCameraDisconnected (after the closing and SDK checks). The
    // camera's notify threads, under its notify mutex.
    void VyxCameraNotify(Ovrel::Vyx::Camera::EnumNotify kind, const void* data, int camId);
    // Hands the callback to the camera, replacing an earlier one. Application threads.
    Ovrel::Ambrel::ErrorCode SetSubscriptionNotificationCallback(int camId,
                                                                 const Ovrel::Vyx::Camera::SubscriptionCallback& callback);

    // ---- capture, image receiving and image-transfer progress (VyxLibTransportImages.cpp) ----

    Ovrel::Ambrel::ErrorCode TriggerCapture(int camId);
    Ovrel::Ambrel::ErrorCode SetImageReceiving(int camId, bool enable);
    Ovrel::Ambrel::ErrorCode SetHostStorageCapacity(int camId, unsigned megabytes);
    bool HasUserRegisteredHostCapacity(int camId);
    Ovrel::Ambrel::ErrorCode RequestImage(int camId, unsigned imageId);
    // The camera's image receiver: the image-transfer delivery thread.
    void FullImageArrivesFromVyx(int camId, Ovrel::Vyx::ImageReceivePackage& package);
    // The camera's image-transfer progress receiver: the image-transfer agent's thread.
    void HandleImageTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task);

    // ---- stored-image requests (VyxLibTransportStoredImages.cpp). Application threads. ----

    Ovrel::Ambrel::ErrorCode RequestMetadata(int camId, unsigned imageId);
    Ovrel::Ambrel::ErrorCode RequestPreview(int camId, Ovrel::Vyx::ImageEnumerationAgent::ImageBufferRequestInfo& info);
    Ovrel::Ambrel::ErrorCode RequestTile(int camId, Ovrel::Vyx::ImageEnumerationAgent::ImageBufferRequestInfo& info);
    Ovrel::Ambrel::ErrorCode DeleteImage(int camId, unsigned imageId);
    Ovrel::Ambrel::ErrorCode RateImage(int camId, unsigned imageId, unsigned rating);
    Ovrel::Ambrel::ErrorCode SetImageEnumerationSubscriptions(
        int camId, Ovrel::Vyx::ImageEnumerationProtocol::EnumSetSubscriptionFlags flags,
        Ovrel::Vyx::ImageEnumerationProtocol::EnumSubscriptionOptions options, bool third);
    Ovrel::Ambrel::ErrorCode RequestBasicImageInfo(int camId, unsigned imageId);
    Ovrel::Ambrel::ErrorCode GetImageIds(int camId, std::vector<std::shared_ptr<Ovrel::Ambrel::IStoredImageHandle>>& images);
    Ovrel::AmbrelC::ImageEnumCapabilitiesResult GetImageEnumCapabilities(int camId);

    // ---- live view (VyxLibTransportLiveView.cpp). Application threads. ----

    Ovrel::Ambrel::ErrorCode EnableLiveView(int camId, bool enable);
    Ovrel::AmbrelC::LiveViewCapabilitiesResult GetLiveViewCapabilities(int camId);
    Ovrel::Ambrel::ErrorCode GetLiveViewFormat(int camId, Ovrel::Ambrel::ImageFormat& format);
    Ovrel::Ambrel::ErrorCode SetLiveViewFormat(int camId, Ovrel::Ambrel::ImageFormat format);
    Ovrel::Ambrel::ErrorCode GetLiveViewCrop(int camId, Ovrel::Ambrel::ValueRect& crop);
    Ovrel::Ambrel::ErrorCode SetLiveViewCrop(int camId, const Ovrel::Ambrel::ValueRect& crop);
    Ovrel::Ambrel::ErrorCode GetLiveViewPreferredMaxDimension(int camId, unsigned& dimension);
    Ovrel::Ambrel::ErrorCode SetLiveViewPreferredMaxDimension(int camId, unsigned dimension);
    Ovrel::Ambrel::ErrorCode GetLiveViewLightness(int camId, float& lightness);
    Ovrel::Ambrel::ErrorCode SetLiveViewLightness(int camId, float lightness);
    Ovrel::Ambrel::ErrorCode GetLiveViewFullImageSize(int camId, unsigned* width, unsigned* height);
    Ovrel::Ambrel::ErrorCode SetLiveViewWhiteBalancePoint(int camId, const Ovrel::Ambrel::ValuePoint& point);
    // The camera's live view image receiver: the live-view delivery thread.
    void LiveViewImageArrivesFromVyx(int camId, Ovrel::Vyx::ImageReceivePackage& package);

    // ---- firmware, file transfer and diagnostics log (VyxLibTransportFiles.cpp). The five
    // virtual operations in their slot order; application threads, blocking for the transfer. ----

    virtual Ovrel::Ambrel::ErrorCode UpdateCameraFirmware(int camId, const unsigned char* data, unsigned long size);
    virtual Ovrel::Ambrel::ErrorCode UploadFile(int camId, unsigned fileId, const unsigned char* data,
                                                unsigned long size, std::string fileName);
    virtual Ovrel::Ambrel::ErrorCode DownloadFile(int camId, unsigned fileId, const std::filesystem::path& file);
    virtual Ovrel::AmbrelC::DiagnosticsLogResult getDiagnosticsLog(int camId);
    virtual bool saveDiagnosticsLog(int camId, const std::filesystem::path& file);
    // The programming agent's progress reports: its thread.
    void HandleFirmwareTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task);
    void HandleFileTransferProgressUpdate(int camId, const Ovrel::Universal::ProgressTask& task);
    // Whether text ends with suffix, byte for byte.
    static bool endsWith(const std::string& text, const std::string& suffix);

    // Records the code and text that belong to error under "HandleModuleError" and returns the
    // code: the refusals and unsupported features of the camera protocol have codes and texts of
    // their own; any other id gives -1 with message (or the default internal-error text when
    // message is null) and a level-1 trace of the error. Any thread; never throws.
    AMBREL_API static Ovrel::Ambrel::ErrorCode HandleModuleError(const Ovrel::Universal::ModuleError& error,
                                                                 const char* message) noexcept;
    // As the other ids above, under "HandleUniversalError". Any thread; never throws.
    AMBREL_API static Ovrel::Ambrel::ErrorCode HandleUniversalError(const Ovrel::Universal::UniversalError& error,
                                                                    const char* message) noexcept;

private:
    using ProgressTimes = std::map<int, std::chrono::steady_clock::time_point>;

    // The helper thread's body: closes the queued cameras, then sleeps until woken.
    void HelperThreadMain();
    // Ends the helper thread and joins it; nothing when it is gone already.
    void StopHelperThread();
    // Whether an open camera's moniker names the device of other: a USB camera by its location, a
    // network camera by address and port (names come and go with the browser); other kinds never,
    // after a level-2 trace.
    static bool IsSameDevice(const Ovrel::Vyx::Transport::DeviceMoniker& own,
                             const Ovrel::Vyx::Transport::DeviceMoniker& other);
    // The disconnection case of VyxCameraNotify, which must call it for kNotify_DeviceDisconnected
    // once the closing and SDK checks passed (it writes that code's level-6 trace itself): while
    // the id is still open (a close of the adapter's own erased it first), posts
    // CameraDisconnected and queues the id for the helper thread, whose close posts the one
    // SdkCameraClosed. The camera's notify thread, under the camera's notify mutex.
    void OnCameraDisconnected(int camId);
    // The camera's error callback: keeps the latest ModuleError under the id for the next
    // application lookup. Whichever camera thread reports.
    void OnCameraError(int camId, const Ovrel::Universal::UniversalError& error);
    // GetCamera's two forms: with takeStoredError a stored background error is reported instead.
    Ovrel::Ambrel::ErrorCode LookUpCamera(int camId, CameraPtr& camera, bool takeStoredError);

    // ---- properties, notifications, capture (VyxLibTransportProperties/Notify/Images.cpp) ----

    // Reads what the image-transfer throttle counts from, and replaces its clock.
    friend class AdapterImageProgressTestAccess;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    // A camera's image-transfer progress reaches the application at most once per interval.
    static constexpr std::chrono::nanoseconds kImageProgressInterval{100000000};

    SteadyClock mImageProgressClock = &std::chrono::steady_clock::now; // under mImageProgressMutex

    // ---- stored images, live view, files (VyxLibTransportStoredImages/LiveView/Files.cpp) ----

    // The tests of these operations set the throttles' clock and a camera's hidden mode.
    friend class AdapterTransferTestAccess;
    // One of the six queue-only stored-image requests: the lookup, then request(camera), whose
    // bool gives 0 or -1 (nothing recorded). The camera's errors pass. The calling thread.
    template <class Request>
    Ovrel::Ambrel::ErrorCode QueueStoredImageRequest(int camId, Request&& request);
    // The lock that makes one camera's read, change and write of its live view configuration one
    // step; the table forgets cameras that are gone. Application threads.
    std::shared_ptr<std::mutex> LiveViewConfigurationLock(const CameraPtr& camera);
    // The lookup, then one guarded section around reading the configuration and read(record).
    Ovrel::Ambrel::ErrorCode ReadLiveViewConfiguration(
        int camId, const char* errorText, const char* internalText,
        const std::function<Ovrel::Ambrel::ErrorCode(const Ovrel::Vyx::LiveView::Configuration&)>& read);
    // The lookup, then under the camera's configuration lock one guarded section around reading the
    // record, change(record) and writing it back.
    Ovrel::Ambrel::ErrorCode ChangeLiveViewConfiguration(
        int camId, const char* errorText, const char* internalText,
        const std::function<void(Ovrel::Vyx::LiveView::Configuration&)>& change);
    // Whether the open camera is in hidden mode; a camera that is not open is not. Any thread.
    bool IsInHiddenMode(int camId);
    // Under the throttle's lock: whether a report for the camera is posted now, which is when at
    // least 1 ms passed since its last posted one (or it has none); the time is noted then.
    bool AdmitTransferProgress(ProgressTimes& times, int camId);

    std::mutex mLiveViewLocksMutex; // a plain lock, taken alone for the table only
    std::map<std::weak_ptr<Ovrel::Vyx::Camera>, std::shared_ptr<std::mutex>,
             std::owner_less<std::weak_ptr<Ovrel::Vyx::Camera>>>
        mLiveViewLocks;
    // The clock of the firmware and file progress throttles.
    std::chrono::steady_clock::time_point (*mTransferProgressClock)() = &std::chrono::steady_clock::now;


    Ovrel::Vyx::Transport::DeviceManager mDeviceManager;
    std::mutex mOpenCamerasMutex; // through LockContext only
    std::map<int, VyxLibCamera> mOpenCameras;
    int mNextCameraId = 1;
    std::mutex mImageProgressMutex; // through LockContext only
    ProgressTimes mImageProgressTimes;
    std::mutex mFirmwareProgressMutex; // through LockContext only
    ProgressTimes mFirmwareProgressTimes;
    std::mutex mFileProgressMutex; // through LockContext only
    ProgressTimes mFileProgressTimes;
    bool mHelperRunning = true;
    std::unique_ptr<std::thread> mHelperThread;
    std::mutex mHelperMutex; // before any LockContext of the adapter
    std::condition_variable mHelperCondition;
    std::deque<int> mCamerasToClose;
    std::atomic<bool> mClosing{false};
    std::map<int, Ovrel::Universal::ModuleError> mAsyncErrors;
    std::mutex mAsyncErrorsMutex; // through LockContext only
};

// Records and returns the code of a failed opening step: a time-out gives -18 and a disconnection
// -12 with their own texts, any other result code with message, all under func. Any thread;
// never throws.
AMBREL_API Ovrel::Ambrel::ErrorCode handleIoResult(Ovrel::Platform::EnumIoResult result, const char* message,
                                                   Ovrel::Ambrel::ErrorCode code, const char* func) noexcept;
