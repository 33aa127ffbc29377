// The adapter's discovery, its open-camera registry, its helper thread and its shutdown.
#include "VyxLibTransport.h"

#include "LockContext.h"
#include "Sdk.h"

#include "Ambrel/EventType.h"
#include "Ambrel/NotificationEvent.h"

#include "VyxCamera.h"

#include "OvrelUniversalString.h"

#include <list>
#include <vector>

using Ovrel::Ambrel::CameraInfo;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::SdkEventType;
using Ovrel::Ambrel::TetherConnection;
using Ovrel::Vyx::Transport::DeviceManager;
using Ovrel::Vyx::Transport::DeviceManagerOptions;
using Ovrel::Vyx::Transport::DeviceMoniker;
using Ovrel::Universal::ModuleError;
using Ovrel::Universal::UniversalError;

namespace {

// The port on which a camera opened by address is reached.
constexpr std::uint16_t kCameraPort = 7381;

std::string TextOrEmpty(const char* text)
{
    // std::string must not be built from a null pointer, which several of the device strings here
    // may be.
    return text != nullptr ? std::string(text) : std::string();
}

// Guards the two process-wide settings below, which can be set before a transport exists.
std::mutex gOptionsMutex;
DeviceManagerOptions gOptions;                 // under gOptionsMutex
Ovrel::Vyx::CameraSettings gCameraSettings;    // under gOptionsMutex

// Hands out a copy made under the lock, so the constructor works on a consistent snapshot while
// another thread may set new options.
DeviceManagerOptions NextOptions()
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    return gOptions;
}

Ovrel::Vyx::CameraSettings NextCameraSettings()
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    return gCameraSettings;
}

// Wide text from the lower layers as UTF-8; an absent text reads as empty.
std::string Utf8(const Ovrel::Universal::STR_NoThrow<wchar_t>& text)
{
    const Ovrel::Universal::STR_NoThrow<char> narrow = Ovrel::Universal::ToUtf8String(text);
    // The narrow text is a named local because CStr points into it; it has to live until the
    // characters are copied.
    return TextOrEmpty(narrow.CStr());
}

// Compares ASCII ranges directly, so the result does not depend on the locale and negative char
// values are simply rejected.
bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The first four dot-separated numbers in an address text, found as a leftmost search for
// digits "." digits "." digits "." digits would find them (text around them is ignored), in one
// linear pass without a recursive matcher: a run of any length cannot exhaust the stack.
struct Ipv4Numbers {
    // kTooLarge means four dotted numbers were found but at least one exceeds 255. OpenIpCamera
    // refuses it just like kNone.
    enum Result { kNone, kTooLarge, kFound } result = kNone;
    // The digits as written, leading zeros included. Meaningful only with kFound or kTooLarge:
    // failed attempts may leave remains here.
    std::string texts[4];
    unsigned values[4] = {0, 0, 0, 0};
};

// The end of the run of digits that starts at begin (begin itself when there is none).
std::size_t DigitRunEnd(const std::string& text, std::size_t begin)
{
    std::size_t end = begin;
    while (end < text.size() && IsDigit(text[end])) {
        ++end;
    }
    return end;
}

// The digits' value when it is at most 255, judged on the digits themselves so that no length
// can overflow a conversion; false above 255.
bool OctetValue(const std::string& digits, unsigned& value)
{
    std::size_t first = 0;
    // Skips leading zeros but keeps the last digit, so "007" is judged as "7" and "000" as "0".
    // The zeros do not mean octal.
    while (first + 1 < digits.size() && digits[first] == '0') {
        ++first;
    }
    // More than three significant digits exceed 255 in any case. Stopping here keeps the sum below
    // at 999 or less; value is left unchanged on this path.
    if (digits.size() - first > 3) {
        return false;
    }
    value = 0;
    for (std::size_t i = first; i < digits.size(); ++i) {
        value = value * 10 + static_cast<unsigned>(digits[i] - '0');
    }
    return value <= 255;
}

Ipv4Numbers FindIpv4Numbers(const std::string& text)
{
    Ipv4Numbers numbers;
    // A match can start only where a run of digits starts: a start inside a run sees the same
    // rest of the text and fails the same way.
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) {
            continue;
        }
        std::size_t position = start;
        bool matched = true;
        for (int i = 0; matched && i < 4; ++i) {
            const std::size_t end = DigitRunEnd(text, position);
            // An empty run means that a number is missing, for example after a trailing dot.
            matched = end > position;
            if (matched) {
                numbers.texts[i] = text.substr(position, end - position);
            }
            if (matched && i < 3) {
                // A dot is required after the first three numbers only; whatever follows the
                // fourth is ignored, so "1.2.3.4.5" yields 1.2.3.4.
                matched = end < text.size() && text[end] == '.';
                position = end + 1;
            }
        }
        if (matched) {
            numbers.result = Ipv4Numbers::kFound;
            for (int i = 0; i < 4; ++i) {
                if (!OctetValue(numbers.texts[i], numbers.values[i])) {
                    numbers.result = Ipv4Numbers::kTooLarge;
                }
            }
            return numbers;
        }
    }
    return numbers;
}

} // namespace

VyxLibTransport::VyxLibTransport()
    : mDeviceManager(Ovrel::Vyx::Transport::kTransportSelection_UsbAndTcp, NextOptions())
{
    // The helper runs before the device manager starts.
    mHelperThread.reset(new std::thread(&VyxLibTransport::HelperThreadMain, this));
    try {
        mDeviceManager.SetNotify(
            Ovrel::Universal::MemberFunctionObject2<VyxLibTransport, void, DeviceManager::EnumNotify,
                                                    const DeviceMoniker*>(this, &VyxLibTransport::DeviceManagerNotify));
        mDeviceManager.Start();
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a std::thread that
        // is still joinable terminates the process, so the helper has to be joined here before the
        // error goes on.
        StopHelperThread();
        throw;
    }
}

VyxLibTransport::~VyxLibTransport()
{
    // Deinitialize sets mClosing, so an explicit shutdown before destruction is not repeated.
    if (!mClosing.load()) {
        Deinitialize();
    }
}

// Takes effect for transports constructed afterwards; an existing device manager has already
// received its copy.
void VyxLibTransport::SetDeviceManagerOptions(const DeviceManagerOptions& options)
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    gOptions = options;
}

// Applies to cameras opened afterwards, since OpenCameraFromMoniker copies the settings when it
// creates the camera.
void VyxLibTransport::SetCameraSettings(const Ovrel::Vyx::CameraSettings& settings)
{
    std::lock_guard<std::mutex> lock(gOptionsMutex);
    gCameraSettings = settings;
}

// The caller must hold mOpenCamerasMutex; IsOpen is the variant that takes it.
bool VyxLibTransport::IsOpenUnsafe(int camId) const
{
    return mOpenCameras.count(camId) != 0;
}

// The answer may be outdated as soon as the lock is released, so InternalCloseCamera looks the id
// up again before it removes the entry.
bool VyxLibTransport::IsOpen(int camId)
{
    LockContext lock(mOpenCamerasMutex);
    return IsOpenUnsafe(camId);
}

// An asynchronous error stored for this id is reported first, in place of the camera, and is used
// up by that. With an error stored for id 3, the first call for 3 returns InternalError and the
// next one looks up the camera.
ErrorCode VyxLibTransport::GetCamera(int camId, CameraPtr& camera)
{
    return LookUpCamera(camId, camera, true);
}

// Leaves a stored asynchronous error where it is, so the next GetCamera still reports it.
ErrorCode VyxLibTransport::GetCameraForAdapter(int camId, CameraPtr& camera)
{
    return LookUpCamera(camId, camera, false);
}

ErrorCode VyxLibTransport::LookUpCamera(int camId, CameraPtr& camera, bool takeStoredError)
{
    if (takeStoredError) {
        // Filled only when an error was stored. As it then starts with "VYX ", being non-empty
        // also serves as the sign that one was found.
        std::string text;
        {
            // The scope releases this mutex before mOpenCamerasMutex is taken, so the two are not
            // nested here and set no lock order.
            LockContext lock(mAsyncErrorsMutex);
            auto stored = mAsyncErrors.find(camId);
            if (stored != mAsyncErrors.end()) {
                const ModuleError& error = stored->second;
                text = "VYX " + Utf8(error.GetSourceName()) + " #" + std::to_string(error.GetCode()) + ": " +
                       Utf8(error.GetText(true)) + " " + Utf8(error.GetExtraText());
                mAsyncErrors.erase(stored);
            }
        }
        if (!text.empty()) {
            return AmbrelError::Error(ErrorCode::InternalError, text.c_str(), "Ambrel Internals");
        }
    }
    LockContext lock(mOpenCamerasMutex);
    auto open = mOpenCameras.find(camId);
    if (open == mOpenCameras.end()) {
        // Released first so that the error is created outside the registry lock. The caller's
        // camera is left unchanged on this path.
        lock.unlock();
        return AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "GetCamera");
    }
    camera = open->second.camera;
    return ErrorCode::Success;
}

void VyxLibTransport::OnCameraError(int camId, const UniversalError& error)
{
    // Only a ModuleError carries the source and code that LookUpCamera puts into its text; any
    // other error is traced and not stored.
    const ModuleError* moduleError = dynamic_cast<const ModuleError*>(&error);
    if (moduleError == nullptr) {
        ovrel_ambrel_trace(1, "Incoming VYX Error could not be converted into general exception object:");
        ovrel_ambrel_trace(1, "VYX Error #%d : %s", static_cast<int>(error.GetCode()),
                           Utf8(error.GetExtraText()).c_str());
        return;
    }
    // Rebuilt from its id and extra text, because the reference belongs to the reporting camera
    // and the stored error is read later by another call.
    const ModuleError copy(moduleError->GetModuleErrorId(), moduleError->GetExtraText().CStr());
    LockContext lock(mAsyncErrorsMutex);
    // One error is kept per camera: a newer one replaces an older one that nobody has fetched.
    mAsyncErrors[camId] = copy;
}

void VyxLibTransport::OnCameraDisconnected(int camId)
{
    ovrel_ambrel_trace(6, "VyxCameraNotify: kNotify_DeviceDisconnected on camera-id:  %d\n", camId);
    // Closing a camera closes its device, which reports a disconnection too; every close of the
    // adapter erases the entry first, so only a real loss finds the id still open.
    if (!IsOpen(camId)) {
        return;
    }
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        return;
    }
    // Told before the close is queued, so listeners hear of the disconnection before the helper's
    // close posts SdkCameraClosed.
    sdk->GetNotificationList().Notify(EventType::CameraDisconnected, camId);
    {
        std::lock_guard<std::mutex> lock(mHelperMutex);
        // Queued rather than closed here: closing joins the camera's threads, and this call comes
        // from one of them, which cannot join itself.
        mCamerasToClose.push_back(camId);
    }
    mHelperCondition.notify_all();
}

ErrorCode VyxLibTransport::OpenUsbCamera(int& camId, const char* serial, const char* authenticationCode)
{
    std::list<DeviceMoniker> monikers;
    mDeviceManager.EnumerateDevices(monikers);
    // A null or empty serial number accepts the first USB camera enumerated.
    const bool anySerial = serial == nullptr || *serial == '\0';
    // Points into the monikers list, which therefore has to outlive the open below.
    const DeviceMoniker* chosen = nullptr;
    for (const DeviceMoniker& moniker : monikers) {
        if (moniker.GetType() != Ovrel::Vyx::Transport::kMonikerType_Usb) {
            continue;
        }
        const char* own = moniker.GetUsbMoniker().GetSerialNumber();
        if (anySerial || (own != nullptr && std::string(own) == serial)) {
            chosen = &moniker;
            break;
        }
    }
    if (chosen == nullptr) {
        return AmbrelError::Error(ErrorCode::SdkCameraNotFound, "No such camera found", "OpenUsbCamera");
    }
    try {
        return OpenCameraFromMoniker(*chosen, camId, authenticationCode, false);
    } catch (const ModuleError& error) {
        return HandleModuleError(error, "Error occurred while opening USB camera");
    } catch (const UniversalError& error) {
        return HandleUniversalError(error, "Internal error while opening USB camera");
    }
}

ErrorCode VyxLibTransport::OpenIpCamera(int& camId, const char* ipAddress, const char* authenticationCode,
                                        int connectTimeoutSec)
{
    const Ipv4Numbers numbers = FindIpv4Numbers(TextOrEmpty(ipAddress));
    if (numbers.result != Ipv4Numbers::kFound) {
        return AmbrelError::Error(ErrorCode::InvalidIpAddress, "Provided IP is not a valid IPv4 address",
                                  "OpenIpCamera");
    }
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        ovrel_ambrel_trace(6, "VyxLibTransport: IPv4 octet %d: '%s' = %u\n", i, numbers.texts[i].c_str(),
                           numbers.values[i]);
        address = address << 8 | numbers.values[i];
    }
    const DeviceMoniker moniker(Ovrel::Vyx::Transport::TcpMoniker("IpCamera", "IpCameraHostname", address,
                                                                  kCameraPort,
                                                                  connectTimeoutSec, true));
    try {
        return OpenCameraFromMoniker(moniker, camId, authenticationCode, true);
    } catch (const ModuleError& error) {
        return HandleModuleError(error, "Error occurred while opening IP camera");
    } catch (const UniversalError& error) {
        return HandleUniversalError(error, "Internal error while opening IP camera");
    }
}

// Opens in stages: create, initialise, open, register under a new id, start the agents, then
// announce. camId is written only at the end, so a failed open leaves the caller's value alone.
// Errors come back as a code or as an exception, which the two callers translate.
ErrorCode VyxLibTransport::OpenCameraFromMoniker(const DeviceMoniker& moniker, int& camId,
                                                 const char* authenticationCode, bool keepTransport)
{
    auto camera = std::make_shared<Ovrel::Vyx::Camera>(moniker, NextCameraSettings());
    camera->SetAuthenticationCode(authenticationCode);
    // Errors reported before the camera has an id have nowhere to be kept: the open reports its
    // own failure through its result.
    auto errorId = std::make_shared<std::atomic<int>>(0);
    camera->SetErrorCallback(Ovrel::Universal::ErrorFunction([this, errorId](const UniversalError& error) {
        const int id = errorId->load();
        if (id != 0) {
            OnCameraError(id, error);
        }
    }));

    const Ovrel::Platform::EnumIoResult initialized = camera->Initialize(keepTransport);
    if (initialized != Ovrel::Platform::kIoResult_Success) {
        ovrel_ambrel_trace(2, "VyxLibTransport: Failed to initialize camera\n");
        // Nothing is registered yet at this point, so returning is enough: the local reference to
        // the camera goes with it.
        return handleIoResult(initialized, "Camera initialization failed!", ErrorCode::CameraInitializationFailed,
                              "OpenCameraFromMoniker");
    }
    ovrel_ambrel_trace(5, "VyxLibTransport: camera initialized\n");
    const Ovrel::Platform::EnumIoResult opened = camera->Open();
    if (opened != Ovrel::Platform::kIoResult_Success) {
        ovrel_ambrel_trace(2, "VyxLibTransport: Failed to open camera\n");
        return handleIoResult(opened, "Camera open failed!", ErrorCode::CameraOpenFailed, "OpenCameraFromMoniker");
    }
    const Ovrel::Vyx::DeviceInfo& deviceInfo = camera->GetDeviceInfo();
    const std::string model = TextOrEmpty(deviceInfo.m_modelName.CStr());
    const std::string serialNumber = TextOrEmpty(deviceInfo.m_serialNumber.CStr());
    ovrel_ambrel_trace(5, "VyxLibTransport: camera opened: Name: %s\n", model.c_str());

    int id = 0;
    {
        // The id is drawn and the entry added under one lock, so two opens at the same time get
        // different ids.
        LockContext lock(mOpenCamerasMutex);
        id = mNextCameraId++;
        VyxLibCamera entry;
        entry.id = id;
        entry.camera = camera;
        entry.moniker = moniker;
        entry.modelName = model;
        entry.serialNumber = serialNumber;
        mOpenCameras.emplace(id, std::move(entry));
    }
    // Set after the entry is in the map, so an error stored under this id belongs to a registered
    // camera.
    errorId->store(id);

    try {
        // Installed after registration: OnCameraDisconnected ignores ids that are not open, so a
        // loss during the start below would otherwise go unnoticed.
        camera->SetNotifyReceiver(Ovrel::Vyx::Camera::NotifyFunction(
            [this, id](Ovrel::Vyx::Camera::EnumNotify kind, const void* data) { VyxCameraNotify(kind, data, id); }));
        camera->StartDeviceControl();
        camera->StartImageEnumeration();
        camera->StopLiveView();
        camera->SetImageReceiver(
            [this, id](Ovrel::Vyx::ImageReceivePackage& package) { FullImageArrivesFromVyx(id, package); });
        camera->SetLiveViewImageReceiver(
            [this, id](Ovrel::Vyx::ImageReceivePackage& package) { LiveViewImageArrivesFromVyx(id, package); });
        camera->SetImageTransferProgressReceiver(
            [this, id](const Ovrel::Universal::ProgressTask& task) { HandleImageTransferProgressUpdate(id, task); });
    } catch (...) {
        // A refusal while the agents start (channel 2 opens on this thread) fails the open: the
        // camera leaves the map and closes, no event tells of it, and its id stays spent.
        {
            LockContext lock(mOpenCamerasMutex);
            // Erased before the close, so the disconnection that the close itself causes is not
            // taken for a real loss.
            mOpenCameras.erase(id);
        }
        try {
            camera->Close();
        } catch (...) {
            ovrel_ambrel_trace(1, "VyxLibTransport: closing a camera whose open failed failed as well\n");
        }
        // Passes on the original exception, not one from the close, to the handlers in
        // OpenUsbCamera or OpenIpCamera.
        throw;
    }

    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport: Unexpected null SDK returned when opening camera. No SDK event "
                              "submitted.\n");
    } else {
        sdk->GetNotificationList().Notify(
            NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraOpened, cameraInfoFromDevcieMoniker(moniker), id));
    }
    camId = id;
    return ErrorCode::Success;
}

ErrorCode VyxLibTransport::CloseCamera(int camId)
{
    return InternalCloseCamera(camId, true);
}

// Removes the camera from the registry, closes it and posts SdkCameraClosed. The helper thread and
// the shutdown pass false for errorIfNotOpen, since for them a camera that someone else has
// already closed is no error.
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
        // This second lookup decides between two closes of the same id that both passed IsOpen:
        // the one that erases the entry does the closing, so Close is called once from here.
        auto it = mOpenCameras.find(camId);
        if (it == mOpenCameras.end()) {
            // Another close took it meanwhile.
            return errorIfNotOpen ? AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open",
                                                       "InternalCloseCamera")
                                  : ErrorCode::Success;
        }
        // Moved out so that the camera stays referenced after the entry is gone and can be closed
        // without the lock.
        entry = std::move(it->second);
        mOpenCameras.erase(it);
    }
    const CameraInfo info = cameraInfoFromDevcieMoniker(entry.moniker);
    // Without any adapter lock: the close stops the agents and joins their threads, whose
    // callbacks take adapter locks. The object goes with the last reference, here unless an
    // operation of another thread still holds it.
    entry.camera->Close();
    // Asked only after the camera has been closed: without an SDK the result is SdkNotOpen and no
    // event is posted, but the camera is closed all the same.
    Sdk* sdk = Sdk::GetInstance(false);
    if (sdk == nullptr) {
        ovrel_ambrel_trace(1, "VyxLibTransport::CloseCamera: Sdk not open\n");
        return AmbrelError::Error(ErrorCode::SdkNotOpen, "The SDK is not open", "InternalCloseCamera");
    }
    sdk->GetNotificationList().Notify(NotificationEvent::CreateSdkEvent(SdkEventType::SdkCameraClosed, info, camId));
    return ErrorCode::Success;
}

// Turns device manager notifications into SDK events. These speak of devices rather than open
// cameras, so they carry -1 as camera id even when the device removed is open.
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
    // Set by both cases that reach the Notify at the end; the default case returns, so it is not
    // null there.
    const SdkEventType* type = nullptr;
    switch (kind) {
    case DeviceManager::kEnumNotify_DeviceFound:
        type = &SdkEventType::SdkCameraFound;
        break;
    case DeviceManager::kEnumNotify_DeviceRemoved: {
        int camId = -1;
        // Only marks the entry. Closing is left to the disconnection that the camera itself
        // reports.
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

// Marks the first match in ascending id order and stops there. When nothing matches, camId keeps
// the caller's value.
bool VyxLibTransport::MarkCameraInOpenListAsRemoved(const DeviceMoniker& moniker, int& camId)
{
    LockContext lock(mOpenCamerasMutex);
    for (auto& open : mOpenCameras) {
        const bool equal = IsSameDevice(open.second.moniker, moniker);
        if (equal) {
            open.second.removed = true;
            camId = open.first;
            return true;
        }
    }
    return false;
}

bool VyxLibTransport::IsSameDevice(const DeviceMoniker& own, const DeviceMoniker& other)
{
    switch (own.GetType()) {
    case Ovrel::Vyx::Transport::kMonikerType_Usb:
        return own == other;
    // Names are left out of the comparison: a camera opened by address carries the fixed name
    // "IpCamera", which would not match the name found by discovery. Address and port identify it
    // instead.
    case Ovrel::Vyx::Transport::kMonikerType_Tcp:
        return other.GetType() == Ovrel::Vyx::Transport::kMonikerType_Tcp &&
               own.GetTcpMoniker().GetIpv4Address() == other.GetTcpMoniker().GetIpv4Address() &&
               own.GetTcpMoniker().GetPort() == other.GetTcpMoniker().GetPort();
    default:
        ovrel_ambrel_trace(2, "VyxLibTransport: Unhandled device-moniker-type: %u\n", own.GetType());
        return false;
    }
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
        // A network moniker has its serial number only within its name. A camera opened by address
        // is named "IpCamera", so its serial number stays empty.
        info.serialNumber = extractSerialNumberFromName(moniker.GetTcpMoniker().GetName());
        return info;
    default:
        ovrel_ambrel_trace(1, "VyxLibTransport: DeviceMonitor tether type is not supported!");
        return CameraInfo::Invalid;
    }
}

// Returns the first match without its brackets: "Studio (AB123456)" gives "AB123456". Without a
// match the result is empty.
std::string VyxLibTransport::extractSerialNumberFromName(const char* name)
{
    // "(" two word characters, six digits ")": scanned by hand, in one pass over a name that the
    // network supplies.
    const std::string text = TextOrEmpty(name);
    const std::size_t kInner = 8;
    // Written as an addition, so a name shorter than ten characters ends the loop at once, where a
    // subtraction from the unsigned size would wrap around. The bound also keeps the closing
    // bracket's index in range.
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

// Closes lost cameras on a thread that belongs to none of them. The mutex is held except during a
// close and while waiting, so the queue and mHelperRunning are always read under it.
void VyxLibTransport::HelperThreadMain()
{
    std::unique_lock<std::mutex> lock(mHelperMutex);
    while (mHelperRunning) {
        while (!mCamerasToClose.empty()) {
            const int camId = mCamerasToClose.front();
            // Taken off the queue before the mutex is released, as new ids may be added during the
            // close.
            mCamerasToClose.pop_front();
            ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread disconnecting camera with id: %u\n",
                               static_cast<unsigned>(camId));
            // The close runs without the helper mutex: a camera's notify thread takes that mutex
            // under the camera's notify mutex, and the close takes the camera's own mutexes, so
            // holding it here would close a lock-order cycle with an open under way.
            lock.unlock();
            try {
                InternalCloseCamera(camId, false);
            } catch (...) {
                // A failure of one close (out of memory for its event) must not end the process
                // from this thread.
                ovrel_ambrel_trace(1, "VyxLibTransport: HelperThread failed to close camera with id: %u\n",
                                   static_cast<unsigned>(camId));
            }
            lock.lock();
        }
        // Deinitialize may have stopped the thread while it was closing.
        if (!mHelperRunning) {
            break;
        }
        ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread sleeping...\n");
        // No wake-up is lost: the queue was found empty and the flag set under the same mutex that
        // the wait releases. A spurious wake-up only leads round the loop and back to waiting.
        mHelperCondition.wait(lock);
        ovrel_ambrel_trace(6, "VyxLibTransport: HelperThread woken up...\n");
    }
}

// May be called more than once: the handle is moved out under the mutex, so a later call finds
// none and returns. It must not be called from the helper itself, which would then join itself.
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
        // Joined without the mutex, because the helper needs it to leave its wait and to see the
        // cleared flag.
        thread->join();
        ovrel_ambrel_trace(6, "VyxLibTransport: Joined!\n");
    }
}

// Shuts down in dependency order: first no new devices are reported, then the open cameras close,
// and the helper goes last because closes may still be queued for it until then.
void VyxLibTransport::Deinitialize()
{
    ovrel_ambrel_trace(6, "VyxLibTransport: Deinit'ing...\n");
    // Set first, so the destructor does not start a second shutdown.
    mClosing = true;

    ovrel_ambrel_trace(6, "VyxLibTransport: Stopping DevMgr-notify and removing callback\n");
    mDeviceManager.Stop();
    mDeviceManager.SetNotify(DeviceManager::NotifyCallback());
    ovrel_ambrel_trace(6, "VyxLibTransport: Done\n");

    ovrel_ambrel_trace(6, "VyxLibTransport: Collecting camera-ids to close (outside lock)\n");
    // Only the ids are collected under the lock: each close takes the same mutex and erases from
    // the map, which would invalidate an iteration in progress.
    std::vector<int> ids;
    {
        LockContext lock(mOpenCamerasMutex);
        for (const auto& open : mOpenCameras) {
            ovrel_ambrel_trace(6, "VyxLibTransport: Pushing camera: %s (id=%u)...\n",
                               open.second.serialNumber.c_str(),
                               static_cast<unsigned>(open.first));
            ids.push_back(open.first);
        }
    }

    ovrel_ambrel_trace(6, "VyxLibTransport: Closing all cameras collected...\n");
    for (const int camId : ids) {
        ovrel_ambrel_trace(6, "VyxLibTransport: Closing camera with ID=%u...\n", static_cast<unsigned>(camId));
        // The SDK is closing: the close posts nothing and its -3 is expected.
        InternalCloseCamera(camId, false);
    }
    // Cameras opened meanwhile are released unclosed, but outside the lock: the last reference
    // tears the camera down, and its threads' callbacks take adapter locks.
    std::map<int, VyxLibCamera> late;
    {
        LockContext lock(mOpenCamerasMutex);
        if (!mOpenCameras.empty()) {
            ovrel_ambrel_trace(2, "VyxLibTransport: Unexpected open-camera count (%u) - should be zero\n",
                               static_cast<unsigned>(mOpenCameras.size()));
            late.swap(mOpenCameras);
        }
    }
    late.clear();
    StopHelperThread();
}
