// The private part behind Ambrel::Camera: the C-level camera id, the camera's subscription manager
// and its image capabilities, with the forwarders to the C-level camera functions.
#pragma once

#include "Ambrel/Camera.h"
#include "Ambrel/ProtocolRecords.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Ambrel {

class SubscriptionManager;

// A copy of the camera's image-enumeration capabilities record. Immutable; any thread.
class AMBREL_API ImageCapabilities : public ICameraCapabilities {
public:
    explicit ImageCapabilities(const Vyx::ImageEnumeration::Capabilities& record);
    virtual ~ImageCapabilities();

    // The first two capability values multiplied in unsigned 32-bit arithmetic.
    std::uint32_t MaxPixelsPerTile() const override;
    const Vyx::ImageEnumeration::Capabilities& Record() const { return mRecord; }

private:
    Vyx::ImageEnumeration::Capabilities mRecord;
};

// Thread context: the owning camera's thread. NotifyOpen, Subscriptions and Capabilities serialise
// on the private part's mutex; Close and IsClosed use the atomic closed flag, so another thread may
// close the camera or ask whether it is closed at any time. Close happens once.
class AMBREL_API CameraPimpl {
public:
    // Makes the camera's subscription manager, which registers for the camera's subscription
    // confirmations.
    explicit CameraPimpl(int cameraId);
    // Closes the camera (the C-level result is dropped); never throws.
    ~CameraPimpl();
    // Takes the id and the closed flag and shares the subscription manager; the source is left
    // closed with id -1.
    CameraPimpl(CameraPimpl&& other) noexcept;
    // Closes the camera this part held, then takes the other's id, closed flag and subscription
    // manager; the source is left closed with id -1.
    CameraPimpl& operator=(CameraPimpl&& other) noexcept;
    CameraPimpl(const CameraPimpl&) = delete;
    CameraPimpl& operator=(const CameraPimpl&) = delete;

    // Sets the subscriptions up and reads the image capabilities. Throws what the subscription
    // manager throws.
    void NotifyOpen();
    // 0 when closed already, else the C-level close's result; never throws.
    ErrorCode Close();

    int GetCApiId() const { return mCameraId; }
    bool IsClosed() const { return mClosed.load(); }
    // The id of the camera's private part; CameraNotOpenExc when it has none.
    static int GetIdFromCamera(const Camera& camera);

    // Empty when closed.
    std::shared_ptr<ISubscriptionManager> Subscriptions();
    std::shared_ptr<ImageCapabilities> Capabilities();

    // Each calls the C-level function for the camera id; "throws" means the code goes through
    // throwIfError.
    void TriggerCapture();                                     // throws
    void EnableImageReceiving(bool enable);                    // throws
    void SetHostStorageCapacity(unsigned megabytes);           // throws
    void RequestImage(unsigned imageId);                       // throws
    void RequestMetadata(unsigned imageId);                    // throws
    void RequestPreview(Vyx::ImageEnumeration::ImageBufferRequestInfo& request); // throws
    ErrorCode RequestTile(Vyx::ImageEnumeration::ImageBufferRequestInfo& request);
    ErrorCode DeleteImage(unsigned imageId);
    ErrorCode RateImage(unsigned imageId, unsigned rating);
    PropertyValue GetProperty(unsigned propertyId);            // throws
    void SetProperty(unsigned propertyId, const PropertyValue& value); // throws
    // False when the camera refused or the transfer failed; never throws for the code.
    static bool UpdateCameraFirmware(int cameraId, const unsigned char* data, unsigned long size);
    bool DownloadFile(DownloadFileId fileId, const std::filesystem::path& destination); // throws
    std::vector<std::uint8_t> GetDiagnosticsLog();             // throws
    bool SaveDiagnosticsLog(const std::filesystem::path& file); // throws
    // Reads the whole file and uploads it under its last path component; throws
    // std::runtime_error for a missing or unreadable file, the code's exception otherwise.
    bool UploadFile(UploadFileId fileId, const std::filesystem::path& path);

private:
    int mCameraId;
    std::atomic<bool> mClosed{false};
    std::mutex mMutex; // guards the two pointers below
    std::shared_ptr<SubscriptionManager> mSubscriptionManager;
    std::shared_ptr<ImageCapabilities> mCapabilities;
};

} // namespace Ambrel
} // namespace Ovrel
