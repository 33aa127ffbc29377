// The adapter's discovery, its open-camera registry, its helper thread and its shutdown.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "Sdk.h"

#include "Ambrel/NotificationEvent.h"

#include <vector>

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;
using Ovrel::Vyx::Transport::DeviceManager;
using Ovrel::Vyx::Transport::DeviceManagerOptions;
using Ovrel::Vyx::Transport::DeviceMoniker;

namespace {

std::mutex gOptionsMutex;
DeviceManagerOptions gOptions;

DeviceManagerOptions NextOptions()
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    return gOptions;
}

std::string TextOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// The serial number that identifies an open camera in the shutdown's trace.
std::string SerialNumberOf(const DeviceMoniker& moniker)
{
    if (moniker.GetType() == Ovrel::Vyx::Transport::kMonikerType_Usb) {
        return TextOrEmpty(moniker.GetUsbMoniker().GetSerialNumber());
    }
    return VyxLibTransport::extractSerialNumberFromName(moniker.GetTcpMoniker().GetName());
}

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

VyxLibTransport::VyxLibTransport()
    : mDeviceManager(Ovrel::Vyx::Transport::kTransportSelection_UsbAndTcp, NextOptions())
{
    mHelperThread.reset(new std::thread(&VyxLibTransport::HelperThreadMain, this));
    try {
        mDeviceManager.SetNotify(
            Ovrel::Universal::MemberFunctionObject2<VyxLibTransport, void, DeviceManager::EnumNotify,
                                                    const DeviceMoniker*>(this, &VyxLibTransport::DeviceManagerNotify));
        mDeviceManager.Start();
    } catch (...) {
        StopHelperThread();
        throw;
    }
}

VyxLibTransport::~VyxLibTransport()
{
    if (!mClosing.load()) {
        Deinitialize();
    }
}

void VyxLibTransport::SetDeviceManagerOptions(const DeviceManagerOptions& options)
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    gOptions = options;
}

bool VyxLibTransport::IsOpenUnsafe(int camId) const
{
    return mOpenCameras.count(camId) != 0;
}

bool VyxLibTransport::IsOpen(int camId)
{
    LockContext lock(mOpenCamerasMutex);
    return IsOpenUnsafe(camId);
}

ErrorCode VyxLibTransport::InternalCloseCamera(int camId, bool errorIfNotOpen)
{
    ovrel_ambrel_trace(6, "VyxLibTransport: Closing camera %u...\n", static_cast<unsigned>(camId));
    if (!IsOpen(camId)) {
        return errorIfNotOpen ? AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "InternalCloseCamera")
                              : ErrorCode::Success;
    }
    {
        LockContext lock(mImageProgressMutex);
        mImageProgressTimes.erase(camId);
    }
    VyxLibCamera entry;
    {
        LockContext lock(mOpenCamerasMutex);
        auto it = mOpenCameras.find(camId);
        if (it == mOpenCameras.end()) {
            // Another close took it meanwhile.
            return errorIfNotOpen ? AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open",
                                                       "InternalCloseCamera")
                                  : ErrorCode::Success;
        }
        entry = std::move(it->second);
        mOpenCameras.erase(it);
    }
    const CameraInfo info = cameraInfoFromDevcieMoniker(entry.moniker);
    // The camera object's own close, without any adapter lock, comes with the camera object; the
    // entry's reference releases it here unless an operation still holds it.
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport::CloseCamera: Sdk not open\n");
        return AmbrelError::Error(ErrorCode::SdkNotOpen, "The SDK is not open", "InternalCloseCamera");
    }
    sdk->GetNotificationList().Notify(NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraClosed, info, camId));
    return ErrorCode::Success;
}

void VyxLibTransport::DeviceManagerNotify(DeviceManager::EnumNotify kind, const DeviceMoniker* moniker)
{
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport::DeviceManagerNotify: Sdk not open - ignoring notification\n");
        return;
    }
    if (moniker == nullptr) {
        return;
    }
    const SdkEventType* type = nullptr;
    switch (kind) {
    case DeviceManager::kEnumNotify_DeviceFound:
        type = &SdkEventType::SdkCameraFound;
        break;
    case DeviceManager::kEnumNotify_DeviceRemoved: {
        int camId = -1;
        if (MarkCameraInOpenListAsRemoved(*moniker, camId)) {
            ovrel_ambrel_trace(5, "VyxLibTransport: DeviceMgrNotif: Successfully marked open camera as removed (%d)\n",
                               camId);
        }
        type = &SdkEventType::SdkCameraRemoved;
        break;
    }
    default:
        ovrel_ambrel_trace(2, "VyxLibTransport::Notify() unhandled event: %u\n", static_cast<unsigned>(kind));
        return;
    }
    sdk->GetNotificationList().Notify(NotificationEvent::CreateSdkEvent(*type, cameraInfoFromDevcieMoniker(*moniker), -1));
}

bool VyxLibTransport::MarkCameraInOpenListAsRemoved(const DeviceMoniker& moniker, int& camId)
{
    LockContext lock(mOpenCamerasMutex);
    for (auto& open : mOpenCameras) {
        const DeviceMoniker& own = open.second.moniker;
        bool equal = false;
        switch (own.GetType()) {
        case Ovrel::Vyx::Transport::kMonikerType_Usb:
            equal = own == moniker;
            break;
        case Ovrel::Vyx::Transport::kMonikerType_Tcp:
            // A network camera is its address and port; the names come and go with the browser.
            equal = moniker.GetType() == Ovrel::Vyx::Transport::kMonikerType_Tcp &&
                    own.GetTcpMoniker().GetIpv4Address() == moniker.GetTcpMoniker().GetIpv4Address() &&
                    own.GetTcpMoniker().GetPort() == moniker.GetTcpMoniker().GetPort();
            break;
        default:
            ovrel_ambrel_trace(2, "VyxLibTransport: Unhandled device-moniker-type: %u\n", own.GetType());
            break;
        }
        if (equal) {
            open.second.removed = true;
            camId = open.first;
            return true;
        }
    }
    return false;
}

CameraInfo VyxLibTransport::cameraInfoFromDevcieMoniker(const DeviceMoniker& moniker)
{
    CameraInfo info;
    switch (moniker.GetType()) {
    case Ovrel::Vyx::Transport::kMonikerType_Usb:
        info.valid = true;
        info.connection = TetherConnection::Usb;
        info.name = TextOrEmpty(moniker.GetUsbMoniker().GetProduct());
        info.serialNumber = TextOrEmpty(moniker.GetUsbMoniker().GetSerialNumber());
        return info;
    case Ovrel::Vyx::Transport::kMonikerType_Tcp:
        info.valid = true;
        info.connection = TetherConnection::Network;
        info.name = TextOrEmpty(moniker.GetTcpMoniker().GetName());
        info.ipAddress = moniker.GetTcpMoniker().GetAddressText();
        info.serialNumber = extractSerialNumberFromName(moniker.GetTcpMoniker().GetName());
        return info;
    default:
        ovrel_ambrel_trace(1, "VyxLibTransport: DeviceMonitor tether type is not supported!");
        return CameraInfo::Invalid;
    }
}

std::string VyxLibTransport::extractSerialNumberFromName(const char* name)
{
    // "(" two word characters, six digits ")": scanned by hand, in one pass over a name that the
    // network supplies.
    const std::string text = TextOrEmpty(name);
    const std::size_t kInner = 8;
    for (std::size_t open = 0; open + kInner + 1 < text.size(); ++open) {
        if (text[open] != '(' || text[open + kInner + 1] != ')') {
            continue;
        }
        bool matches = IsWordCharacter(text[open + 1]) && IsWordCharacter(text[open + 2]);
        for (std::size_t i = 3; matches && i <= kInner; ++i) {
            matches = IsDigit(text[open + i]);
        }
        if (matches) {
            return text.substr(open + 1, kInner);
        }
    }
    return std::string();
}

void VyxLibTransport::HelperThreadMain()
{
    std::unique_lock<std::mutex> lock(mHelperMutex);
    while (mHelperRunning) {
        while (!mCamerasToClose.empty()) {
            const int camId = mCamerasToClose.front();
            mCamerasToClose.pop_front();
            ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread disconnecting camera with id: %u\n",
                               static_cast<unsigned>(camId));
            InternalCloseCamera(camId, false);
        }
        ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread sleeping...\n");
        mHelperCondition.wait(lock);
        ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread woken up...\n");
    }
}

void VyxLibTransport::StopHelperThread()
{
    std::unique_ptr<std::thread> thread;
    {
        LockContext lock(mHelperMutex);
        mHelperRunning = false;
        thread = std::move(mHelperThread);
    }
    if (thread) {
        mHelperCondition.notify_all();
        ovrel_ambrel_trace(6, "VyxLibTransport: Joining helper thread...\n");
        thread->join();
        ovrel_ambrel_trace(6, "VyxLibTransport: Joined!\n");
    }
}

void VyxLibTransport::Deinitialize()
{
    ovrel_ambrel_trace(6, "VyxLibTransport: Deinit'ing...\n");
    mClosing = true;

    ovrel_ambrel_trace(6, "VyxLibTransport: Stopping DevMgr-notify and removing callback\n");
    mDeviceManager.Stop();
    mDeviceManager.SetNotify(DeviceManager::NotifyCallback());
    ovrel_ambrel_trace(6, "VyxLibTransport: Done\n");

    ovrel_ambrel_trace(6, "VyxLibTransport: Collecting camera-ids to close (outside lock)\n");
    std::vector<int> ids;
    {
        LockContext lock(mOpenCamerasMutex);
        for (const auto& open : mOpenCameras) {
            ovrel_ambrel_trace(6, "VyxLibTransport: Pushing camera: %s (id=%u)...\n",
                               SerialNumberOf(open.second.moniker).c_str(), static_cast<unsigned>(open.first));
            ids.push_back(open.first);
        }
    }

    ovrel_ambrel_trace(6, "VyxLibTransport: Closing all cameras collected...\n");
    for (const int camId : ids) {
        ovrel_ambrel_trace(6, "VyxLibTransport: Closing camera with ID=%u...\n", static_cast<unsigned>(camId));
        // The SDK is closing: the close posts nothing and its -3 is expected.
        InternalCloseCamera(camId, false);
    }
    {
        LockContext lock(mOpenCamerasMutex);
        if (!mOpenCameras.empty()) {
            ovrel_ambrel_trace(2, "VyxLibTransport: Unexpected open-camera count (%u) - should be zero\n",
                               static_cast<unsigned>(mOpenCameras.size()));
            mOpenCameras.clear();
        }
    }
    StopHelperThread();
}
