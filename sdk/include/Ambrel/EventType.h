// The kinds of notification events: 32 constant objects built when the library is loaded and
// told apart by identity. They are never modified, so any thread may read and compare them.
#pragma once

#include "Ambrel/Export.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Ovrel {
namespace Ambrel {

class AMBREL_API BaseEventType {
public:
    enum class Category : std::uint32_t {
        None = 0,
        Camera = 1,
        Sdk = 2,
        Property = 3,
        Transfer = 4,
        Image = 5
    };

    BaseEventType(unsigned id, std::string name, Category category);
    virtual void dummy();
    virtual ~BaseEventType();

    // True only for the very same object: two kinds with equal id, name and category built apart
    // are different kinds.
    bool operator==(const BaseEventType& other) const;
    bool operator!=(const BaseEventType& other) const;

    unsigned Id() const { return mId; }
    const std::string& Name() const { return mName; }
    Category EventCategory() const { return mCategory; }

private:
    unsigned mId;
    std::string mName;
    Category mCategory;
};

// Camera, transfer and image kinds.
class AMBREL_API EventType : public BaseEventType {
public:
    EventType(unsigned id, std::string name, Category category);
    ~EventType() override;

    static const EventType Invalid;
    static const EventType ImageTransferBegin;
    static const EventType ImageTransferProgress;
    static const EventType CameraImageReady;
    static const EventType CameraDisconnected;
    static const EventType CameraLiveViewStarted;
    static const EventType CameraLiveViewStopped;
    static const EventType CameraNewLiveViewImage;
    static const EventType CameraPropertyAdded;
    static const EventType CameraPropertyRemoved;
    static const EventType CameraImageAdded;
    static const EventType CameraImageRemoved;
    static const EventType CameraImageEdited;
    static const EventType CameraImageNewList;
    static const EventType CameraPreviewReady;
    static const EventType CameraTileReady;
    static const EventType CameraImageBasicImageInfo;
    static const EventType FirmwareTransferBegin;
    static const EventType FirmwareTransferProgress;
    static const EventType FirmwareTransferDone;
    static const EventType FirmwareTransferError;
    static const EventType FileTransferBegin;
    static const EventType FileTransferProgress;
    static const EventType FileTransferDone;
    static const EventType FileTransferError;
};

// Property kinds; their category is always Property.
class AMBREL_API PropertyEventType : public BaseEventType {
public:
    PropertyEventType(unsigned id, std::string name);
    ~PropertyEventType() override;

    static const PropertyEventType PropertyValueChange;
    static const PropertyEventType PropertySpecificationChange;
};

// SDK kinds; their category is always Sdk.
class AMBREL_API SdkEventType : public BaseEventType {
public:
    SdkEventType(unsigned id, std::string name);
    ~SdkEventType() override;

    static const SdkEventType SdkWakeUp;
    static const SdkEventType SdkCameraFound;
    static const SdkEventType SdkCameraRemoved;
    static const SdkEventType SdkCameraOpened;
    static const SdkEventType SdkCameraClosed;
};

// Writes the kind's name and nothing else.
AMBREL_API std::ostream& operator<<(std::ostream& stream, const BaseEventType& type);

} // namespace Ambrel
} // namespace Ovrel
