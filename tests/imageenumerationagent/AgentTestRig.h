// The rig of the channel-3 and channel-255 agent tests: the common agent rig with the virtual camera's
// channels 0, 3 and 255 on one pipe, and the stored images the tests list.
#pragma once

#include "VyxDevelopment.h"
#include "VyxImageEnumeration.h"

#include "AgentRig.h"
#include "LogCapture.h"
#include "MemoryLink.h"
#include "MemoryPipe.h"
#include "VirtualCamera.h"
#include "VirtualCameraChannel255.h"
#include "VirtualCameraChannel3.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Ovrel {
namespace Vyx {
namespace Testing {

// Channels 0.0, 3.0 and 255.0, all on one pipe.
inline Scenario AgentScenario(uint32_t pipeId = TestDevice::kDefaultPipe)
{
    return ScenarioWith("VC-IMG-0003",
                        {ChannelOn(0, pipeId, VersionWord(2, 1)), ChannelOn(3, pipeId, VersionWord(1, 0)),
                         ChannelOn(255, pipeId, VersionWord(1, 0))});
}

// Five images; the second name is longer than the list's 13 characters.
inline std::vector<StoredImage> FiveImages()
{
    return {MakeStoredImage(101, "IMG_0101.YLV"), MakeStoredImage(102, "A_VERY_LONG_NAME.YLV"),
            MakeStoredImage(103, "IMG_0103.JPG"), MakeStoredImage(104, "IMG_0104.YLV"),
            MakeStoredImage(105, "IMG_0105.YLV")};
}

} // namespace Testing
} // namespace Vyx
} // namespace Ovrel
