// The event-kind classes and their 32 constants, defined in one place so that static
// initialisation builds them in table order (and process exit destroys them in reverse).
#include "Ambrel/EventType.h"

#include <ostream>
#include <utility>

namespace Ovrel {
namespace Ambrel {

// Defines the event kinds as global constants that are told apart by address: equality compares
// object identity, while id, name and category are data carried along. The base constructor stores
// these three; the property and SDK classes fix their category, and EventType takes it from the
// table. Names also serve as the stream output. The constants are built during static
// initialisation, so static objects in other source files must not rely on them in their own
// constructors.
BaseEventType::BaseEventType(unsigned id, std::string name, Category category)
    : mId(id), mName(std::move(name)), mCategory(category)
{
}

void BaseEventType::dummy()
{
}

BaseEventType::~BaseEventType() = default;

bool BaseEventType::operator==(const BaseEventType& other) const
{
    // A second object built with id 3 and the same name would still differ from CameraImageReady,
    // so compare against the constants themselves.
    return this == &other;
}

bool BaseEventType::operator!=(const BaseEventType& other) const
{
    // Derived from the equality operator so that the two cannot drift apart.
    return !(*this == other);
}

EventType::EventType(unsigned id, std::string name, Category category)
    : BaseEventType(id, std::move(name), category)
{
}

EventType::~EventType() = default;

PropertyEventType::PropertyEventType(unsigned id, std::string name)
    : BaseEventType(id, std::move(name), Category::Property)
{
}

PropertyEventType::~PropertyEventType() = default;

SdkEventType::SdkEventType(unsigned id, std::string name) : BaseEventType(id, std::move(name), Category::Sdk)
{
}

SdkEventType::~SdkEventType() = default;

std::ostream& operator<<(std::ostream& stream, const BaseEventType& type)
{
    // Prints only the name; neither id nor category appears.
    return stream << type.Name();
}

using C = BaseEventType::Category;

// The only entry with category None, and the one that takes id 0.
const EventType EventType::Invalid(0, "Invalid", C::None);
// Image transfers have a begin and a progress kind but no done or error kind, unlike the firmware
// and file transfers below.
const EventType EventType::ImageTransferBegin(1, "ImageTransferBegin", C::Transfer);
const EventType EventType::ImageTransferProgress(2, "ImageTransferProgress", C::Transfer);
const EventType EventType::CameraImageReady(3, "CameraImageReady", C::Camera);
const EventType EventType::CameraDisconnected(4, "CameraDisconnected", C::Camera);
const EventType EventType::CameraLiveViewStarted(5, "CameraLiveViewStarted", C::Camera);
const EventType EventType::CameraLiveViewStopped(6, "CameraLiveViewStopped", C::Camera);
const EventType EventType::CameraNewLiveViewImage(7, "CameraNewLiveViewImage", C::Camera);
const EventType EventType::CameraPropertyAdded(8, "CameraPropertyAdded", C::Camera);
const EventType EventType::CameraPropertyRemoved(9, "CameraPropertyRemoved", C::Camera);
const EventType EventType::CameraImageAdded(10, "CameraImageAdded", C::Camera);
const EventType EventType::CameraImageRemoved(11, "CameraImageRemoved", C::Camera);
const EventType EventType::CameraImageEdited(12, "CameraImageEdited", C::Camera);
const EventType EventType::CameraImageNewList(13, "CameraImageNewList", C::Camera);
// Ids 14 to 16 belong to category Image although their names begin with Camera, so filter by
// category and not by name.
const EventType EventType::CameraPreviewReady(14, "CameraPreviewReady", C::Image);
const EventType EventType::CameraTileReady(15, "CameraTileReady", C::Image);
const EventType EventType::CameraImageBasicImageInfo(16, "CameraImageBasicImageInfo", C::Image);
const EventType EventType::FirmwareTransferBegin(17, "FirmwareTransferBegin", C::Transfer);
const EventType EventType::FirmwareTransferProgress(18, "FirmwareTransferProgress", C::Transfer);
const EventType EventType::FirmwareTransferDone(19, "FirmwareTransferDone", C::Transfer);
const EventType EventType::FirmwareTransferError(20, "FirmwareTransferError", C::Transfer);
const EventType EventType::FileTransferBegin(21, "FileTransferBegin", C::Transfer);
const EventType EventType::FileTransferProgress(22, "FileTransferProgress", C::Transfer);
const EventType EventType::FileTransferDone(23, "FileTransferDone", C::Transfer);
const EventType EventType::FileTransferError(24, "FileTransferError", C::Transfer);
// Property kinds are numbered from 1000, apart from the run of 0 to 29 shared by the other two
// classes.
const PropertyEventType PropertyEventType::PropertyValueChange(1000, "PropertyValueChange");
const PropertyEventType PropertyEventType::PropertySpecificationChange(1001, "PropertySpecificationChange");
// Continues after id 24 of EventType, which keeps ids unique across the three classes; the next
// free one in this run is 30.
const SdkEventType SdkEventType::SdkWakeUp(25, "SdkWakeUp");
const SdkEventType SdkEventType::SdkCameraFound(26, "SdkCameraFound");
const SdkEventType SdkEventType::SdkCameraRemoved(27, "SdkCameraRemoved");
const SdkEventType SdkEventType::SdkCameraOpened(28, "SdkCameraOpened");
const SdkEventType SdkEventType::SdkCameraClosed(29, "SdkCameraClosed");

} // namespace Ambrel
} // namespace Ovrel
