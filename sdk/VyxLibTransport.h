// The adapter between the C-level interface and the protocol library: discovery through its own
// device manager, the open cameras by integer id, the helper thread, and the error translation.
#pragma once

#include "Ambrel/AmbrelError.h"
#include "Ambrel/CameraInfo.h"
#include "Ambrel/SdkConstants.h"

#include "OvrelPlatformSync.h"
#include "OvrelUniversalError.h"
#include "VyxDeviceManager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Ovrel {
namespace Vyx {
class Camera;
} // namespace Vyx
} // namespace Ovrel

// One per SDK, made by the Sdk constructor, deinitialised by closing and never started again.
// Discovery callbacks arrive on the device manager's threads; the helper thread closes cameras
// whose device went away; every other member is called on application threads.
class VyxLibTransport {
public:
    // The host storage capacity in megabytes given to the camera when the application set none.
    AMBREL_API static const std::uint32_t kDefaultHostStorageCapacityMB = Ovrel::Ambrel::kDefaultHostStorageCapacityMB;
    // The hidden pseudo-property that switches a camera's hidden mode; never in a camera's id list.
    AMBREL_API static const std::uint32_t kSdkCameraPropertyZuZadadir = Ovrel::Ambrel::kSdkCameraPropertyZuZadadir;

    // One open camera, the value of the open-camera map.
    struct VyxLibCamera {
        int id = 0;
        // The map entry owns the camera; operations hold it in shared use while they run.
        std::shared_ptr<Ovrel::Vyx::Camera> camera;
        bool hiddenMode = false;
        bool hostCapacitySet = false;
        bool removed = false; // discovery reported the device gone
        // The identity the camera was opened from, against which discovery's removals are matched.
        Ovrel::Vyx::Transport::DeviceMoniker moniker;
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

    // The adapter's discovery: the current list of cameras, and the monitors behind it.
    Ovrel::Vyx::Transport::DeviceManager& GetDeviceManager() { return mDeviceManager; }

    // Stops discovery, closes every open camera and joins the helper thread; afterwards camera and
    // discovery notifications are ignored. A second call only repeats the traces. The closing thread.
    void Deinitialize();

    // Whether the id is in the open-camera map (a camera marked removed still is). Any thread;
    // IsOpenUnsafe only under the open-camera lock.
    bool IsOpen(int camId);
    bool IsOpenUnsafe(int camId) const;

    // Erases the camera's entry and closes it; an id not open answers 0, or -10 when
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

    Ovrel::Vyx::Transport::DeviceManager mDeviceManager;
    std::mutex mOpenCamerasMutex; // through LockContext only
    std::map<int, VyxLibCamera> mOpenCameras;
    int mNextCameraId = 1;
    std::mutex mImageProgressMutex;
    ProgressTimes mImageProgressTimes;
    std::mutex mFirmwareProgressMutex;
    ProgressTimes mFirmwareProgressTimes;
    std::mutex mFileProgressMutex;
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
