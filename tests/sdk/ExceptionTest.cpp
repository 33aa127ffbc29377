// The exception that throwIfError makes of every code, with its code and text.
#include "Ambrel/AmbrelError.h"
#include "Ambrel/Exceptions.h"

#include <gtest/gtest.h>

#include <thread>
#include <typeindex>
#include <typeinfo>

using namespace Ovrel::Ambrel;

namespace {

// Checks how throwIfError turns an error code into a C++ exception. The code picks the class, and
// the text normally comes from the calling thread's last recorded error, so AmbrelError::Error has
// to run on the same thread before throwIfError. Two timeout codes carry a fixed text instead. The
// table pairs codes with the exact class expected, and the tests after it cover success,
// separation between threads, copying, and catching through the standard base classes.
struct ThrowCase {
    int code;
    std::type_index thrown;
    const char* fixedText; // null: the thread's last message
};

// Several codes may share a class: -12 and -15 to -18 all give CameraCouldNotConnectExc, so a
// handler that must tell them apart has to look at Code().
const ThrowCase kThrowCases[] = {
    {-3, typeid(SdkNotOpenExc), nullptr},
    {-4, typeid(SdkNoFactoryExc), nullptr},
    {-5, typeid(SdkFactoryErrorExc), nullptr},
    {-6, typeid(SdkNotYetImplementedExc), nullptr},
    {-10, typeid(CameraNotOpenExc), nullptr},
    {-11, typeid(SdkCameraNotFoundExc), nullptr},
    {-12, typeid(CameraCouldNotConnectExc), nullptr},
    {-15, typeid(CameraCouldNotConnectExc), nullptr},
    {-16, typeid(CameraCouldNotConnectExc), nullptr},
    {-17, typeid(CameraCouldNotConnectExc), nullptr},
    {-18, typeid(CameraCouldNotConnectExc), nullptr},
    {-20, typeid(PropertyNotFoundExc), nullptr},
    {-22, typeid(PropertyTypeNotFoundExc), nullptr},
    {-23, typeid(PropertyWrongTypeExc), nullptr},
    {-25, typeid(PropertySetFailedException), nullptr},
    {-38, typeid(PropertyOutOfRangeException), nullptr},
    {-39, typeid(PropertyValueNotInListException), nullptr},
    {-40, typeid(NotificationAlreadyExistsExc), nullptr},
    {-41, typeid(NotificationTimeoutExc), nullptr},
    {-60, typeid(ImageReceiveTimeoutExc), "pending wait call timed out"},
    {-62, typeid(ImageReceiveTimeoutExc), "pending thread was woken"},
    {-100, typeid(AnotherThreadPendingExc), nullptr},
    {-120, typeid(FeatureIsNotAvailable), nullptr},
    {-130, typeid(IncompatibleSubscriptionOptions), nullptr},
    // Every other code, gaps and positive values included, is the base class itself.
    {-1, typeid(SdkException), nullptr},
    {-2, typeid(SdkException), nullptr},
    {-19, typeid(SdkException), nullptr},
    {-21, typeid(SdkException), nullptr},
    {-24, typeid(SdkException), nullptr},
    {-42, typeid(SdkException), nullptr},
    {-43, typeid(SdkException), nullptr},
    {-44, typeid(SdkException), nullptr},
    {-45, typeid(SdkException), nullptr},
    {-47, typeid(SdkException), nullptr},
    {-90, typeid(SdkException), nullptr},
    {-91, typeid(SdkException), nullptr},
    {-110, typeid(SdkException), nullptr},
    {-200, typeid(SdkException), nullptr},
    {-201, typeid(SdkException), nullptr},
    {7, typeid(SdkException), nullptr},
};

} // namespace

TEST(ThrowIfError, SuccessReturns)
{
    EXPECT_NO_THROW(throwIfError(ErrorCode::Success));
}

TEST(ThrowIfError, EveryCodeThrowsItsClassWithTheCodeAndTheText)
{
    for (const ThrowCase& c : kThrowCases) {
        SCOPED_TRACE(c.code);
        const std::string message = "message for " + std::to_string(c.code);
        // A text that names the code is recorded for each case. For -60 and -62 it must not appear
        // in the exception, which proves that their fixed text replaces it.
        AmbrelError::Error(static_cast<ErrorCode>(c.code), message.c_str(), "Caller");
        try {
            throwIfError(static_cast<ErrorCode>(c.code));
            ADD_FAILURE() << "nothing thrown";
        } catch (const SdkException& e) {
            // Caught by reference, typeid gives the dynamic type, so this demands the exact class.
            // A handler for SdkException alone would also accept a wrong derived class.
            EXPECT_EQ(std::type_index(typeid(e)), c.thrown) << typeid(e).name();
            EXPECT_EQ(static_cast<int>(e.Code()), c.code);
            EXPECT_STREQ(e.what(), c.fixedText != nullptr ? c.fixedText : message.c_str());
        }
    }
}

TEST(ThrowIfError, TheTextIsTheCallingThreadsOwnLastMessage)
{
    AmbrelError::Error(ErrorCode::PropertyReadOnly, "Property is marked as read-only", "SetPropertyValue");
    std::string otherText = "unset";
    std::thread other([&] {
        AmbrelError::Error(ErrorCode::CameraNotOpen, "The camera is not open", "GetCamera");
        try {
            // The code thrown differs from the code this thread recorded, yet the text is still
            // the recorded one: throwIfError does not check that the two belong together.
            throwIfError(ErrorCode::PropertyReadOnly);
        } catch (const SdkException& e) {
            otherText = e.what();
        }
    });
    // The join comes before otherText is read, so the two threads never touch the string at once.
    other.join();
    EXPECT_EQ(otherText, "The camera is not open");
    try {
        // The other thread has recorded its own error in the meantime, and this thread's text must
        // be unchanged by it.
        throwIfError(ErrorCode::PropertyReadOnly);
        ADD_FAILURE() << "nothing thrown";
    } catch (const SdkException& e) {
        EXPECT_EQ(std::type_index(typeid(e)), std::type_index(typeid(SdkException)));
        EXPECT_STREQ(e.what(), "Property is marked as read-only");
    }
}

TEST(SdkException, CopiesKeepTextAndCodeAndTheFamilyIsCatchableAsStandardExceptions)
{
    const CameraCouldNotConnectExc original("Camera open failed!", ErrorCode::CameraOpenFailed);
    const CameraCouldNotConnectExc copy(original);
    EXPECT_STREQ(copy.what(), "Camera open failed!");
    EXPECT_EQ(copy.Code(), ErrorCode::CameraOpenFailed);
    AmbrelError::Error(ErrorCode::CameraOpenFailed, "Camera open failed!", "OpenUsbCamera");
    EXPECT_THROW(throwIfError(ErrorCode::CameraOpenFailed), std::runtime_error);
    EXPECT_THROW(throwIfError(ErrorCode::CameraOpenFailed), std::exception);
    // A null text becomes an empty string. Passing null straight on to std::runtime_error would be
    // undefined behaviour.
    const SdkException fromNull(nullptr, ErrorCode::InternalError);
    EXPECT_STREQ(fromNull.what(), "");
}
