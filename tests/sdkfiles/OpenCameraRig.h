// The open SDK with one whole virtual camera opened through the adapter over TCP loopback, with
// the camera's waits shortened, a catch-all listener queue and bounded waits for its events.
#pragma once

#include "../camera/CameraTestSupport.h"
#include "../sdk/SdkTestSupport.h"

#include "Ambrel/EventType.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class OpenCameraRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        VyxLibTransport::SetCameraSettings(Ovrel::Vyx::Testing::FastCameraSettings());
        ASSERT_EQ(Ovrel::AmbrelC::OpenSdk(), Ovrel::Ambrel::ErrorCode::Success);
        mQueue = AddCatchAllListener(OpenedSdk());
    }

    void TearDown() override
    {
        // Closing the SDK closes the camera before the virtual camera goes.
        Ovrel::AmbrelC::CloseSdk(false);
        if (mCamera)
            mCamera->Channel1().StopLogSender();
        mCamera.reset();
        VyxLibTransport::SetCameraSettings(Ovrel::Vyx::CameraSettings());
    }

    // Starts the virtual camera and opens it; the camera id, or 0 after a failure.
    int Open(Ovrel::Vyx::Testing::WholeCameraOptions options = Ovrel::Vyx::Testing::WholeCameraOptions())
    {
        options.link = Ovrel::Vyx::Testing::WholeCameraLink::Tcp;
        mCamera.reset(new Ovrel::Vyx::Testing::WholeCamera(options));
        return OpenStarted();
    }
    // Opens the virtual camera made already (after the test set its switches).
    int OpenStarted()
    {
        const std::string address = mCamera->Moniker().GetTcpMoniker().GetAddressText();
        int camId = 0;
        const Ovrel::Ambrel::ErrorCode opened =
            Transport().OpenIpCamera(camId, address.c_str(), mCamera->Options().authenticationCode.c_str(), 5);
        EXPECT_EQ(opened, Ovrel::Ambrel::ErrorCode::Success) << Ovrel::AmbrelC::GetErrorMessage();
        return opened == Ovrel::Ambrel::ErrorCode::Success ? camId : 0;
    }
    void MakeCamera(Ovrel::Vyx::Testing::WholeCameraOptions options = Ovrel::Vyx::Testing::WholeCameraOptions())
    {
        options.link = Ovrel::Vyx::Testing::WholeCameraLink::Tcp;
        mCamera.reset(new Ovrel::Vyx::Testing::WholeCamera(options));
    }

    VyxLibTransport& Transport() { return OpenedSdk().GetTransport(); }
    Ovrel::Vyx::Testing::WholeCamera& Camera() { return *mCamera; }
    VyxLibTransport::CameraPtr HostCamera(int camId)
    {
        VyxLibTransport::CameraPtr camera;
        EXPECT_EQ(Transport().GetCamera(camId, camera), Ovrel::Ambrel::ErrorCode::Success);
        return camera;
    }

    // The next event of this kind, skipping others; null when none comes within the bound.
    NotificationEventPtr WaitForEvent(const Ovrel::Ambrel::BaseEventType& type)
    {
        const auto deadline = std::chrono::steady_clock::now() + Ovrel::Vyx::Testing::kBound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return nullptr;
            NotificationEventPtr event = mQueue->WaitForNotification(static_cast<unsigned>(left.count()));
            if (!event)
                return nullptr;
            if (event->Type() == type)
                return event;
        }
    }
    // The kinds of the events queued now, in order, emptying the queue.
    std::vector<std::string> TakeQueuedKinds()
    {
        std::vector<std::string> kinds;
        while (mQueue->Count() != 0)
            kinds.push_back(mQueue->WaitForNotification(1)->Type().Name());
        return kinds;
    }

    std::unique_ptr<Ovrel::Vyx::Testing::WholeCamera> mCamera;
    std::shared_ptr<NotificationQueue> mQueue;
};
