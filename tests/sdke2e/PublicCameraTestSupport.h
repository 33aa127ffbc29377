// The rig of the public interface's end-to-end tests: the SDK-level rig's virtual cameras and short
// camera settings, with the camera opened through Ambrel::Camera by its loopback address.
#pragma once

#include "../sdkadapter/AdapterTestSupport.h"

#include "Ambrel/AmbrelSdk.h"
#include "Ambrel/Camera.h"
#include "Ambrel/Exceptions.h"
#include "Ambrel/Listener.h"
#include "Ambrel/Subscriptions.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace AdapterTesting {

// The bound of the tests' waits for an event that must come, in the listener's unit.
constexpr unsigned kBoundMs = static_cast<unsigned>(std::chrono::milliseconds(kBound).count());

// The dynamic type of what throwIfError throws for the code.
inline const char* ThrownTypeOf(Ovrel::Ambrel::ErrorCode code)
{
    try {
        Ovrel::Ambrel::throwIfError(code);
    } catch (const std::exception& error) {
        return typeid(error).name();
    }
    return "nothing";
}

// True once a thread waits in some registered listener's queue.
inline bool SomeQueueHasAWaiter()
{
    Sdk& sdk = OpenedSdk();
    std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
    for (const auto& entry : sdk.GetListeners()) {
        if (entry.second->HasWaiter())
            return true;
    }
    return false;
}

class PublicCameraTest : public AdapterTest {
protected:
    // The rig's own catch-all listener would keep every event, and so every image's pool buffer,
    // until drained: the tests here receive through their own Ambrel::Listener objects only.
    void SetUp() override
    {
        AdapterTest::SetUp();
        if (HasFatalFailure())
            return;
        Sdk& sdk = OpenedSdk();
        std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
        for (const auto& entry : sdk.GetListeners()) {
            if (entry.second == mEvents)
                mRigListenerId = entry.first;
        }
        sdk.GetNotificationList().RemoveNotifications(mRigListenerId);
    }

    // A USB camera, added once the SDK reported it found: the rig's listener hears that report, and
    // is detached again with whatever it took.
    WholeCamera& AddUsbCamera(const char* serial)
    {
        Sdk& sdk = OpenedSdk();
        {
            std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
            sdk.GetNotificationList().SetAsCatchAll(true, mRigListenerId, mEvents);
        }
        WholeCamera& camera = AddCamera(WholeCameraLink::Usb, WholeCameraOptions(), serial);
        {
            std::lock_guard<std::recursive_mutex> lock(sdk.GetMutex());
            sdk.GetNotificationList().RemoveNotifications(mRigListenerId);
        }
        Drain();
        mHistory.clear();
        return camera;
    }

    // Through the public interface, by the camera's address, with its own code.
    static Ovrel::Ambrel::Camera OpenPublic(WholeCamera& camera)
    {
        return Ovrel::Ambrel::Camera::OpenIpCamera(AddressOf(camera), camera.Options().authenticationCode, 5);
    }

    unsigned mRigListenerId = 0;
};

} // namespace AdapterTesting
