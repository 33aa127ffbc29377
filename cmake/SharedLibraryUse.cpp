// An application's view of the shared library: built with nothing but the installed headers and
// linked against libAmbrelCpp.so alone, so that every name it uses must really be exported.
#include "Ambrel/AmbrelError.h"
#include "Ambrel/DefaultFactory.h"
#include "Ambrel/EventType.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/NotificationEvent.h"
#include "Ambrel/SdkLifecycle.h"
#include "Ambrel/WaitableCondition.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

int failures = 0;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    using namespace Ovrel;
    AmbrelError::mTraceLevel = 0;
    Check(AmbrelC::Test(1) == Ambrel::ErrorCode::InternalError, "Test(1) returns -1");
    // The thread-local record is read in place, from another module than the one that wrote it.
    Check(AmbrelError::mErrorObject.mMessage == "TestError", "mErrorObject holds the message");
    std::thread other([] { Check(AmbrelError::mErrorObject.mMessage.empty(), "a new thread starts empty"); });
    other.join();
    try {
        Ambrel::throwIfError(Ambrel::ErrorCode::CameraOpenFailed);
        Check(false, "throwIfError throws");
    } catch (const Ambrel::CameraCouldNotConnectExc& e) {
        Check(e.Code() == Ambrel::ErrorCode::CameraOpenFailed, "the exception keeps its code");
        Check(std::strcmp(e.what(), "TestError") == 0, "the exception carries the last message");
    }
    std::ostringstream printed;
    printed << Ambrel::SdkEventType::SdkWakeUp;
    Check(printed.str() == "SdkWakeUp", "a kind prints its name");
    Check(Ambrel::EventType::CameraImageReady == Ambrel::EventType::CameraImageReady, "a kind equals itself");

    // The library's factory, strings and both vector instantiations, with their counters.
    AmbrelC::DefaultFactory* factory = new AmbrelC::DefaultFactory;
    AmbrelC::IString* name = factory->NewString();
    Check(name != nullptr && name->AssignData("camera", 6), "a string is made and filled");
    {
        AmbrelC::Vector<AmbrelC::CameraSpecification> cameras;
        AmbrelC::CameraSpecification camera;
        camera.mName = name;
        Check(cameras.Add(camera) && cameras.Size() == 1, "a camera entry is added");
        Check(AmbrelC::VectorSimple<AmbrelC::CameraSpecification>::mCreationCount == 1, "the vector is counted");
        cameras.Clear();
        Check(AmbrelC::String::mCreationCount == 0, "clearing hands the string back");
        AmbrelC::Vector<AmbrelC::PropertyValue> values;
        AmbrelC::PropertyValue value;
        Check(values.Add(value) && values.Get(0) != nullptr, "a value entry is added");
    }
    factory->Delete();

    // The exported condition and the lifecycle texts, none of which needs an open SDK.
    WaitableCondition condition;
    condition.NotifyLock();
    Check(condition.WaitOnLock(0), "a fulfilled condition answers at once");
    const Ambrel::Version version = AmbrelC::GetSdkVersion();
    Check(version.major == 3 && version.minor == 1 && version.patch == 8, "the SDK reports 3.1.8");
    Check(std::strlen(AmbrelC::GetSdkBuildHash()) == 8, "the build hash has eight digits");
    Check(!AmbrelC::IsSdkOpen(), "the SDK is not open before OpenSdk");

    // Events made by the library's factories, read and matched through their interface; the
    // exported record of no camera; a getter's exception caught by the application.
    std::shared_ptr<const Ambrel::INotificationEvent> filter =
        Ambrel::NotificationEvent::CreateSdkEvent(Ambrel::SdkEventType::SdkCameraFound, Ambrel::CameraInfo::Invalid, -1);
    Ambrel::CameraInfo found;
    found.connection = Ambrel::TetherConnection::Usb;
    found.name = "N";
    found.serialNumber = "S";
    std::shared_ptr<const Ambrel::INotificationEvent> event =
        Ambrel::NotificationEvent::CreateSdkEvent(Ambrel::SdkEventType::SdkCameraFound, found, -1);
    Check(*filter == *event, "an SDK filter matches its kind");
    Check(event->ToString() == "Notification SdkCameraFound: N(S) [USB]", "an event prints itself");
    try {
        event->FullImage();
        Check(false, "a payload getter of another kind throws");
    } catch (const Ambrel::SdkException& e) {
        Check(e.Code() == Ambrel::ErrorCode::EventDataNotAvailable, "the getter's code");
    }
    std::shared_ptr<const Ambrel::INotificationEvent> image =
        Ambrel::NotificationEvent::CreateImageEvent(Ambrel::EventType::CameraImageNewList, 2, nullptr);
    Check(image->IsCameraEvent() && image->CamId() == 2, "an image event without payload");
    Check(std::strcmp(Ambrel::FormatStr(Ambrel::ImageFormat::Rgb24), "RGB24") == 0, "the format texts");
    Check(ExactBitMaskMatch(0x67000004u, 0x67000006u), "the global bit-mask test");
    return failures == 0 ? 0 : 1;
}
