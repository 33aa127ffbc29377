// The result code of every C-level call: 0 for success, a negative number for a failure.
// The numbers are part of the interface, gaps included; a plain value type usable on any thread.
#pragma once

#include <cstdint>

namespace Ovrel {
namespace Ambrel {

enum class ErrorCode : std::int32_t {
    Success = 0,
    InternalError = -1,
    SdkNotOpen = -3,
    SdkNoFactory = -4,
    SdkFactoryError = -5,
    SdkNotYetImplemented = -6,
    CameraNotOpen = -10,
    SdkCameraNotFound = -11,
    CameraConnectionRefused = -12,
    InvalidIpAddress = -15,
    CameraInitializationFailed = -16,
    CameraOpenFailed = -17,
    CameraConnectTimeout = -18,
    ImageReceivingNotEnabled = -19,
    PropertyNotFound = -20,
    PropertyConversionFailed = -21,
    PropertyTypeNotFound = -22,
    PropertyWrongType = -23,
    PropertyNotFoundOnCamera = -24,
    PropertySetFailed = -25,
    PropertyOutOfRange = -38,
    PropertyValueNotInList = -39,
    NotificationAlreadyExists = -40,
    NotificationTimeout = -41,
    ListenerInternalsInvalid = -42,
    NotificationNotFound = -43,
    ListenerNotFound = -44,
    ListenerNotInitialized = -45,
    EventDataNotAvailable = -47,
    ImageReceiveTimeout = -60,
    ImageReceiveWokenUp = -62,
    ConnectionLimitReached = -90,
    AuthenticationFailed = -91,
    AnotherThreadPending = -100,
    NoSuchFileId = -110,
    FeatureNotAvailable = -120,
    IncompatibleSubscriptionOptions = -130,
    PropertyDisabled = -200,
    PropertyReadOnly = -201
};

} // namespace Ambrel
} // namespace Ovrel
