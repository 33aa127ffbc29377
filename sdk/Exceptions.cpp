// The exception classes and the mapping of C-level codes to them.
#include "Ambrel/Exceptions.h"

#include "Ambrel/AmbrelError.h"

namespace Ovrel {
namespace Ambrel {

// Turns C-level result codes into typed exceptions, with throwIfError as the entry point. It
// returns for Success and otherwise throws the class chosen for the code, which travels along so
// that a handler can catch by class and still read the exact cause. Unless the thrower supplies a
// text, the message is copied from the shared AmbrelError::mErrorObject, so it is whatever that
// object holds at the moment of construction.
SdkException::SdkException(ErrorCode code) : std::runtime_error(AmbrelError::mErrorObject.mMessage), mCode(code)
{
}

SdkException::SdkException(const char* text, ErrorCode code)
    : std::runtime_error(text != nullptr ? text : ""), mCode(code)
{
}

// Rebuilds the base from the other's text, so the copy does not look at the shared error object
// again and keeps the original message.
SdkException::SdkException(const SdkException& other) : std::runtime_error(other.what()), mCode(other.mCode)
{
}

SdkException::~SdkException() = default;

SdkNotOpenExc::~SdkNotOpenExc() = default;
SdkNoFactoryExc::~SdkNoFactoryExc() = default;
SdkFactoryErrorExc::~SdkFactoryErrorExc() = default;
SdkNotYetImplementedExc::~SdkNotYetImplementedExc() = default;
CameraNotOpenExc::~CameraNotOpenExc() = default;
SdkCameraNotFoundExc::~SdkCameraNotFoundExc() = default;
CameraCouldNotConnectExc::~CameraCouldNotConnectExc() = default;
PropertyNotFoundExc::~PropertyNotFoundExc() = default;
PropertyTypeNotFoundExc::~PropertyTypeNotFoundExc() = default;
PropertyWrongTypeExc::~PropertyWrongTypeExc() = default;
PropertySetFailedException::~PropertySetFailedException() = default;
PropertyOutOfRangeException::~PropertyOutOfRangeException() = default;
PropertyValueNotInListException::~PropertyValueNotInListException() = default;
NotificationAlreadyExistsExc::~NotificationAlreadyExistsExc() = default;
NotificationTimeoutExc::~NotificationTimeoutExc() = default;
ImageReceiveTimeoutExc::~ImageReceiveTimeoutExc() = default;
AnotherThreadPendingExc::~AnotherThreadPendingExc() = default;
FeatureIsNotAvailable::~FeatureIsNotAvailable() = default;
IncompatibleSubscriptionOptions::~IncompatibleSubscriptionOptions() = default;

void throwIfError(ErrorCode code)
{
    switch (code) {
    // The only code that returns normally, so statements after a wrapped C-level call run only on
    // success.
    case ErrorCode::Success:
        return;
    case ErrorCode::SdkNotOpen:
        throw SdkNotOpenExc(code);
    case ErrorCode::SdkNoFactory:
        throw SdkNoFactoryExc(code);
    case ErrorCode::SdkFactoryError:
        throw SdkFactoryErrorExc(code);
    case ErrorCode::SdkNotYetImplemented:
        throw SdkNotYetImplementedExc(code);
    case ErrorCode::CameraNotOpen:
        throw CameraNotOpenExc(code);
    case ErrorCode::SdkCameraNotFound:
        throw SdkCameraNotFoundExc(code);
    case ErrorCode::CameraConnectionRefused:
    case ErrorCode::InvalidIpAddress:
    case ErrorCode::CameraInitializationFailed:
    case ErrorCode::CameraOpenFailed:
    case ErrorCode::CameraConnectTimeout:
        // One class for every connection failure; the code keeps them apart.
        throw CameraCouldNotConnectExc(code);
    case ErrorCode::PropertyNotFound:
        throw PropertyNotFoundExc(code);
    case ErrorCode::PropertyTypeNotFound:
        throw PropertyTypeNotFoundExc(code);
    case ErrorCode::PropertyWrongType:
        throw PropertyWrongTypeExc(code);
    case ErrorCode::PropertySetFailed:
        throw PropertySetFailedException(code);
    case ErrorCode::PropertyOutOfRange:
        throw PropertyOutOfRangeException(code);
    case ErrorCode::PropertyValueNotInList:
        throw PropertyValueNotInListException(code);
    case ErrorCode::NotificationAlreadyExists:
        throw NotificationAlreadyExistsExc(code);
    case ErrorCode::NotificationTimeout:
        throw NotificationTimeoutExc(code);
    case ErrorCode::ImageReceiveTimeout:
        // Timeout and wake-up share one class, so each brings a fixed text in place of the shared
        // message.
        throw ImageReceiveTimeoutExc("pending wait call timed out", code);
    case ErrorCode::ImageReceiveWokenUp:
        // A handler for timeouts also catches a thread that was woken on purpose; the code or the
        // text tells the two apart.
        throw ImageReceiveTimeoutExc("pending thread was woken", code);
    case ErrorCode::AnotherThreadPending:
        throw AnotherThreadPendingExc(code);
    case ErrorCode::FeatureNotAvailable:
        throw FeatureIsNotAvailable(code);
    case ErrorCode::IncompatibleSubscriptionOptions:
        throw IncompatibleSubscriptionOptions(code);
    // A code without a case still throws, so an unfamiliar value never passes for success. A newly
    // added code arrives here as plain SdkException until it gets its own case.
    default:
        throw SdkException(code);
    }
}

} // namespace Ambrel
} // namespace Ovrel
