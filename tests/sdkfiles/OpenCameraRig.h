// The SDK-level rig with one whole virtual camera over TCP loopback, opened through the adapter,
// in the forms the stored-image, live view and file tests use.
#pragma once

#include "../sdkadapter/AdapterTestSupport.h"

#include <string>
#include <vector>

class OpenCameraRig : public AdapterTesting::AdapterTest {
protected:
    // Starts the virtual camera and opens it; the camera id, or 0 after a failure.
    int OpenCamera(Ovrel::Vyx::Testing::WholeCameraOptions options = Ovrel::Vyx::Testing::WholeCameraOptions())
    {
        MakeCamera(options);
        return OpenStarted();
    }
    // The virtual camera alone, for a test that sets its switches before the open.
    void MakeCamera(Ovrel::Vyx::Testing::WholeCameraOptions options = Ovrel::Vyx::Testing::WholeCameraOptions())
    {
        mCamera = &AddCamera(Ovrel::Vyx::Testing::WholeCameraLink::Tcp, options);
    }
    int OpenStarted()
    {
        int camId = 0;
        const Ovrel::Ambrel::ErrorCode opened = Open(*mCamera, camId);
        EXPECT_EQ(opened, Ovrel::Ambrel::ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
        return opened == Ovrel::Ambrel::ErrorCode::Success ? camId : 0;
    }

    VyxLibTransport& Transport() { return Adapter(); }
    Ovrel::Vyx::Testing::WholeCamera& Camera() { return *mCamera; }
    VyxLibTransport::CameraPtr HostCamera(int camId)
    {
        VyxLibTransport::CameraPtr camera;
        EXPECT_EQ(Adapter().GetCamera(camId, camera), Ovrel::Ambrel::ErrorCode::Success);
        return camera;
    }
    // Makes the camera report an error in the background, which the adapter keeps for the next
    // application call: a channel-3 message whose header claims 8 bytes, which the agent reports
    // before it opens its channel again.
    void RaiseBackgroundError()
    {
        auto channel3Opens = [](const Ovrel::Vyx::Testing::Journal& j) {
            const auto it = j.channels.find({3, 0});
            return it != j.channels.end() ? it->second.opensAccepted : std::size_t(0);
        };
        const std::size_t opens = channel3Opens(mCamera->Camera().Snapshot());
        std::vector<uint8_t> bad(16);
        Ovrel::Vyx::Testing::EncodeMessageHeader(0x67, 0x81, 8, 16, bad.data());
        ASSERT_EQ(mCamera->Channel3().SendRaw(bad), Ovrel::Vyx::Testing::LinkResult::Ok);
        ASSERT_TRUE(mCamera->Camera().WaitFor(
            [&](const Ovrel::Vyx::Testing::Journal& j) { return channel3Opens(j) > opens; },
            Ovrel::Vyx::Testing::kBound));
    }
    // The kinds of the events queued now, in order.
    std::vector<std::string> TakeQueuedKinds()
    {
        std::vector<std::string> kinds;
        for (const NotificationEventPtr& event : Drain())
            kinds.push_back(event->Type().Name());
        return kinds;
    }

    Ovrel::Vyx::Testing::WholeCamera* mCamera = nullptr;
};
