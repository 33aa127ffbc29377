// An application written against the C-level declarations alone: it opens a virtual camera by its
// IPv4 address, reads and sets a property and waits for the change event, triggers a capture and
// receives the image, and closes the camera. Only the camera's side comes from the test rig.
#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelCCameras.h"
#include "Ambrel/AmbrelCImages.h"
#include "Ambrel/AmbrelCListeners.h"
#include "Ambrel/SdkLifecycle.h"

#include "VirtualCameraChannel2.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace C = Ovrel::AmbrelC;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Ambrel::EventType;
using Ovrel::Ambrel::NotificationEvent;
using Ovrel::Ambrel::PropertyEventType;
using Ovrel::Ambrel::PropertyValue;

const unsigned kExposure = 0x3101;

// What the application saw, for the test to judge.
struct ProgramResult {
    std::string failure; // empty when every step succeeded
    PropertyValue before;
    PropertyValue after;
    std::uint32_t imageSize = 0;
};

// The application. Every wait is bounded; a failing step ends it with its code and text.
ProgramResult RunProgram(const std::string& address, const std::string& code)
{
    ProgramResult result;
    auto fail = [&](const char* step, ErrorCode failed) {
        result.failure = std::string(step) + ": " + std::to_string(static_cast<int>(failed)) + " " +
                         C::GetErrorMessage();
        return result;
    };
    const unsigned kWaitMs = 10000;
    ErrorCode rc = C::OpenSdk();
    if (rc != ErrorCode::Success)
        return fail("OpenSdk", rc);
    if ((rc = C::RegisterDefaultFactory()) != ErrorCode::Success)
        return fail("RegisterDefaultFactory", rc);
    unsigned listener = 0;
    if ((rc = C::RegisterListener(listener)) != ErrorCode::Success)
        return fail("RegisterListener", rc);

    int camId = 0;
    if ((rc = C::OpenIpCamera(camId, address.c_str(), code.c_str(), 5)) != ErrorCode::Success)
        return fail("OpenIpCamera", rc);

    // The camera's property table arrives after the open: ask for the property's arrival first, then
    // look, so that an arrival between the two is not missed. A listener of its own, so that no
    // arrival is left queued for the waits below.
    unsigned arrivals = 0;
    if ((rc = C::RegisterListener(arrivals)) != ErrorCode::Success)
        return fail("RegisterListener (property added)", rc);
    rc = C::EnableNotification(arrivals, NotificationEvent::CreateCameraEvent(EventType::CameraPropertyAdded, camId,
                                                                              kExposure));
    if (rc != ErrorCode::Success)
        return fail("EnableNotification (property added)", rc);
    bool has = false;
    while (C::HasProperty(camId, kExposure, has), !has) {
        if (!C::WaitForNotification(arrivals, rc, kWaitMs) || rc != ErrorCode::Success)
            return fail("WaitForNotification (property added)", rc);
    }
    if ((rc = C::DeregisterListener(arrivals)) != ErrorCode::Success)
        return fail("DeregisterListener (property added)", rc);
    if ((rc = C::GetPropertyValue(camId, kExposure, result.before)) != ErrorCode::Success)
        return fail("GetPropertyValue", rc);

    rc = C::EnableNotification(listener,
                               NotificationEvent::CreatePropertyEvent(PropertyEventType::PropertyValueChange, camId, kExposure));
    if (rc != ErrorCode::Success)
        return fail("EnableNotification (property)", rc);
    if ((rc = C::SetPropertyValue(camId, kExposure, PropertyValue(-3))) != ErrorCode::Success)
        return fail("SetPropertyValue", rc);
    C::EventPointer event = C::WaitForNotification(listener, rc, kWaitMs);
    if (rc != ErrorCode::Success)
        return fail("WaitForNotification (property)", rc);
    if (event->Type() != PropertyEventType::PropertyValueChange || event->PropertyId() != kExposure)
        return fail("WaitForNotification (property): another event", rc);
    if ((rc = C::GetPropertyValue(camId, kExposure, result.after)) != ErrorCode::Success)
        return fail("GetPropertyValue (after)", rc);

    rc = C::EnableNotification(listener, NotificationEvent::CreateCameraEvent(EventType::CameraImageReady, camId, 0));
    if (rc != ErrorCode::Success)
        return fail("EnableNotification (image)", rc);
    if ((rc = C::EnableImageReceiving(camId, true)) != ErrorCode::Success)
        return fail("EnableImageReceiving", rc);
    if ((rc = C::TriggerCapture(camId)) != ErrorCode::Success)
        return fail("TriggerCapture", rc);
    event = C::WaitForNotification(listener, rc, kWaitMs);
    if (rc != ErrorCode::Success)
        return fail("WaitForNotification (image)", rc);
    if (event->Type() != EventType::CameraImageReady)
        return fail("WaitForNotification (image): another event", rc);
    result.imageSize = event->FullImage()->DataSizeBytes();

    if ((rc = C::CloseCamera(camId)) != ErrorCode::Success)
        return fail("CloseCamera", rc);
    if ((rc = C::DeregisterListener(listener)) != ErrorCode::Success)
        return fail("DeregisterListener", rc);
    return result;
}

class Program : public AdapterTesting::AdapterTest {};

TEST_F(Program, OpensReadsSetsCapturesAndCloses)
{
    AdapterTesting::WholeCameraOptions options;
    options.channel2.properties = {
        Ovrel::Vyx::Testing::MakeProperty(kExposure, Ovrel::Vyx::Testing::Ch2Value::I32(0), "Exposure")};
    AdapterTesting::WholeCamera& camera = AddCamera(AdapterTesting::WholeCameraLink::Tcp, options);

    const ProgramResult result = RunProgram(AddressOf(camera), camera.Options().authenticationCode);
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.before, PropertyValue(0));
    EXPECT_EQ(result.after, PropertyValue(-3));
    EXPECT_EQ(result.imageSize, options.channel4.captureSize);
    EXPECT_EQ(camera.Channel2().ShutterReleases(), 1u);
}

} // namespace
