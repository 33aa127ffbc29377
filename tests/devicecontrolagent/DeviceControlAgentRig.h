// The rig of the device-control agent tests: the common agent rig with the virtual camera's channels
// 0, 2 and 255 on one pipe, and the comparison of host values with the camera's.
#pragma once

#include "VyxDeviceControl.h"

#include "AgentRig.h"
#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Channels 0.0 (1.0..2.1), 2.0 (1.0..1.1) and 255.0 (1.0), all on one pipe.
inline Scenario DeviceControlScenario(uint32_t pipeId = TestDevice::kDefaultPipe)
{
    return ScenarioWith("VC-CTL-0002",
                        {ChannelOn(0, pipeId, VersionWord(2, 1)), ChannelOn(2, pipeId, VersionWord(1, 1)),
                         ChannelOn(255, pipeId, VersionWord(1, 0))});
}

// The bytes of a host value, for comparison with the camera's.
inline std::vector<uint8_t> BytesOf(const VyxValue& value)
{
    return std::vector<uint8_t>(value.GetData(), value.GetData() + value.GetSize());
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
