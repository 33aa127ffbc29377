// The application's handle of one open camera: opening by serial number or IPv4 address, the camera
// list, properties, captures, stored images, files, firmware and the diagnostics log.
#pragma once

#include "Ambrel/Export.h"
#include "Ambrel/FileIds.h"
#include "Ambrel/PropertyValue.h"
#include "Ambrel/StoredImage.h"
#include "Ambrel/TetherConnection.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Ovrel {
namespace Ambrel {

class CameraPimpl;
class ISubscriptionManager;

// What the camera's image enumeration can do. Read on any thread.
class AMBREL_API ICameraCapabilities {
public:
    // The largest tile the camera renders, in pixels.
    virtual std::uint32_t MaxPixelsPerTile() const = 0;

protected:
    // Holders delete through the implementation's own shared pointer, never through this base.
    ~ICameraCapabilities() = default;
};

// One entry of the camera list.
struct AMBREL_API CameraListElement {
    TetherConnection connection = TetherConnection::None;
    std::string name;
    std::string serialNumber;
    std::string address; // dotted IPv4 text of a network camera, empty for a USB camera
    bool open = false;   // this process has the camera open
};

// Move-only. Failures of the C-level calls are thrown as the exception of their code (see
// Exceptions.h) on the calling thread. One thread at a time uses a camera object; Subscriptions,
// Capabilities and IsOpen may also be called from other threads meanwhile.
class AMBREL_API Camera {
public:
    // No camera: IsOpen is false and every checked operation throws CameraNotOpenExc.
    Camera();
    // Closes the camera; never throws.
    ~Camera();
    Camera(Camera&& other) noexcept;
    // Closes the camera this object held, then takes the other's; self-assignment changes nothing.
    Camera& operator=(Camera&& other) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Open the SDK first when it is not open yet. An empty serial number opens the first USB camera
    // found. When the camera opens but cannot be set up, it is closed again before the exception
    // passes on, so no camera is left open.
    static Camera OpenUsbCamera(const std::string& serialNumber, const std::string& authenticationCode);
    static Camera OpenIpCamera(const std::string& ipAddress, const std::string& authenticationCode,
                               int connectTimeoutSeconds);
    // The cameras present, in the library's order; empty is a valid answer.
    static std::vector<CameraListElement> AvailableCameras();

    // True from a successful open until Close here, also after the device was lost.
    bool IsOpen() const;
    // Closes the camera; a later call, or a camera without one, does nothing. Never throws.
    void Close();

    int Id() const;
    TetherConnection ConnectionType() const;
    // Empty when there is no open camera or it reported no capabilities.
    std::shared_ptr<ICameraCapabilities> Capabilities() const;
    // The camera's previews, live view and full-image subscriptions; empty when not open.
    std::shared_ptr<ISubscriptionManager> Subscriptions() const;

    // The last value the camera reported; causes no traffic.
    PropertyValue Property(unsigned propertyId) const;
    // Checks the value against the property's specification and sends it; the change is reported
    // later as a PropertyValueChange event.
    void SetProperty(unsigned propertyId, const PropertyValue& value);
    PropertySpecification PropertySpec(unsigned propertyId) const;
    std::vector<unsigned> AllPropertyIds() const;
    std::vector<std::shared_ptr<IStoredImageHandle>> AllImages() const;

    // The image arrives as a CameraImageReady event once full images are subscribed.
    void TriggerCapture();
    void SetHostStorageCapacity(unsigned megabytes);

    // These block until the transfer has ended. The byte form answers false, never throwing for
    // the camera's refusal; the path form reads the whole file first and throws std::runtime_error
    // "File Not Found: <path>\n" when it cannot be opened.
    bool UpdateCameraFirmware(const unsigned char* data, unsigned long size);
    bool UpdateCameraFirmware(const std::string& path);
    // Throws std::runtime_error "File not found: <path>" or "Could not open file: <path>"; the
    // file's last path component is its name on the camera.
    bool UploadFile(UploadFileId fileId, const std::filesystem::path& path);
    bool DownloadFile(DownloadFileId fileId, const std::filesystem::path& destination);
    std::vector<std::uint8_t> DiagnosticsLog();
    // Whether the log was written.
    bool SaveDiagnosticsLog(const std::filesystem::path& file);

    // Returns when open, else throws CameraNotOpenExc (-10) with the thread's last error message.
    void ThrowExceptionIfNotValid() const;

private:
    friend class CameraPimpl;

    explicit Camera(std::unique_ptr<CameraPimpl> pimpl);

    std::unique_ptr<CameraPimpl> mPimpl;
};

// "[OPEN] " when open, the name, " (" serial ")", and for a network camera ", " and the address.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const CameraListElement& element);
// "Camera capabilities:\nMax no of pixels per tile: " and MaxPixelsPerTile.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ICameraCapabilities& capabilities);

} // namespace Ambrel
} // namespace Ovrel
