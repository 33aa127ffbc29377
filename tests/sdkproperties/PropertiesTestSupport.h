// Shared pieces of the adapter's property, notification and image tests: the SDK opened with short
// camera settings, a whole virtual camera on the test's loopback address opened through the
// adapter, a catch-all queue, and events described as short texts for comparisons.
#pragma once

#include "../camera/CameraTestSupport.h"
#include "../sdk/SdkTestSupport.h"

#include "Ambrel/SdkLifecycle.h"

#include "TestWaits.h"
#include "WholeCamera.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace SdkPropertiesTest {

using Ovrel::Ambrel::ErrorCode;
using Ovrel::Vyx::Testing::WholeCamera;
using Ovrel::Vyx::Testing::WholeCameraOptions;

constexpr unsigned kBoundMs = 10000;

// "<kind> <id>" with the property id for property kinds, the image id for image kinds; "nothing"
// for a wait that timed out.
inline std::string Describe(const NotificationEventPtr& event)
{
    if (!event)
        return "nothing";
    std::string text = event->Type().Name();
    if (event->IsPropertyEvent() || event->Type() == Ovrel::Ambrel::EventType::CameraPropertyAdded ||
        event->Type() == Ovrel::Ambrel::EventType::CameraPropertyRemoved)
        text += " " + std::to_string(event->PropertyId());
    return text;
}

// The SDK opened for the test, with cameras made on short settings; every test process opens it
// once and closes it for good at the end.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VyxLibTransport::SetCameraSettings(Ovrel::Vyx::Testing::FastCameraSettings());
        ASSERT_EQ(Ovrel::AmbrelC::OpenSdk(), ErrorCode::Success);
        mQueue = AddCatchAllListener(OpenedSdk());
    }

    void TearDown() override
    {
        // The cameras close before their virtual peers go.
        Ovrel::AmbrelC::CloseSdk(false);
        mCamera.reset();
    }

    VyxLibTransport& Adapter() { return OpenedSdk().GetTransport(); }

    // A whole virtual camera behind TCP, opened through the adapter; its id.
    int OpenCamera(WholeCameraOptions options = WholeCameraOptions())
    {
        mCamera.reset(new WholeCamera(options));
        const std::string address = mCamera->Moniker().GetTcpMoniker().GetAddressText();
        int camId = 0;
        const ErrorCode opened = Adapter().OpenIpCamera(camId, address.c_str(),
                                                        mCamera->Options().authenticationCode.c_str(), 5);
        EXPECT_EQ(opened, ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
        return camId;
    }

    // The adapter's camera object behind the id (null when it is not open).
    VyxLibTransport::CameraPtr CameraObject(int camId)
    {
        VyxLibTransport::CameraPtr camera;
        Adapter().GetCameraForAdapter(camId, camera);
        return camera;
    }

    // The next event that satisfies the condition, skipping the others; null after the bound.
    NotificationEventPtr NextEvent(const std::function<bool(const NotificationEventPtr&)>& wanted)
    {
        for (;;) {
            NotificationEventPtr event = mQueue->WaitForNotification(kBoundMs);
            if (!event || wanted(event))
                return event;
        }
    }

    // The descriptions of the value and specification changes up to and including the first one
    // for the sentinel id; the other events are skipped.
    std::vector<std::string> PropertyEventsUpTo(unsigned sentinel)
    {
        std::vector<std::string> seen;
        for (;;) {
            NotificationEventPtr event = NextEvent([](const NotificationEventPtr& e) { return e->IsPropertyEvent(); });
            seen.push_back(Describe(event));
            if (!event || event->PropertyId() == sentinel)
                return seen;
        }
    }

    std::unique_ptr<WholeCamera> mCamera;
    std::shared_ptr<NotificationQueue> mQueue;
};

} // namespace SdkPropertiesTest
