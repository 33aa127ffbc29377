// The exceptions of the public class interface: SdkException with the code of the failed call, one
// subclass per group of codes, and throwIfError, which turns a C-level result into its exception.
#pragma once

#include "Ambrel/ErrorCode.h"
#include "Ambrel/Export.h"

#include <stdexcept>

namespace Ovrel {
namespace Ambrel {

// Carries a failed C-level call to the application as a typed exception. throwIfError runs on the
// thread that made the call, before another call can replace that thread's last error message, and
// picks a class by the code. The text is copied into the std::runtime_error base at construction,
// so what() stays unchanged whatever the thread records later. The subclasses add no data and sit
// side by side directly below SdkException: the type selects the handler, Code() gives the exact
// number. Handlers for a subclass must come before one for SdkException, which would otherwise
// take the exception first.
class AMBREL_API SdkException : public std::runtime_error {
public:
    // The text is a copy of the calling thread's last error message as it stands now (empty when
    // the thread has recorded none).
    explicit SdkException(ErrorCode code);
    // The given text (null counts as empty) and code.
    SdkException(const char* text, ErrorCode code);
    // Needed because a thrown object may be copied. Copying a subclass object into an
    // SdkException, as a catch by value does, keeps text and code but loses the subclass, so catch
    // by reference.
    SdkException(const SdkException& other);
    SdkException& operator=(const SdkException& other) = default;
    // Defined out of line and exported, which ties the vtable and type information to the library.
    // An application's catch clause must match the type the library throws, although the library
    // is otherwise built with hidden visibility.
    ~SdkException() override;

    // The code of the failed call.
    ErrorCode Code() const noexcept { return mCode; }

private:
    // Set at construction and changed only by assignment, which replaces the text along with it.
    ErrorCode mCode;
};

// The inherited constructors accept any code, so the type alone does not guarantee a particular
// number; read Code() for that.
class AMBREL_API SdkNotOpenExc : public SdkException {
public:
    using SdkException::SdkException;
    // Declaring the copy operations leaves the class without move operations; a move falls back to
    // a copy, so the source keeps its text and code.
    SdkNotOpenExc(const SdkNotOpenExc&) = default;
    SdkNotOpenExc& operator=(const SdkNotOpenExc&) = default;
    ~SdkNotOpenExc() override;
};

class AMBREL_API SdkNoFactoryExc : public SdkException {
public:
    using SdkException::SdkException;
    SdkNoFactoryExc(const SdkNoFactoryExc&) = default;
    SdkNoFactoryExc& operator=(const SdkNoFactoryExc&) = default;
    ~SdkNoFactoryExc() override;
};

class AMBREL_API SdkFactoryErrorExc : public SdkException {
public:
    using SdkException::SdkException;
    SdkFactoryErrorExc(const SdkFactoryErrorExc&) = default;
    SdkFactoryErrorExc& operator=(const SdkFactoryErrorExc&) = default;
    ~SdkFactoryErrorExc() override;
};

class AMBREL_API SdkNotYetImplementedExc : public SdkException {
public:
    using SdkException::SdkException;
    SdkNotYetImplementedExc(const SdkNotYetImplementedExc&) = default;
    SdkNotYetImplementedExc& operator=(const SdkNotYetImplementedExc&) = default;
    ~SdkNotYetImplementedExc() override;
};

// Not derived from SdkNotOpenExc, so a handler for one does not catch the other. Constructing a
// Listener for a camera with nothing open ends here, with no registration left behind.
class AMBREL_API CameraNotOpenExc : public SdkException {
public:
    using SdkException::SdkException;
    CameraNotOpenExc(const CameraNotOpenExc&) = default;
    CameraNotOpenExc& operator=(const CameraNotOpenExc&) = default;
    ~CameraNotOpenExc() override;
};

class AMBREL_API SdkCameraNotFoundExc : public SdkException {
public:
    using SdkException::SdkException;
    SdkCameraNotFoundExc(const SdkCameraNotFoundExc&) = default;
    SdkCameraNotFoundExc& operator=(const SdkCameraNotFoundExc&) = default;
    ~SdkCameraNotFoundExc() override;
};

class AMBREL_API CameraCouldNotConnectExc : public SdkException {
public:
    using SdkException::SdkException;
    CameraCouldNotConnectExc(const CameraCouldNotConnectExc&) = default;
    CameraCouldNotConnectExc& operator=(const CameraCouldNotConnectExc&) = default;
    ~CameraCouldNotConnectExc() override;
};

// The property exceptions have no common base below SdkException; catching them as a family means
// naming each one.
class AMBREL_API PropertyNotFoundExc : public SdkException {
public:
    using SdkException::SdkException;
    PropertyNotFoundExc(const PropertyNotFoundExc&) = default;
    PropertyNotFoundExc& operator=(const PropertyNotFoundExc&) = default;
    ~PropertyNotFoundExc() override;
};

class AMBREL_API PropertyTypeNotFoundExc : public SdkException {
public:
    using SdkException::SdkException;
    PropertyTypeNotFoundExc(const PropertyTypeNotFoundExc&) = default;
    PropertyTypeNotFoundExc& operator=(const PropertyTypeNotFoundExc&) = default;
    ~PropertyTypeNotFoundExc() override;
};

class AMBREL_API PropertyWrongTypeExc : public SdkException {
public:
    using SdkException::SdkException;
    PropertyWrongTypeExc(const PropertyWrongTypeExc&) = default;
    PropertyWrongTypeExc& operator=(const PropertyWrongTypeExc&) = default;
    ~PropertyWrongTypeExc() override;
};

class AMBREL_API PropertySetFailedException : public SdkException {
public:
    using SdkException::SdkException;
    PropertySetFailedException(const PropertySetFailedException&) = default;
    PropertySetFailedException& operator=(const PropertySetFailedException&) = default;
    ~PropertySetFailedException() override;
};

// A sibling of PropertySetFailedException, not a kind of it: a handler for a failed set lets this
// one and PropertyValueNotInListException pass.
class AMBREL_API PropertyOutOfRangeException : public SdkException {
public:
    using SdkException::SdkException;
    PropertyOutOfRangeException(const PropertyOutOfRangeException&) = default;
    PropertyOutOfRangeException& operator=(const PropertyOutOfRangeException&) = default;
    ~PropertyOutOfRangeException() override;
};

class AMBREL_API PropertyValueNotInListException : public SdkException {
public:
    using SdkException::SdkException;
    PropertyValueNotInListException(const PropertyValueNotInListException&) = default;
    PropertyValueNotInListException& operator=(const PropertyValueNotInListException&) = default;
    ~PropertyValueNotInListException() override;
};

class AMBREL_API NotificationAlreadyExistsExc : public SdkException {
public:
    using SdkException::SdkException;
    NotificationAlreadyExistsExc(const NotificationAlreadyExistsExc&) = default;
    NotificationAlreadyExistsExc& operator=(const NotificationAlreadyExistsExc&) = default;
    ~NotificationAlreadyExistsExc() override;
};

// Listener::WaitForNotification reports an elapsed timeout with an empty pointer, so a waiting
// loop must test the result and not rely on this exception.
class AMBREL_API NotificationTimeoutExc : public SdkException {
public:
    using SdkException::SdkException;
    NotificationTimeoutExc(const NotificationTimeoutExc&) = default;
    NotificationTimeoutExc& operator=(const NotificationTimeoutExc&) = default;
    ~NotificationTimeoutExc() override;
};

class AMBREL_API ImageReceiveTimeoutExc : public SdkException {
public:
    using SdkException::SdkException;
    ImageReceiveTimeoutExc(const ImageReceiveTimeoutExc&) = default;
    ImageReceiveTimeoutExc& operator=(const ImageReceiveTimeoutExc&) = default;
    ~ImageReceiveTimeoutExc() override;
};

// Goes to the second thread that waits on a listener while another is still waiting there. Threads
// that must wait at the same time need separately registered listeners, each with its own queue.
class AMBREL_API AnotherThreadPendingExc : public SdkException {
public:
    using SdkException::SdkException;
    AnotherThreadPendingExc(const AnotherThreadPendingExc&) = default;
    AnotherThreadPendingExc& operator=(const AnotherThreadPendingExc&) = default;
    ~AnotherThreadPendingExc() override;
};

class AMBREL_API FeatureIsNotAvailable : public SdkException {
public:
    using SdkException::SdkException;
    FeatureIsNotAvailable(const FeatureIsNotAvailable&) = default;
    FeatureIsNotAvailable& operator=(const FeatureIsNotAvailable&) = default;
    ~FeatureIsNotAvailable() override;
};

// Lacks the usual name ending, as FeatureIsNotAvailable does, yet is thrown and caught like the
// others.
class AMBREL_API IncompatibleSubscriptionOptions : public SdkException {
public:
    using SdkException::SdkException;
    IncompatibleSubscriptionOptions(const IncompatibleSubscriptionOptions&) = default;
    IncompatibleSubscriptionOptions& operator=(const IncompatibleSubscriptionOptions&) = default;
    ~IncompatibleSubscriptionOptions() override;
};

// Returns for 0; otherwise throws the exception that belongs to code, with the calling thread's
// last error message as its text (the fixed texts for -60 and -62). Call it on the thread that
// made the failing C-level call, right after the call.
AMBREL_API void throwIfError(ErrorCode code);

} // namespace Ambrel
} // namespace Ovrel
