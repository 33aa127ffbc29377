// What the tests of the adapter's transfers reach inside it: the clock of the firmware and file
// progress throttles, and a camera's hidden mode. The test's thread, before the calls it checks.
#pragma once

#include "LockContext.h"
#include "VyxLibTransport.h"

#include <chrono>

class AdapterTransferTestAccess {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();

    static void SetProgressClock(VyxLibTransport& transport, Clock clock) { transport.mTransferProgressClock = clock; }

    static void SetHiddenMode(VyxLibTransport& transport, int camId, bool on)
    {
        LockContext lock(transport.mOpenCamerasMutex);
        transport.mOpenCameras.at(camId).hiddenMode = on;
    }
};
