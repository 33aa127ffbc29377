// Shared pieces of the adapter's property, notification and image tests on top of the SDK-level
// rig: one whole virtual camera over TCP opened through the adapter, its camera object, and events
// described with their property ids for comparisons.
#pragma once

#include "../sdkadapter/AdapterTestSupport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SdkPropertiesTest {

using AdapterTesting::kBound;
using Ovrel::Ambrel::ErrorCode;
using Ovrel::Vyx::Testing::WholeCamera;
using Ovrel::Vyx::Testing::WholeCameraLink;
using Ovrel::Vyx::Testing::WholeCameraOptions;

constexpr std::chrono::milliseconds kBoundMs = kBound;

// "<kind>", with " <property id>" for property kinds; "nothing" for a wait that timed out.
inline std::string DescribeWithId(const NotificationEventPtr& event)
{
    if (!event)
        return "nothing";
    std::string text = event->Type().Name();
    if (event->IsPropertyEvent() || event->Type() == Ovrel::Ambrel::EventType::CameraPropertyAdded ||
        event->Type() == Ovrel::Ambrel::EventType::CameraPropertyRemoved)
        text += " " + std::to_string(event->PropertyId());
    return text;
}

class PropertiesTest : public AdapterTesting::AdapterTest {
protected:
    // A whole virtual camera behind TCP, opened through the adapter; its id. mCamera is that camera.
    int OpenCamera(const WholeCameraOptions& options = WholeCameraOptions())
    {
        mCamera = &AddCamera(WholeCameraLink::Tcp, options);
        int camId = 0;
        const ErrorCode opened = Open(*mCamera, camId);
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
        return WaitFor(wanted);
    }

    // The descriptions of the value and specification changes up to and including the first one
    // for the sentinel id; the other events are skipped.
    std::vector<std::string> PropertyEventsUpTo(unsigned sentinel)
    {
        std::vector<std::string> seen;
        for (;;) {
            NotificationEventPtr event = NextEvent([](const NotificationEventPtr& e) { return e->IsPropertyEvent(); });
            seen.push_back(DescribeWithId(event));
            if (!event || event->PropertyId() == sentinel)
                return seen;
        }
    }

    WholeCamera* mCamera = nullptr;
};

} // namespace SdkPropertiesTest
