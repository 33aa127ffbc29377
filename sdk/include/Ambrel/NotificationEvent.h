// Notification events: everything the library reports to the application, and the filters that
// say which events a listener wants. An event is immutable once made, so any thread may read it.
#pragma once

// Ownership: one event is shared (std::shared_ptr) by every listener queue it was posted to and by
// the application threads that took it; it goes with its last holder. An image payload holds its
// pool buffer as long as the event or the payload lives (see ImageObjects.h).

#include "Ambrel/CameraInfo.h"
#include "Ambrel/EventType.h"
#include "Ambrel/Export.h"
#include "Ambrel/ImageObjects.h"
#include "Ambrel/StoredImage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Ovrel {
namespace Ambrel {

class AMBREL_API INotificationEvent {
public:
    virtual ~INotificationEvent();

    // The filter test, called on the filter with the candidate event: the same kind, the same
    // camera unless the filter's camera id is 0 or below, and for property kinds the same
    // property. Not symmetric.
    virtual bool operator==(const INotificationEvent& other) const = 0;
    virtual bool operator!=(const INotificationEvent& other) const = 0;
    virtual const BaseEventType& Type() const = 0;
    virtual bool HasImageFilename() const = 0;
    // The same field as PropertyId.
    virtual std::uint32_t ImageId() const = 0;
    // The camera id is above 0.
    virtual bool HasCamId() const = 0;
    virtual int CamId() const = 0;
    virtual std::uint32_t PropertyId() const = 0;
    virtual bool IsCameraEvent() const = 0;
    virtual bool IsSdkEvent() const = 0;
    virtual bool IsPropertyEvent() const = 0;
    virtual bool IsTransferEvent() const = 0;
    virtual bool IsImageEvent() const = 0;

    // The payload getters throw SdkException -47 (EventDataNotAvailable) for an event of another
    // kind and -42 (ListenerInternalsInvalid) for an event of their kind without that payload (a
    // filter); they leave the thread's last error alone. A payload may be kept after the event.
    virtual std::shared_ptr<const IImageFileBasicInfo> BasicImageInfo() const = 0;
    virtual std::shared_ptr<const IPreview> Preview() const = 0;
    virtual std::shared_ptr<const ITile> Tile() const = 0;
    virtual std::shared_ptr<const ILiveView> LiveView() const = 0;
    virtual std::shared_ptr<const IFullImage> FullImage() const = 0;
    // Not const: the handle's delete and rate requests change the camera.
    virtual std::shared_ptr<IStoredImageHandle> StoredImageHandle() const = 0;
    // Valid while the event lives; SdkCameraFound, SdkCameraRemoved, SdkCameraOpened and
    // SdkCameraClosed only.
    virtual const CameraInfo& CamInfo() const = 0;
    // Transfer kinds only; others throw SdkException -47.
    virtual std::uint8_t TransferProgressPercent() const = 0;
    virtual std::string ImageFilename() const = 0;
    // One line; for basic image information its table. Passes on what a payload getter throws.
    virtual std::string ToString() const = 0;
    // Always 0.
    virtual int QueueMode() const = 0;
};

// The one implementation of INotificationEvent. Producers build events with the factories, which
// allocate the event and its reference count together; a default-constructed event is of kind
// Invalid and carries nothing (what a wait without an event answers).
class AMBREL_API NotificationEvent : public INotificationEvent {
public:
    NotificationEvent();
    // Takes the other's data; the source is fit only for destruction.
    NotificationEvent(NotificationEvent&& other) noexcept;
    NotificationEvent(const NotificationEvent&) = delete;
    NotificationEvent& operator=(const NotificationEvent&) = delete;
    NotificationEvent& operator=(NotificationEvent&&) = delete;
    ~NotificationEvent() override;

    // The factories run on the producing thread. None checks that the kind belongs to its family.
    // id is the property id of CameraPropertyAdded and CameraPropertyRemoved, else 0.
    static std::shared_ptr<NotificationEvent> CreateCameraEvent(const EventType& type, int camId, unsigned id);
    static std::shared_ptr<NotificationEvent> CreatePropertyEvent(const PropertyEventType& type, int camId,
                                                                  unsigned propertyId);
    // camId -1 unless the event concerns an opened camera.
    static std::shared_ptr<NotificationEvent> CreateSdkEvent(const SdkEventType& type, const CameraInfo& info,
                                                             int camId);
    static std::shared_ptr<NotificationEvent> CreateTransferEvent(const EventType& type, int camId,
                                                                  unsigned char percent, std::string fileName);
    static std::shared_ptr<NotificationEvent> CreateFirmwareEvent(const EventType& type, int camId,
                                                                  unsigned char percent);
    static std::shared_ptr<NotificationEvent> CreateFileEvent(const EventType& type, int camId,
                                                              unsigned char percent);
    // payload is the protocol layer's result for the kind, or null for none. For basic image
    // information, stored-image list entries, previews, tiles and live view frames the event takes
    // ownership of the result (also when the factory fails for want of memory); a full image's
    // package is copied and stays the caller's. A non-null payload with another kind throws
    // SdkException "Unhandled notification event type!" (-1) and leaves the result the caller's.
    static std::shared_ptr<NotificationEvent> CreateImageEvent(const EventType& type, int camId,
                                                               const void* payload);

    bool operator==(const INotificationEvent& other) const override;
    bool operator!=(const INotificationEvent& other) const override;
    const BaseEventType& Type() const override;
    bool HasImageFilename() const override;
    std::uint32_t ImageId() const override;
    bool HasCamId() const override;
    int CamId() const override;
    std::uint32_t PropertyId() const override;
    bool IsCameraEvent() const override;
    bool IsSdkEvent() const override;
    bool IsPropertyEvent() const override;
    bool IsTransferEvent() const override;
    bool IsImageEvent() const override;
    std::shared_ptr<const IImageFileBasicInfo> BasicImageInfo() const override;
    std::shared_ptr<const IPreview> Preview() const override;
    std::shared_ptr<const ITile> Tile() const override;
    std::shared_ptr<const ILiveView> LiveView() const override;
    std::shared_ptr<const IFullImage> FullImage() const override;
    std::shared_ptr<IStoredImageHandle> StoredImageHandle() const override;
    const CameraInfo& CamInfo() const override;
    std::uint8_t TransferProgressPercent() const override;
    std::string ImageFilename() const override;
    std::string ToString() const override;
    int QueueMode() const override;

private:
    class Impl;

    static std::shared_ptr<NotificationEvent> Create(const BaseEventType& type, int camId);

    std::unique_ptr<Impl> mImpl;
};

} // namespace Ambrel
} // namespace Ovrel
